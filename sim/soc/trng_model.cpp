/*
 * Produces the generator's words from a seeded SplitMix64 state, refusing accesses while the
 * HWRNG_PCLK gate is off or reads while stopped.
 */
#include "sim/soc/trng_model.h"

#include <string>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"

namespace wren::sim::soc {

TrngModel& trng_model() {
    static TrngModel model;
    return model;
}

void trng_set_seed(uint64_t seed) {
    TrngModel& model = trng_model();
    // The seed is stored first so the reset below restarts the sequence from it, which also stops
    // the generator.
    model.seed_ = seed;
    model.reset();
}

void TrngModel::reset() {
    // State starts at the seed, so the same seed repeats the same words.
    state_ = seed_;
    words_read_ = 0;
    running_ = false;
}

void TrngModel::check_clock(const char* access) const {
    if ((clock_model().gates(SocClockRegisterM4GateSet1) & kSocGate1HwrngPclk) == 0) {
        engine().halt(std::string("trng: ") + access + " with the generator's clock gate (HWRNG_PCLK) off");
    }
}

void TrngModel::start() {
    check_clock("start");
    running_ = true;
}

void TrngModel::stop() {
    check_clock("stop");
    running_ = false;
}

uint32_t TrngModel::read() {
    check_clock("read");
    if (!running_) {
        engine().halt("trng: read while the generator is stopped");
    }
    // SplitMix64: every seed, including 0, gives a full-period sequence with
    // well-mixed output, and the step is cheap.
    state_ += 0x9E37'79B9'7F4A'7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    z ^= z >> 31;
    // Counted after the checks, so refused reads never count.
    ++words_read_;
    // Returns the upper half of the 64-bit mixed value.
    return static_cast<uint32_t>(z >> 32);
}

}  // namespace wren::sim::soc
