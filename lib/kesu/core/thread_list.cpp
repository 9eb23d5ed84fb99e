// The thread list: a snapshot of every scheduler task, kept between
// refreshes so that loads come from counter differences.
#include "lib/kesu/core/thread_list.h"

#include <functional>
#include <unordered_map>
#include <vector>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/string.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/interrupt.h"

namespace {

// A load above this is a counter glitch (a task seen across a wrap of the
// run-time counter, for instance), not a measurement.
constexpr float kImplausibleLoadPercent = 200.0f;

// The item and the text it points to, in one block: the task's name and
// application id are copied, because the task (and its KesuThread) may be
// gone by the time the item is read.
struct ItemStorage {
    KesuThreadListItem item;
    char name[rtos::kMaxTaskNameLength + 1];
    char* app_id;
    bool seen;  // by the refresh in progress
};

void set_app_id(ItemStorage* storage, const char* app_id) {
    if (app_id == nullptr) {
        app_id = "";
    }
    if (storage->app_id != nullptr && strcmp(storage->app_id, app_id) == 0) {
        return;
    }
    free(storage->app_id);
    storage->app_id = strdup(app_id);
    storage->item.app_id = storage->app_id;
}

void set_name(ItemStorage* storage, const char* name) {
    const size_t length = std::min(strlen(name), rtos::kMaxTaskNameLength);
    memcpy(storage->name, name, length);
    storage->name[length] = '\0';
    storage->item.name = storage->name;
}

void free_item(ItemStorage* storage) {
    free(storage->app_id);
    free(storage);
}

}  // namespace

struct KesuThreadList {
    std::vector<ItemStorage*, KesuAllocator<ItemStorage*>> items;
    std::unordered_map<KesuThread*, ItemStorage*, std::hash<KesuThread*>, std::equal_to<KesuThread*>,
                       KesuAllocator<std::pair<KesuThread* const, ItemStorage*>>>
        search;
    uint32_t runtime_previous = 0;
    uint32_t runtime_current = 0;
    uint32_t isr_previous = 0;
    uint32_t isr_current = 0;
};

KesuThreadList* kesu_thread_list_alloc() {
    return new (malloc(sizeof(KesuThreadList))) KesuThreadList();
}

void kesu_thread_list_free(KesuThreadList* list) {
    kesu_check(list != nullptr);
    for (ItemStorage* storage : list->items) {
        free_item(storage);
    }
    list->~KesuThreadList();
    free(list);
}

size_t kesu_thread_list_size(KesuThreadList* list) {
    kesu_check(list != nullptr);
    return list->items.size();
}

KesuThreadListItem* kesu_thread_list_get_at(KesuThreadList* list, size_t position) {
    kesu_check(list != nullptr);
    kesu_check(position < list->items.size());
    return &list->items[position]->item;
}

KesuThreadListItem* kesu_thread_list_get_or_insert(KesuThreadList* list, KesuThread* thread) {
    kesu_check(list != nullptr);
    if (auto found = list->search.find(thread); found != list->search.end()) {
        return &found->second->item;
    }
    auto* storage = static_cast<ItemStorage*>(malloc(sizeof(ItemStorage)));
    storage->item.thread = thread;
    list->items.push_back(storage);
    list->search.emplace(thread, storage);
    return &storage->item;
}

void kesu_thread_list_process(KesuThreadList* list, uint32_t runtime, uint32_t tick) {
    kesu_check(list != nullptr);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = kesu_hal_interrupt_get_time_in_isr_total();
    // Counters are 32-bit cycle counts: unsigned differences stay right
    // across one wrap between two refreshes.
    const uint32_t interval = list->runtime_current - list->runtime_previous;

    size_t kept = 0;
    for (ItemStorage* storage : list->items) {
        KesuThreadListItem& item = storage->item;
        if (item.tick != tick) {
            list->search.erase(item.thread);
            free_item(storage);
            continue;
        }
        list->items[kept++] = storage;
        item.cpu = 0.0f;
        // A counter of 0 on either side is a task seen for the first time
        // (or one that never ran): no interval to measure it over.
        if (interval == 0 || item.counter_previous == 0 || item.counter_current == 0 ||
            item.counter_current == item.counter_previous) {
            continue;
        }
        const float load =
            static_cast<float>(item.counter_current - item.counter_previous) / static_cast<float>(interval) * 100.0f;
        item.cpu = load > kImplausibleLoadPercent ? 0.0f : load;
    }
    list->items.resize(kept);
}

float kesu_thread_list_get_isr_time(KesuThreadList* list) {
    kesu_check(list != nullptr);
    const uint32_t interval = list->runtime_current - list->runtime_previous;
    if (interval == 0) {
        return 0.0f;
    }
    return static_cast<float>(list->isr_current - list->isr_previous) / static_cast<float>(interval);
}

bool kesu_thread_enumerate(KesuThreadList* list) {
    kesu_check(list != nullptr);
    kesu_check(core_get_ipsr() == 0);

    // With task switching suspended no task appears or goes while the
    // snapshot is taken, so the array sized here stays large enough and the
    // counters all belong to one moment.
    rtos::scheduler_suspend();
    const uint32_t tick = kesu_get_tick();
    const uint32_t capacity = rtos::task_count();
    auto* statuses = static_cast<rtos::TaskStatus*>(malloc(capacity * sizeof(rtos::TaskStatus)));
    uint32_t total_runtime = 0;
    const uint32_t count = rtos::task_system_state(statuses, capacity, &total_runtime);

    for (ItemStorage* storage : list->items) {
        storage->seen = false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const rtos::TaskStatus& status = statuses[i];
        auto* thread = reinterpret_cast<KesuThread*>(status.handle);
        KesuThreadListItem* item = kesu_thread_list_get_or_insert(list, thread);
        auto* storage = reinterpret_cast<ItemStorage*>(item);
        set_app_id(storage, kesu_thread_get_appid(thread));
        set_name(storage, status.name);
        item->priority = static_cast<KesuThreadPriority>(status.current_priority);
        item->stack_address = reinterpret_cast<uintptr_t>(status.stack_base);
        const size_t heap = memmgr_heap_get_thread_memory(thread);
        item->heap = heap == SIZE_MAX ? 0 : heap;
        // The firmware's figure: the stack the task was created with, from
        // its first word to its last inclusive.
        item->stack_size = status.handle->stack_depth_words * static_cast<uint32_t>(sizeof(uint32_t));
        item->stack_min_free = status.stack_high_water_mark * static_cast<uint32_t>(sizeof(uint32_t));
        item->state = kesu_thread_state_name(status.state);
        item->counter_previous = item->counter_current;
        item->counter_current = status.run_time_counter;
        item->tick = tick;
        storage->seen = true;
    }
    // A task that went since the last refresh still carries this tick when
    // both refreshes fall within one tick: mark it so that it is dropped all
    // the same.
    for (ItemStorage* storage : list->items) {
        if (!storage->seen) {
            storage->item.tick = tick - 1;
        }
    }

    free(statuses);
    kesu_thread_list_process(list, total_runtime, tick);
    rtos::scheduler_resume();
    return true;
}
