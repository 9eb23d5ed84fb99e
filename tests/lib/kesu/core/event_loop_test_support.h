// Shared helpers of the event-loop tests: moments on the tick grid, a
// recorder of what ran when, helper threads and a fake subscribable object.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/thread.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace event_loop_test {

constexpr uint64_t kNsPerTick = 1'000'000;

// Waits for the next tick so that "n ticks from now" is unambiguous: the
// body then stands right on a tick boundary. Returns that tick.
inline uint32_t align_to_tick() {
    kesu_delay_tick(1);
    return kesu_get_tick();
}

// Runs `fn` in an interrupt in the middle of the tick `ticks` from now (the
// caller being aligned), away from the tick interrupt itself.
inline void in_isr_after_ticks(uint32_t ticks, std::function<void()> fn) {
    wren::test::run_in_isr_after(ticks * kNsPerTick + kNsPerTick / 2, std::move(fn));
}

inline void stop_after_ticks(KesuEventLoop* loop, uint32_t ticks) {
    in_isr_after_ticks(ticks, [loop] { kesu_event_loop_stop(loop); });
}

// Test names of a table from its cases' `name` fields.
using wren::test::CaseName;

// What ran, with the tick relative to a base.
struct Record {
    std::string what;
    uint32_t tick;
    bool operator==(const Record& other) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Record& record) {
    return out << "{" << record.what << " @" << record.tick << "}";
}

class Recorder {
public:
    void set_base(uint32_t base) {
        base_ = base;
    }
    void add(std::string what) {
        records_.push_back(Record{std::move(what), kesu_get_tick() - base_});
    }
    const std::vector<Record>& records() const {
        return records_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const Record& record : records_) {
            names.push_back(record.what);
        }
        return names;
    }

private:
    uint32_t base_ = 0;
    std::vector<Record> records_;
};

// Callbacks that forward to a std::function given as the context.
using ObjectFn = std::function<void(KesuEventLoopObject*)>;
using Fn = std::function<void()>;
using CustomFn = std::function<void(uint32_t)>;

inline void call_object_fn(KesuEventLoopObject* object, void* context) {
    (*static_cast<ObjectFn*>(context))(object);
}
inline void call_fn(void* context) {
    (*static_cast<Fn*>(context))();
}
inline void call_custom_fn(uint32_t events, void* context) {
    (*static_cast<CustomFn*>(context))(events);
}

// A KesuThread running `fn`; the function must outlive the thread.
inline int32_t run_function(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

inline KesuThread* start_thread(const char* name, std::function<void()>* fn) {
    KesuThread* thread = kesu_thread_alloc_ex(name, 8192, &run_function, fn);
    kesu_thread_start(thread);
    return thread;
}

// A subscribable object whose level the test sets by hand. Once `gone` is
// set it stands for an object that was freed: asking it anything counts as
// a use after free.
struct FakeObject {
    KesuEventLoopLink link{};
    bool level_in = false;
    bool gone = false;
    int touched_after_gone = 0;

    void notify_in() {
        kesu_event_loop_link_notify(&link, KesuEventLoopEventIn);
    }
};

inline KesuEventLoopLink* fake_get_link(KesuEventLoopObject* object) {
    auto* fake = static_cast<FakeObject*>(object);
    if (fake->gone) {
        ++fake->touched_after_gone;
    }
    return &fake->link;
}

inline bool fake_get_level(KesuEventLoopObject* object, KesuEventLoopEvent direction) {
    auto* fake = static_cast<FakeObject*>(object);
    if (fake->gone) {
        ++fake->touched_after_gone;
    }
    return direction == KesuEventLoopEventIn && fake->level_in;
}

inline const KesuEventLoopContract kFakeContract = {&fake_get_link, &fake_get_level};

}  // namespace event_loop_test
