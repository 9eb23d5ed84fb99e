// Notifications from kernel objects to their event-loop subscribers.
#include "lib/kesu/core/event_loop_link.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"

void kesu_event_loop_link_notify(KesuEventLoopLink* link, KesuEventLoopEvent event) {
    kesu_check(link != nullptr);
    // The loop may be subscribing or unsubscribing on another thread, or an
    // interrupt may notify the same item: the slot is read and the item
    // queued under one critical section, so an item is never queued after
    // its slot was emptied.
    KesuCriticalScope critical;
    KesuEventLoopItem* item = nullptr;
    if ((event & KesuEventLoopEventIn) != 0) {
        item = link->item_in;
    } else if ((event & KesuEventLoopEventOut) != 0) {
        item = link->item_out;
    } else {
        kesu_crash(nullptr);
    }
    if (item != nullptr) {
        kesu_event_loop_item_notify(item);
    }
}

bool kesu_event_loop_link_is_empty(const KesuEventLoopLink* link) {
    kesu_check(link != nullptr);
    KesuCriticalScope critical;
    return link->item_in == nullptr && link->item_out == nullptr;
}

// Objects are subscribed only by an event loop, which brings the real item
// notification with it. Reaching this one means a link slot was filled
// without a loop in the firmware: nobody could ever serve the item.
__attribute__((weak)) void kesu_event_loop_item_notify(KesuEventLoopItem* item) {
    (void)item;
    kesu_crash("event loop not built");
}
