// A snapshot of every scheduler task with stack, heap and CPU-load figures,
// refreshed on demand (the shell's `top`).
//
// Items stay in the list between refreshes, in order of first appearance,
// so the CPU load of a task is the difference of its run-time counter
// between two refreshes over the difference of the total run time. A task
// seen for the first time shows 0 %; a task that has gone is dropped at the
// next refresh. Run times are processor cycles.
//
// The list has no lock: it belongs to one thread at a time. Thread context
// only (the heap refuses interrupts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/thread.h"

typedef struct {
    KesuThread* thread;           // the task handle (not always a KesuThread)
    const char* app_id;           // "system" for tasks without a KesuThread
    const char* name;             // task name
    KesuThreadPriority priority;  // current priority
    uintptr_t stack_address;      // lowest address of the stack
    size_t heap;                  // bytes the heap attributes to the task, 0 without a figure
    uint32_t stack_size;          // bytes, the firmware's figure
    uint32_t stack_min_free;      // least-ever free stack in bytes
    const char* state;            // scheduler state name
    float cpu;                    // load in percent over the last interval
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;  // tick of the latest refresh that saw the task
} KesuThreadListItem;

typedef struct KesuThreadList KesuThreadList;

KesuThreadList* kesu_thread_list_alloc();
// Frees every item and the list.
void kesu_thread_list_free(KesuThreadList* list);
size_t kesu_thread_list_size(KesuThreadList* list);
// Check failure past the end.
KesuThreadListItem* kesu_thread_list_get_at(KesuThreadList* list, size_t position);
// The item of that task handle, appended (zeroed) when absent.
KesuThreadListItem* kesu_thread_list_get_or_insert(KesuThreadList* list, KesuThread* thread);
// Stores the total run time and the interrupt time, drops the items not
// seen at `tick` and computes every item's load.
void kesu_thread_list_process(KesuThreadList* list, uint32_t runtime, uint32_t tick);
// Share of the last interval spent in interrupts, as a fraction (not a
// percentage).
float kesu_thread_list_get_isr_time(KesuThreadList* list);
// Refreshes the list from the scheduler with task switching suspended.
// Check failure for a null list or in an interrupt. Returns true.
bool kesu_thread_enumerate(KesuThreadList* list);
