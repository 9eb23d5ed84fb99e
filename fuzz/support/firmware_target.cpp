#include "fuzz/support/firmware_target.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "fuzz/support/function_table.h"
#include "fuzz/support/replay.h"
#include "lib/kesu/core/check.h"
#include "sim/engine/engine.h"
#include "sim/nwp/flash_image.h"

#if defined(WREN_LIBFUZZER)
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t* data, size_t size));
#endif

// libFuzzer's inline 8-bit counters: one section that the linker bounds
// with these symbols. Absent without libFuzzer's instrumentation (null).
extern "C" [[gnu::weak]] uint8_t __start___sancov_cntrs[];
extern "C" [[gnu::weak]] uint8_t __stop___sancov_cntrs[];

namespace wren::fuzz {

namespace {

// Exit codes of a child.
constexpr int kPassed = 0;
constexpr int kUndefinedHalt = 70;
constexpr int kTargetFailure = 71;
constexpr int kNotFinished = 72;

class SnapshotBoot : public wren::test::KesuTest {
public:
    void TestBody() override {}
    using KesuTest::run_kernel;
};

struct State {
    FirmwareTarget target;
    int argc = 0;
    char** argv = nullptr;
    bool verbose = false;
    FunctionTable functions;
    bool functions_loaded = false;
    uint8_t* shared_counters = nullptr;
    size_t counter_bytes = 0;
    // In a child.
    bool child = false;
    std::span<const uint8_t> input;
    std::vector<std::string> failures;
};
State* g_state = nullptr;

size_t counter_bytes() {
    if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs == nullptr) {
        return 0;
    }
    return static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

// The flash is shared between the processes of wren-sim (a chip reset keeps
// it); here each child must write on a copy of its own.
void make_flash_private() {
    const std::span<uint8_t> flash = sim::nwp::flash_memory();
    std::vector<uint8_t> contents(flash.begin(), flash.end());
    void* at = mmap(flash.data(), flash.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (at != flash.data()) {
        std::perror("fuzz: cannot map the flash privately");
        std::_Exit(2);
    }
    std::memcpy(flash.data(), contents.data(), contents.size());
}

std::string crash_task(const std::string& log) {
    const std::string marker = "[CRASH][";
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) {
        return {};
    }
    const size_t end = log.find(']', at + marker.size());
    return end == std::string::npos ? std::string() : log.substr(at + marker.size(), end - at - marker.size());
}

// The function the crash path was called from, when the halt came through it.
std::string crash_function() {
    if (__kesu_check_message == nullptr && __kesu_check_registers[12] == 0) {
        return {};
    }
    // The call itself lies just before its return address: a call that
    // never returns may be its function's last instruction, so that the
    // return address is already past the function's end.
    const uintptr_t call = static_cast<uintptr_t>(__kesu_check_registers[12]) - 1;
    return g_state->functions_loaded ? g_state->functions.name_at(call) : std::string();
}

bool is_defined_stop(const std::string& message, const std::string& function, const std::string& thread) {
    for (const DefinedStop& stop : g_state->target.defined_stops) {
        if (stop.message != message || (!stop.thread.empty() && stop.thread != thread)) {
            continue;
        }
        if (stop.functions.empty()) {
            return true;
        }
        for (const std::string& f : stop.functions) {
            if (f == function) {
                return true;
            }
        }
    }
    return false;
}

void print_log_tail(const std::string& log) {
    constexpr size_t kTail = 6000;
    const size_t from = log.size() > kTail ? log.size() - kTail : 0;
    std::fprintf(stderr, "---- firmware log%s ----\n%s\n---- end of the firmware log ----\n",
                 from > 0 ? " (its end)" : "", log.c_str() + from);
}

[[noreturn]] void child_end(const wren::test::SimOutcome& outcome) {
    const std::string log = wren::test::captured_log();
    int code = kPassed;
    if (outcome.halted) {
        const std::string function = crash_function();
        if (is_defined_stop(outcome.halt_message, function, crash_task(log))) {
            if (g_state->verbose) {
                std::fprintf(stderr, "fuzz: defined stop: %s (in %s)\n", outcome.halt_message.c_str(),
                             function.c_str());
            }
        } else {
            std::fprintf(stderr, "fuzz: FINDING: the chip halted: %s (thread %s, called from %s)\n",
                         outcome.halt_message.c_str(), crash_task(log).c_str(),
                         function.empty() ? "?" : function.c_str());
            print_log_tail(log);
            code = kUndefinedHalt;
        }
    } else if (!outcome.finished) {
        std::fprintf(stderr, "fuzz: FINDING: the input's run ended without an outcome\n");
        code = kNotFinished;
    }
    for (const std::string& failure : g_state->failures) {
        std::fprintf(stderr, "fuzz: FINDING: %s\n", failure.c_str());
        code = code == kPassed ? kTargetFailure : code;
    }
    if (code == kTargetFailure) {
        print_log_tail(log);
    }
    if (code == kPassed && g_state->verbose) {
        std::fprintf(stderr, "fuzz: input done at %.3f ms\n", static_cast<double>(outcome.end_time_ns) / 1e6);
        print_log_tail(log);
    }
    if (g_state->shared_counters != nullptr) {
        std::memcpy(g_state->shared_counters, __start___sancov_cntrs, g_state->counter_bytes);
    }
    std::fflush(nullptr);
    _exit(code);
}

// In the child, on the snapshot's thread.
[[noreturn]] void child_run() {
    const uint32_t limit_ms = g_state->target.input_limit_ms;
    sim::engine().schedule_in(static_cast<sim::Nanos>(limit_ms) * sim::kNanosPerMilli, [limit_ms] {
        sim::engine().halt("fuzz: the input kept the chip busy for " + std::to_string(limit_ms) +
                           " ms of simulated time");
    });
    g_state->target.run(g_state->input);
    sim::engine().stop("fuzz: input done");
}

// One input: a child from the snapshot runs it (the parent side).
int one_input(const uint8_t* data, size_t size) {
    std::fflush(nullptr);
    if (g_state->shared_counters != nullptr) {
        std::memset(g_state->shared_counters, 0, g_state->counter_bytes);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fuzz: fork");
        std::abort();
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        g_state->child = true;
        g_state->input = std::span<const uint8_t>(data, size);
        child_run();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("fuzz: waitpid");
            std::abort();
        }
    }
    if (g_state->shared_counters != nullptr) {
        std::memcpy(__start___sancov_cntrs, g_state->shared_counters, g_state->counter_bytes);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kPassed) {
        return 0;
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "fuzz: the input's process died of signal %d (%s)\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    } else {
        std::fprintf(stderr, "fuzz: the input's process ended with status %d\n", WEXITSTATUS(status));
    }
#if defined(WREN_LIBFUZZER)
    // libFuzzer keeps the input as a crash.
    std::abort();
#else
    return 1;
#endif
}

// The snapshot's thread: boot, then the fuzzer for good (the parent).
void snapshot_body() {
    if (!g_state->target.boot()) {
        std::fprintf(stderr, "fuzz: the target's boot failed\n");
        print_log_tail(wren::test::captured_log());
        sim::engine().stop("fuzz: boot failed");
    }
    std::fflush(nullptr);
#if defined(WREN_LIBFUZZER)
    const int result = LLVMFuzzerRunDriver(&g_state->argc, &g_state->argv, &one_input);
#else
    const int result = replay_inputs(g_state->argc, g_state->argv, &one_input) == 0 ? 0 : 1;
#endif
    std::fflush(nullptr);
    // The chip stays where it is: nothing of it is unwound.
    _exit(result);
}

}  // namespace

// The parent holds a chip that is never unwound and children that end with
// _exit: nothing of either is a leak. A firmware heap that leaks shows as a
// halt (out of memory), or in a target's own check of the heap.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

int firmware_fuzz_main(int argc, char** argv, std::function<bool()> boot,
                       std::function<void(std::span<const uint8_t>)> run, std::vector<DefinedStop> defined_stops) {
    FirmwareTarget target;
    target.boot = std::move(boot);
    target.run = std::move(run);
    target.defined_stops = std::move(defined_stops);
    return firmware_fuzz_main(argc, argv, std::move(target));
}

void target_failure(const std::string& what) {
    g_state->failures.push_back(what);
}

int firmware_fuzz_main(int argc, char** argv, FirmwareTarget target) {
    static State state;
    g_state = &state;
    state.target = std::move(target);
    state.argc = argc;
    state.argv = argv;
#if defined(WREN_LIBFUZZER)
    // Each input runs in a child forked from the fuzzer's process, and only
    // the forking thread lives on in a child: a thread of libFuzzer's that
    // holds a lock of the allocator at the fork would leave the child stuck
    // for good. The memory watch is that thread; the children's memory is
    // the chip's own, bounded, and freed as each ends.
    static std::vector<char*> arguments(argv, argv + argc);
    static char no_rss_thread[] = "-rss_limit_mb=0";
    arguments.insert(arguments.begin() + 1, no_rss_thread);
    arguments.push_back(nullptr);
    state.argc = argc + 1;
    state.argv = arguments.data();
#endif
    const char* verbose = std::getenv("WREN_FUZZ_VERBOSE");
    state.verbose = verbose != nullptr && std::strcmp(verbose, "0") != 0;
    state.functions_loaded = state.functions.load();
    if (!state.functions_loaded) {
        std::fprintf(stderr, "fuzz: warning: no symbol table; every halt counts as a finding\n");
    }
    state.counter_bytes = counter_bytes();
    if (state.counter_bytes > 0) {
        void* shared = mmap(nullptr, state.counter_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            std::perror("fuzz: cannot map the shared counters");
            return 2;
        }
        state.shared_counters = static_cast<uint8_t*>(shared);
    }
    make_flash_private();

    wren::test::KesuTestOptions options = state.target.options;
    // The chip stands still while the fuzzer runs: nothing watches it.
    options.sim.stall_limit_seconds = 0;
    options.sim.time_limit_ns = 0;
    SnapshotBoot boot;
    const wren::test::SimOutcome outcome = boot.run_kernel(&snapshot_body, options);
    if (state.child) {
        child_end(outcome);
    }
    std::fprintf(stderr, "fuzz: the chip %s before the snapshot: %s\n", outcome.halted ? "halted" : "stopped",
                 outcome.halted ? outcome.halt_message.c_str() : "");
    print_log_tail(wren::test::captured_log());
    return 2;
}

}  // namespace wren::fuzz
