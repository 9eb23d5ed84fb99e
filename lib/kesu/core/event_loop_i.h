// Internals shared by the event loop and its timers. Not for use outside
// the kernel layer's event-loop sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_link.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/kernel.h"

// --- Intrusive doubly linked lists ------------------------------------------
//
// Circular around a head node embedded in the owner, so insertion and
// removal never branch on the ends. A node that is in no list has both
// links null, which makes membership a test of one field.

struct KesuListNode {
    KesuListNode* prev;
    KesuListNode* next;
};

inline void kesu_list_init(KesuListNode* head) {
    head->prev = head;
    head->next = head;
}

inline bool kesu_list_is_empty(const KesuListNode* head) {
    return head->next == head;
}

inline bool kesu_list_is_linked(const KesuListNode* node) {
    return node->next != nullptr;
}

// Links `node` right after `position` (a head or a member).
inline void kesu_list_insert_after(KesuListNode* position, KesuListNode* node) {
    node->prev = position;
    node->next = position->next;
    position->next->prev = node;
    position->next = node;
}

inline void kesu_list_push_back(KesuListNode* head, KesuListNode* node) {
    kesu_list_insert_after(head->prev, node);
}

inline void kesu_list_remove(KesuListNode* node) {
    // Unlinking a node twice would corrupt its former neighbours.
    kesu_assert(kesu_list_is_linked(node));
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
}

// The structure a node is embedded in, from the node's offset in it.
template <typename Owner>
Owner* kesu_list_entry(KesuListNode* node, size_t offset) {
    // Through void*: the node lies inside an Owner, so the result is as
    // aligned as an Owner is, which a cast from char* cannot know.
    return static_cast<Owner*>(static_cast<void*>(reinterpret_cast<char*>(node) - offset));
}

// --- The loop ------------------------------------------------------------------

struct KesuEventLoopItem {
    KesuEventLoop* owner;  // null once unsubscribed while its callback runs
    KesuEventLoopEvent event;
    KesuEventLoopObject* object;
    const KesuEventLoopContract* contract;
    KesuEventLoopEventCallback callback;
    void* callback_context;
    KesuListNode WaitingList;
};

// Map from object address to item: the items sorted by object address in
// an array from the firmware heap. Subscriptions are few per loop and change
// rarely, so a binary search over one block beats a node per entry.
struct KesuEventLoopTree {
    KesuEventLoopItem** items;
    size_t count;
    size_t capacity;
};

struct KesuEventLoopPendingQueueItem {
    KesuEventLoopPendingCallback callback;
    void* context;
    KesuEventLoopPendingQueueItem* next;
};

struct KesuEventLoopPendingQueue {
    KesuEventLoopPendingQueueItem* head;
    KesuEventLoopPendingQueueItem* tail;
};

struct KesuEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    KesuEventLoopTickCallback callback;
    void* callback_context;
};

struct KesuEventLoopCustom {
    uint32_t events;
    KesuEventLoopCustomCallback callback;
    void* context;
};

struct KesuEventLoop {
    KesuThreadId thread_id;
    volatile KesuEventLoopState state;
    KesuEventLoopItem* volatile current_item;
    KesuEventLoopTree tree;
    KesuListNode waiting_list;
    KesuListNode timer_list;   // active timers, ascending remaining time
    KesuListNode timer_queue;  // timers with a pending request, oldest request first
    KesuEventLoopPendingQueue pending_queue;
    KesuEventLoopTick tick;
    KesuEventLoopCustom custom;
};

// Raises wake-up flags on the loop's owner; any context.
void kesu_event_loop_notify(KesuEventLoop* loop, uint32_t flags);
// Check failure unless the caller is the loop's owner.
void kesu_event_loop_check_owner(const KesuEventLoop* loop);

// --- Timers, served by the loop ----------------------------------------------------

// Remaining time of the nearest active timer, KesuWaitForever when none.
uint32_t kesu_event_loop_get_timer_wait_time(KesuEventLoop* loop);
// Applies every posted timer request, oldest first.
void kesu_event_loop_process_timer_queue(KesuEventLoop* loop);
// Fires the nearest timer if it has expired; true if one fired.
bool kesu_event_loop_process_expired_timers(KesuEventLoop* loop);
// Whether any timer is active.
bool kesu_event_loop_has_active_timers(const KesuEventLoop* loop);
// Posts `request`, replacing the timer's pending one, and wakes the loop.
void kesu_event_loop_timer_enqueue_request(KesuEventLoopTimer* timer, KesuEventLoopTimerRequest request);
// Inserts an active timer into the sorted list.
void kesu_event_loop_schedule_timer(KesuEventLoop* loop, KesuEventLoopTimer* timer);
// Ticks until the timer expires, 0 once it has.
uint32_t kesu_event_loop_timer_get_remaining_time_private(const KesuEventLoopTimer* timer);
