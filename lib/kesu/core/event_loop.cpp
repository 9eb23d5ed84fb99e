// The event loop: subscriptions, the waiting list, deferred callbacks,
// custom events, the periodic tick and the run loop.
//
// Everything that a notification from another thread or an interrupt can
// reach (the waiting list, the link slots, the custom bits) is touched only
// inside the kernel layer's critical section; the rest of the loop belongs
// to its owner thread and needs no lock. Wake-ups go through the owner's
// notification word 2, so a notification from an interrupt costs one
// flag-set and several notifications before the loop runs coalesce.
#include "lib/kesu/core/event_loop.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop_i.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/thread.h"
#include "lib/rtos/rtos.h"

namespace {

constexpr unsigned kNotifyIndex = 2;
constexpr const char* kTag = "KesuEventLoop";

rtos::TaskHandle owner_task(const KesuEventLoop* loop) {
    return static_cast<rtos::TaskHandle>(loop->thread_id);
}

// The direction of a subscription or notification; anything but exactly
// In or Out is a broken caller.
KesuEventLoopEvent direction_of(KesuEventLoopEvent event) {
    const KesuEventLoopEvent direction = event & KesuEventLoopEventMask;
    if (direction != KesuEventLoopEventIn && direction != KesuEventLoopEventOut) {
        kesu_crash(nullptr);
    }
    return direction;
}

KesuEventLoopItem** link_slot(KesuEventLoopItem* item) {
    KesuEventLoopLink* link = item->contract->get_link(item->object);
    kesu_check(link != nullptr);
    return direction_of(item->event) == KesuEventLoopEventIn ? &link->item_in : &link->item_out;
}

bool item_has_level(const KesuEventLoopItem* item) {
    return item->contract->get_level(item->object, direction_of(item->event));
}

// --- Object -> item map --------------------------------------------------------

uintptr_t key_of(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

// Position of the first item whose object is not below `object`.
size_t tree_lower_bound(const KesuEventLoopTree* tree, const void* object) {
    size_t low = 0;
    size_t high = tree->count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (key_of(tree->items[middle]->object) < key_of(object)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

KesuEventLoopItem* tree_find(const KesuEventLoopTree* tree, const void* object) {
    const size_t position = tree_lower_bound(tree, object);
    if (position < tree->count && tree->items[position]->object == object) {
        return tree->items[position];
    }
    return nullptr;
}

// Grows the array before the critical section that inserts, so that the
// heap is never entered with the kernel's interrupts held off.
void tree_reserve_one(KesuEventLoopTree* tree) {
    if (tree->count < tree->capacity) {
        return;
    }
    const size_t capacity = tree->capacity == 0 ? 4 : tree->capacity * 2;
    tree->items = static_cast<KesuEventLoopItem**>(realloc(tree->items, capacity * sizeof(KesuEventLoopItem*)));
    tree->capacity = capacity;
}

void tree_insert(KesuEventLoopTree* tree, KesuEventLoopItem* item) {
    kesu_check(tree->count < tree->capacity);
    const size_t position = tree_lower_bound(tree, item->object);
    kesu_check(position == tree->count || tree->items[position]->object != item->object);
    for (size_t i = tree->count; i > position; --i) {
        tree->items[i] = tree->items[i - 1];
    }
    tree->items[position] = item;
    ++tree->count;
}

KesuEventLoopItem* tree_remove(KesuEventLoopTree* tree, const void* object) {
    const size_t position = tree_lower_bound(tree, object);
    if (position == tree->count || tree->items[position]->object != object) {
        return nullptr;
    }
    KesuEventLoopItem* item = tree->items[position];
    for (size_t i = position + 1; i < tree->count; ++i) {
        tree->items[i - 1] = tree->items[i];
    }
    --tree->count;
    return item;
}

void tree_clear(KesuEventLoopTree* tree) {
    free(tree->items);
    tree->items = nullptr;
    tree->count = 0;
    tree->capacity = 0;
}

// --- Items ---------------------------------------------------------------------------

KesuEventLoopItem* kesu_event_loop_item_alloc(KesuEventLoop* owner, KesuEventLoopObject* object,
                                              const KesuEventLoopContract* contract, KesuEventLoopEvent event) {
    auto* item = new (malloc(sizeof(KesuEventLoopItem))) KesuEventLoopItem{};
    item->owner = owner;
    item->event = event;
    item->object = object;
    item->contract = contract;
    return item;
}

void kesu_event_loop_item_set_callback(KesuEventLoopItem* item, KesuEventLoopEventCallback callback, void* context) {
    kesu_assert(item->callback == nullptr);
    item->callback = callback;
    item->callback_context = context;
}

bool kesu_event_loop_item_is_waiting(const KesuEventLoopItem* item) {
    return kesu_list_is_linked(&item->WaitingList);
}

void kesu_event_loop_item_free(KesuEventLoopItem* item) {
    kesu_assert(!kesu_event_loop_item_is_waiting(item));
    item->~KesuEventLoopItem();
    free(item);
}

// The item's callback runs now: it is released once the callback returns.
void kesu_event_loop_item_free_later(KesuEventLoopItem* item) {
    kesu_assert(!kesu_event_loop_item_is_waiting(item));
    item->owner = nullptr;
}

// Ends the subscription of `object`: out of the map, out of its link slot,
// out of the waiting list. Returns the item when the caller must free it,
// null when its callback is running and will free it on return.
KesuEventLoopItem* detach_subscription(KesuEventLoop* loop, KesuEventLoopObject* object) {
    KesuCriticalScope critical;
    KesuEventLoopItem* item = tree_remove(&loop->tree, object);
    kesu_check(item != nullptr);
    kesu_check(item->owner == loop);
    KesuEventLoopItem** slot = link_slot(item);
    kesu_check(*slot == item);
    *slot = nullptr;
    if (kesu_event_loop_item_is_waiting(item)) {
        kesu_list_remove(&item->WaitingList);
    }
    if (item == loop->current_item) {
        kesu_event_loop_item_free_later(item);
        return nullptr;
    }
    return item;
}

// Takes the oldest waiting item off the list, or null when none waits.
KesuEventLoopItem* kesu_event_loop_get_waiting_item(KesuEventLoop* loop) {
    KesuCriticalScope critical;
    if (kesu_list_is_empty(&loop->waiting_list)) {
        return nullptr;
    }
    KesuListNode* node = loop->waiting_list.next;
    kesu_list_remove(node);
    return kesu_list_entry<KesuEventLoopItem>(node, offsetof(KesuEventLoopItem, WaitingList));
}

// --- Processing ------------------------------------------------------------------------

KesuEventLoopProcessStatus kesu_event_loop_process_level_event(KesuEventLoop* loop, KesuEventLoopItem* item) {
    // The level may have gone since the notification (another reader took
    // the data): then there is nothing to do, and a one-shot subscription is
    // kept for the work that has not come yet.
    if (!item_has_level(item)) {
        return KesuEventLoopProcessStatusComplete;
    }
    loop->current_item = item;
    if ((item->event & KesuEventLoopEventFlagOnce) != 0) {
        // Ended before the call, so that the callback may subscribe again.
        kesu_check(detach_subscription(loop, item->object) == nullptr);
    }
    item->callback(item->object, item->callback_context);
    loop->current_item = nullptr;
    if (item->owner == nullptr) {
        // Unsubscribed meanwhile: the object may already be freed, so its
        // level is not asked again.
        return KesuEventLoopProcessStatusFreeLater;
    }
    return item_has_level(item) ? KesuEventLoopProcessStatusIncomplete : KesuEventLoopProcessStatusComplete;
}

KesuEventLoopProcessStatus kesu_event_loop_process_event(KesuEventLoop* loop, KesuEventLoopItem* item) {
    if ((item->event & KesuEventLoopEventFlagEdge) == 0) {
        return kesu_event_loop_process_level_event(loop, item);
    }
    loop->current_item = item;
    if ((item->event & KesuEventLoopEventFlagOnce) != 0) {
        kesu_check(detach_subscription(loop, item->object) == nullptr);
    }
    item->callback(item->object, item->callback_context);
    loop->current_item = nullptr;
    return item->owner == nullptr ? KesuEventLoopProcessStatusFreeLater : KesuEventLoopProcessStatusComplete;
}

// The waiting list is served one item per wake-up; while items remain, the
// event flag is raised again so that the next iteration goes on with them
// after the timers and the other work have had their turn.
void kesu_event_loop_sync_flags(KesuEventLoop* loop) {
    KesuCriticalScope critical;
    if (!kesu_list_is_empty(&loop->waiting_list)) {
        kesu_event_loop_notify(loop, KesuEventLoopFlagEvent);
    }
}

void kesu_event_loop_process_waiting_list(KesuEventLoop* loop) {
    KesuEventLoopItem* item = kesu_event_loop_get_waiting_item(loop);
    if (item == nullptr) {
        return;
    }
    switch (kesu_event_loop_process_event(loop, item)) {
        case KesuEventLoopProcessStatusComplete:
            break;
        case KesuEventLoopProcessStatusIncomplete:
            // Back to the end of the list: other items take their turn first.
            kesu_event_loop_item_notify(item);
            break;
        case KesuEventLoopProcessStatusFreeLater:
            kesu_event_loop_item_free(item);
            break;
        default:
            kesu_crash(nullptr);
    }
    kesu_event_loop_sync_flags(loop);
}

void kesu_event_loop_process_pending_callbacks(KesuEventLoop* loop) {
    KesuEventLoopPendingQueue* queue = &loop->pending_queue;
    while (queue->head != nullptr) {
        KesuEventLoopPendingQueueItem* entry = queue->head;
        queue->head = entry->next;
        if (queue->head == nullptr) {
            queue->tail = nullptr;
        }
        const KesuEventLoopPendingCallback callback = entry->callback;
        void* context = entry->context;
        free(entry);
        callback(context);
    }
}

void kesu_event_loop_process_custom_events(KesuEventLoop* loop) {
    if (loop->custom.callback == nullptr) {
        return;
    }
    uint32_t events = 0;
    {
        KesuCriticalScope critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    // A flag raised after the previous delivery had already taken its bits
    // finds nothing: no call without events.
    if (events != 0) {
        loop->custom.callback(events, loop->custom.context);
    }
}

uint32_t tick_wait_time(const KesuEventLoop* loop) {
    if (loop->tick.callback == nullptr) {
        return KesuWaitForever;
    }
    const uint32_t elapsed = kesu_get_tick() - loop->tick.prev_time;
    return loop->tick.interval > elapsed ? loop->tick.interval - elapsed : 0;
}

void process_tick(KesuEventLoop* loop) {
    if (loop->tick.callback == nullptr) {
        return;
    }
    if (kesu_get_tick() - loop->tick.prev_time < loop->tick.interval) {
        return;
    }
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

void drop_pending_callbacks(KesuEventLoop* loop) {
    KesuEventLoopPendingQueueItem* entry = loop->pending_queue.head;
    while (entry != nullptr) {
        KesuEventLoopPendingQueueItem* next = entry->next;
        free(entry);
        entry = next;
    }
    loop->pending_queue.head = nullptr;
    loop->pending_queue.tail = nullptr;
}

}  // namespace

// --- Internal entry points ---------------------------------------------------------------

void kesu_event_loop_notify(KesuEventLoop* loop, uint32_t flags) {
    if (kesu_kernel_is_irq_or_masked()) {
        bool woken = false;
        rtos::task_notify_from_isr(owner_task(loop), kNotifyIndex, flags, rtos::NotifyAction::SetBits, nullptr, &woken);
        rtos::port_yield_from_isr(woken);
    } else {
        rtos::task_notify(owner_task(loop), kNotifyIndex, flags, rtos::NotifyAction::SetBits);
    }
}

void kesu_event_loop_check_owner(const KesuEventLoop* loop) {
    kesu_check(loop != nullptr);
    kesu_check(!kesu_kernel_is_irq_or_masked());
    kesu_check(loop->thread_id == kesu_thread_get_current_id());
}

void kesu_event_loop_item_notify(KesuEventLoopItem* item) {
    kesu_assert(item != nullptr);
    KesuEventLoop* owner = nullptr;
    {
        KesuCriticalScope critical;
        kesu_assert(item->owner != nullptr);
        owner = item->owner;
        if (!kesu_event_loop_item_is_waiting(item)) {
            kesu_list_push_back(&owner->waiting_list, &item->WaitingList);
        }
    }
    kesu_event_loop_notify(owner, KesuEventLoopFlagEvent);
}

// --- Owner-thread operations ---------------------------------------------------------------

KesuEventLoop* kesu_event_loop_alloc() {
    KesuThread* thread = kesu_thread_get_current();
    kesu_check(thread != nullptr);
    kesu_check(!kesu_kernel_is_irq_or_masked());

    auto* loop = new (malloc(sizeof(KesuEventLoop))) KesuEventLoop{};
    loop->thread_id = kesu_thread_get_current_id();
    loop->state = KesuEventLoopStateStopped;
    kesu_list_init(&loop->waiting_list);
    kesu_list_init(&loop->timer_list);
    kesu_list_init(&loop->timer_queue);

    // Whatever an earlier loop of this thread left in the word would wake
    // this one for work it does not have.
    rtos::task_notify_value_clear(owner_task(loop), kNotifyIndex, 0xFFFFFFFFu);
    rtos::task_notify_state_clear(owner_task(loop), kNotifyIndex);

    if (kesu_thread_get_signal_callback(thread) == nullptr) {
        kesu_thread_set_signal_callback(thread, kesu_event_loop_signal_callback, loop);
    }
    return loop;
}

void kesu_event_loop_free(KesuEventLoop* loop) {
    kesu_event_loop_check_owner(loop);
    kesu_check(loop->state == KesuEventLoopStateStopped);

    KesuThread* thread = kesu_thread_get_current();
    if (kesu_thread_get_signal_callback(thread) == kesu_event_loop_signal_callback) {
        kesu_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Timers freed but not applied yet are released here; a timer still
    // running would fire into a loop that no longer exists.
    kesu_event_loop_process_timer_queue(loop);
    kesu_check(!kesu_event_loop_has_active_timers(loop));
    {
        KesuCriticalScope critical;
        kesu_check(kesu_list_is_empty(&loop->waiting_list));
    }
    // A subscription left behind would leave its object's link pointing at
    // a freed item, and the object's next notification would write into
    // freed memory.
    kesu_check(loop->tree.count == 0);

    tree_clear(&loop->tree);
    drop_pending_callbacks(loop);

    uint32_t flags = 0;
    if (rtos::task_notify_wait(kNotifyIndex, 0, KesuEventLoopFlagAll, &flags, 0)) {
        flags &= KesuEventLoopFlagAll;
        if (flags != 0) {
            kesu_log_print_format(KesuLogLevelDebug, kTag, "Some events were not processed: 0x%lx",
                                  static_cast<unsigned long>(flags));
        }
    }

    loop->~KesuEventLoop();
    free(loop);
}

void kesu_event_loop_run(KesuEventLoop* loop) {
    kesu_event_loop_check_owner(loop);

    if (loop->tick.callback != nullptr) {
        loop->tick.prev_time = kesu_get_tick();
    }
    // Timer requests whose flag a stop dropped would otherwise stay posted:
    // a stop or free of an expired timer keeps it from firing, and a loop
    // that can neither fire it nor apply the request would never sleep.
    if (!kesu_list_is_empty(&loop->timer_queue)) {
        kesu_event_loop_notify(loop, KesuEventLoopFlagTimer);
    }
    loop->state = KesuEventLoopStateRunning;

    for (;;) {
        const uint32_t timer_wait = kesu_event_loop_get_timer_wait_time(loop);
        const uint32_t tick_wait = tick_wait_time(loop);
        const uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        if (!rtos::task_notify_wait(kNotifyIndex, 0, KesuEventLoopFlagAll, &flags, wait)) {
            flags = 0;
        }
        flags &= KesuEventLoopFlagAll;

        if (flags != 0) {
            if ((flags & KesuEventLoopFlagStop) != 0) {
                loop->state = KesuEventLoopStateStopped;
                return;
            }
            if ((flags & KesuEventLoopFlagEvent) != 0) {
                kesu_event_loop_process_waiting_list(loop);
            }
            if ((flags & KesuEventLoopFlagTimer) != 0) {
                kesu_event_loop_process_timer_queue(loop);
            }
            if ((flags & KesuEventLoopFlagPending) != 0) {
                kesu_event_loop_process_pending_callbacks(loop);
            }
            if ((flags & KesuEventLoopFlagCustom) != 0) {
                kesu_event_loop_process_custom_events(loop);
            }
        }

        if (!kesu_event_loop_process_expired_timers(loop)) {
            process_tick(loop);
        }
    }
}

void kesu_event_loop_object_subscribe(KesuEventLoop* loop, KesuEventLoopObject* object,
                                      const KesuEventLoopContract* contract, KesuEventLoopEvent event,
                                      KesuEventLoopEventCallback callback, void* context) {
    kesu_event_loop_check_owner(loop);
    kesu_check(object != nullptr);
    kesu_check(callback != nullptr);
    kesu_assert(contract != nullptr);
    // One subscription per object and loop.
    kesu_check(tree_find(&loop->tree, object) == nullptr);

    KesuEventLoopItem* item = kesu_event_loop_item_alloc(loop, object, contract, event);
    kesu_event_loop_item_set_callback(item, callback, context);
    tree_reserve_one(&loop->tree);

    KesuCriticalScope critical;
    tree_insert(&loop->tree, item);
    // One subscriber per direction of an object in the whole system.
    KesuEventLoopItem** slot = link_slot(item);
    kesu_check(*slot == nullptr);
    *slot = item;
    // A level subscriber must not miss what is already there: no new
    // notification would ever come for it.
    if ((event & KesuEventLoopEventFlagEdge) == 0 && item_has_level(item)) {
        kesu_event_loop_item_notify(item);
    }
}

void kesu_event_loop_subscribe_message_queue(KesuEventLoop* loop, KesuMessageQueue* queue, KesuEventLoopEvent event,
                                             KesuEventLoopEventCallback callback, void* context) {
    kesu_event_loop_object_subscribe(loop, queue, &kesu_message_queue_contract, event, callback, context);
}

void kesu_event_loop_subscribe_stream_buffer(KesuEventLoop* loop, KesuStreamBuffer* stream_buffer,
                                             KesuEventLoopEvent event, KesuEventLoopEventCallback callback,
                                             void* context) {
    kesu_event_loop_object_subscribe(loop, stream_buffer, &kesu_stream_buffer_contract, event, callback, context);
}

void kesu_event_loop_subscribe_semaphore(KesuEventLoop* loop, KesuSemaphore* semaphore, KesuEventLoopEvent event,
                                         KesuEventLoopEventCallback callback, void* context) {
    kesu_event_loop_object_subscribe(loop, semaphore, &kesu_semaphore_contract, event, callback, context);
}

void kesu_event_loop_unsubscribe(KesuEventLoop* loop, KesuEventLoopObject* object) {
    kesu_event_loop_check_owner(loop);
    KesuEventLoopItem* item = detach_subscription(loop, object);
    if (item != nullptr) {
        kesu_event_loop_item_free(item);
    }
}

bool kesu_event_loop_is_subscribed(KesuEventLoop* loop, KesuEventLoopObject* object) {
    kesu_event_loop_check_owner(loop);
    KesuCriticalScope critical;
    return tree_find(&loop->tree, object) != nullptr;
}

void kesu_event_loop_pend_callback(KesuEventLoop* loop, KesuEventLoopPendingCallback callback, void* context) {
    kesu_event_loop_check_owner(loop);
    kesu_check(callback != nullptr);
    auto* entry = new (malloc(sizeof(KesuEventLoopPendingQueueItem))) KesuEventLoopPendingQueueItem{};
    entry->callback = callback;
    entry->context = context;
    KesuEventLoopPendingQueue* queue = &loop->pending_queue;
    if (queue->tail == nullptr) {
        queue->head = entry;
    } else {
        queue->tail->next = entry;
    }
    queue->tail = entry;
    kesu_event_loop_notify(loop, KesuEventLoopFlagPending);
}

void kesu_event_loop_set_custom_event_callback(KesuEventLoop* loop, KesuEventLoopCustomCallback callback,
                                               void* context) {
    kesu_event_loop_check_owner(loop);
    kesu_check(callback != nullptr);
    bool pending = false;
    {
        KesuCriticalScope critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        pending = loop->custom.events != 0;
    }
    // Bits raised while nobody could receive them were left waiting; their
    // flag was consumed long ago.
    if (pending) {
        kesu_event_loop_notify(loop, KesuEventLoopFlagCustom);
    }
}

void kesu_event_loop_set_tick(KesuEventLoop* loop, uint32_t interval, KesuEventLoopTickCallback callback,
                              void* context) {
    kesu_event_loop_check_owner(loop);
    if (callback == nullptr) {
        loop->tick = KesuEventLoopTick{};
        return;
    }
    kesu_check(interval != 0);
    loop->tick.interval = interval;
    loop->tick.prev_time = kesu_get_tick();
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
}

// --- Any context ------------------------------------------------------------------------------

void kesu_event_loop_stop(KesuEventLoop* loop) {
    kesu_check(loop != nullptr);
    kesu_event_loop_notify(loop, KesuEventLoopFlagStop);
}

void kesu_event_loop_set_custom_event(KesuEventLoop* loop, uint32_t events) {
    kesu_check(loop != nullptr);
    {
        KesuCriticalScope critical;
        loop->custom.events |= events;
    }
    kesu_event_loop_notify(loop, KesuEventLoopFlagCustom);
}

bool kesu_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    kesu_assert(context != nullptr);
    if (signal == KesuSignalExit) {
        kesu_event_loop_stop(static_cast<KesuEventLoop*>(context));
        return true;
    }
    return false;
}
