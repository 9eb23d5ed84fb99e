// The tie between a waitable kernel object and the event loop.
//
// Every queue, stream buffer, semaphore, mutex and event flag group embeds a
// link. An event loop that subscribes to an object writes its item into the
// link's slot for the direction it waits for (In: something to read or take;
// Out: room to write or give), and the object reports every change of its
// level through kesu_event_loop_link_notify(). The link knows nothing of the
// loop beyond the item pointers: the loop decides whom a notification wakes.
//
// The slots are written by the loop and read by notifications from any
// thread or interrupt, so both sides touch them only inside a kernel
// critical section.
#pragma once

#include <cstdint>

// The object a subscription refers to (a queue, stream buffer or semaphore);
// the loop only ever hands it back to the object's contract.
typedef void KesuEventLoopObject;

// One subscription of an event loop; defined by the event loop.
typedef struct KesuEventLoopItem KesuEventLoopItem;

// Direction and flags of a subscription or notification.
typedef enum : uint32_t {
    KesuEventLoopEventIn = 0x00000001u,   // something to read or take
    KesuEventLoopEventOut = 0x00000002u,  // room to write or give
    KesuEventLoopEventMask = 0x00000003u,

    KesuEventLoopEventFlagEdge = 0x00000004u,  // once per notification, not while the level holds
    KesuEventLoopEventFlagOnce = 0x00000008u,  // end the subscription after the first call
    KesuEventLoopEventFlagMask = 0xFFFFFFFCu,

    KesuEventLoopEventReserved = 0xFFFFFFFFu,
} KesuEventLoopEvent;

constexpr KesuEventLoopEvent operator|(KesuEventLoopEvent a, KesuEventLoopEvent b) {
    return static_cast<KesuEventLoopEvent>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr KesuEventLoopEvent operator&(KesuEventLoopEvent a, KesuEventLoopEvent b) {
    return static_cast<KesuEventLoopEvent>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// The slots of the (at most one) In and Out subscriber; null when nobody
// subscribed that direction. Zero-filled means empty.
typedef struct {
    KesuEventLoopItem* item_in;
    KesuEventLoopItem* item_out;
} KesuEventLoopLink;

// How the event loop reaches a subscribable object.
typedef struct {
    // The link embedded in the object.
    KesuEventLoopLink* (*get_link)(KesuEventLoopObject* object);
    // Whether the object's level holds for `direction`, which must be exactly
    // KesuEventLoopEventIn or KesuEventLoopEventOut (mask the subscription's
    // flags off first): any other value crashes ("Fatal Error"), a null
    // object is an assertion failure. Any context.
    bool (*get_level)(KesuEventLoopObject* object, KesuEventLoopEvent direction);
} KesuEventLoopContract;

// Reports a change of level to the subscriber of the event's direction: an
// event with the In bit goes to `item_in`, otherwise one with the Out bit to
// `item_out`; an empty slot means nobody listens and nothing happens. An
// event with neither bit crashes ("Fatal Error"). Any context; runs inside a
// kernel critical section.
void kesu_event_loop_link_notify(KesuEventLoopLink* link, KesuEventLoopEvent event);

// True when no loop subscribes to either direction (an object may be freed
// only then). Any context.
bool kesu_event_loop_link_is_empty(const KesuEventLoopLink* link);

// Queues a subscribed item on its loop and wakes the loop. Provided by the
// event loop; called by kesu_event_loop_link_notify() inside its critical
// section.
void kesu_event_loop_item_notify(KesuEventLoopItem* item);
