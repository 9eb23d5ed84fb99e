// A KesuThread running a lambda, for tests that need a second party on the
// simulated chip (the other end of a pipe, a second shell user...).
#pragma once

#include <functional>
#include <utility>

#include "lib/kesu/core/thread.h"

namespace wren::test {

class TestThread {
public:
    TestThread(const char* name, std::function<void()> body, uint32_t stack_size = 4096) : body_(std::move(body)) {
        thread_ = kesu_thread_alloc_ex(name, stack_size, &TestThread::run, this);
        kesu_thread_start(thread_);
    }
    ~TestThread() {
        join();
        kesu_thread_free(thread_);
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    void join() {
        if (!joined_) {
            kesu_thread_join(thread_);
            joined_ = true;
        }
    }
    bool finished() {
        return kesu_thread_get_state(thread_) == KesuThreadStateStopped;
    }

private:
    static int32_t run(void* context) {
        static_cast<TestThread*>(context)->body_();
        return 0;
    }

    std::function<void()> body_;
    KesuThread* thread_ = nullptr;
    bool joined_ = false;
};

}  // namespace wren::test
