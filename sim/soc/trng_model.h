// The SoC's true random number generator, host side.
//
// A simulated generator must repeat from run to run, so its words come from
// a deterministic sequence started from a seed: a fixed one unless the
// program sets another (the wren-sim option). The seed belongs to the process
// rather than to a simulated chip, so it may be set before any chip exists.
#pragma once

#include <cstdint>

namespace wren::sim::soc {

inline constexpr uint64_t kDefaultTrngSeed = 0x917'5EED'C0FF'EE01ull;

// Restarts the generator's sequence from `seed`. Any time, no chip needed.
void trng_set_seed(uint64_t seed);

class TrngModel {
public:
    // --- Firmware side (trng.h forwards here) ----------------------------------
    void start();
    uint32_t read();
    void stop();

    // --- Test side -----------------------------------------------------------------
    bool running() const {
        return running_;
    }
    // Words read since the sequence last started from its seed.
    uint64_t words_read() const {
        return words_read_;
    }
    // Stopped, sequence back at the seed.
    void reset();

private:
    friend void trng_set_seed(uint64_t seed);
    void check_clock(const char* access) const;

    uint64_t seed_ = kDefaultTrngSeed;
    uint64_t state_ = kDefaultTrngSeed;
    uint64_t words_read_ = 0;
    bool running_ = false;
};

// The generator of this process's chip.
TrngModel& trng_model();

}  // namespace wren::sim::soc
