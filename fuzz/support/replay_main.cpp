// The main of a fuzz target built without libFuzzer (the GCC presets): runs
// it over the inputs named on the command line (replay.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/support/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    return wren::fuzz::replay_inputs(argc, argv, &LLVMFuzzerTestOneInput) == 0 ? 0 : 1;
}
