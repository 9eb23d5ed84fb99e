// Runs a fuzz target over inputs named on its command line, as the test
// suite does with each target's corpus: every file once (a directory
// stands for the files in it, in name order), each named on standard error
// before it runs, so that the input behind a crash is the last one named.
// Arguments that begin with '-' (libFuzzer's options) are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wren::fuzz {

// A target's entry: 0 when the input passed, anything else when it failed
// in a way the target reports instead of crashing (a firmware input's
// child process, see firmware_target.h).
using InputCallback = int (*)(const uint8_t* data, size_t size);

// Returns the number of inputs that failed (a missing file counts as one).
int replay_inputs(int argc, char** argv, InputCallback callback);

}  // namespace wren::fuzz
