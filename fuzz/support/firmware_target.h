// The firmware's decoders fuzzed the way the firmware meets their input.
//
// A target boots a chip once, in virtual time, up to the point where every
// input starts (the firmware image running, a host on the link with its
// channels open, a shell on a pipe, ...): the snapshot. Each input then runs
// in a child process forked from the snapshot, on its own copy of the chip,
// which ends when the input is done; the next input starts from the same
// snapshot again. A fresh chip per input costs one fork (a few
// milliseconds) instead of a boot, and no input can leave anything behind
// for the next: firmware statics, the heap, the flash and the simulated
// time all start from the snapshot.
//
// The parent never runs the chip again after the snapshot: the fuzzer
// itself (libFuzzer, or the replay of a corpus in the GCC builds) runs on
// the snapshot's firmware thread, held still where the boot left it, and
// each child resumes that thread with its input.
//
// Outcomes of an input, as the child ends:
// - the input ran to its end: passed;
// - the chip halted with a stop the firmware is specified to make (a
//   payload that breaks its channel's contract fails a check, a stalled
//   frame ends in the link watchdog's stop): passed, as a defined stop. A
//   stop is recognised by its message and the function the failed check
//   sits in (the crash record's return address, named from the program's
//   symbol table), so the same message from another check is a finding;
// - any other halt (a check elsewhere, an assertion, out of memory, a
//   stack overflow, the simulated-time limit of an input): a finding,
//   reported with the firmware's crash report;
// - a sanitizer report or a signal in the child: a finding (the report is
//   the child's own output);
// - a target's own check of what it observed (target_failure()): a finding;
// - no end within the fuzzer's time-out: a hang, reported by libFuzzer.
// A finding makes the parent abort, so that libFuzzer keeps the input as a
// crash; the replay reports it and goes on with the next input.
//
// Coverage: libFuzzer's counters are copied from each child back into the
// parent, so the fuzzer is guided by what the child ran.
//
// Environment: WREN_FUZZ_VERBOSE=1 makes each child say how its input ended
// (and print the firmware's log).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/kesu_test.h"

namespace wren::fuzz {

// A halt the firmware makes on purpose.
struct DefinedStop {
    std::string message;  // the halt message, whole
    // Functions the check may sit in (the one that holds it and those the
    // compiler may have inlined it into); empty: any.
    std::vector<std::string> functions;
    // The thread the crash report names; empty: any.
    std::string thread;
};

struct FirmwareTarget {
    // Runs in a firmware thread of the snapshot's chip: brings the chip to
    // where every input starts. False when it cannot (the program ends).
    std::function<bool()> boot;
    // Runs in the same thread, in a child, once per input.
    std::function<void(std::span<const uint8_t>)> run;
    std::vector<DefinedStop> defined_stops;
    // A safety net: an input that keeps the chip busy for longer than this
    // much simulated time is a finding.
    uint32_t input_limit_ms = 60'000;
    wren::test::KesuTestOptions options;
};

// The main of a firmware target: boots the snapshot, then runs libFuzzer
// with `argc`/`argv` (the fuzz preset) or replays the inputs they name
// (replay.h).
int firmware_fuzz_main(int argc, char** argv, FirmwareTarget target);
// The same for a target with the default limit and options.
int firmware_fuzz_main(int argc, char** argv, std::function<bool()> boot,
                       std::function<void(std::span<const uint8_t>)> run, std::vector<DefinedStop> defined_stops);

// Inside run(): records a finding of the target's own (what the chip did
// is wrong even though it kept running); the input fails once it has run.
void target_failure(const std::string& what);

}  // namespace wren::fuzz
