// The random generator model: repeatable from its seed, and loud when the
// firmware reads it in a state where the chip's generator gives no
// randomness.
#include "sim/soc/trng_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/soc/clock.h"
#include "sim/soc/trng.h"
#include "tests/sim/soc/soc_test.h"
#include "tests/support/case_name.h"

namespace wren::sim::soc {
namespace {

using test::expect_stopped;
using test::run_chip;

std::vector<uint32_t> read_words(size_t count) {
    std::vector<uint32_t> words;
    expect_stopped(run_chip([&] {
        soc_clock_write(SocClockRegisterM4GateSet1, kSocGate1HwrngPclk);
        trng_start();
        for (size_t i = 0; i < count; ++i) {
            words.push_back(trng_read());
        }
        trng_stop();
    }));
    return words;
}

TEST(TrngModel, SequenceRepeatsForASeedAndDiffersForAnother) {
    // The seed is the process's, so it can be set before any chip exists.
    trng_set_seed(42);
    const auto first = read_words(8);
    trng_set_seed(42);
    const auto again = read_words(8);
    trng_set_seed(43);
    const auto other = read_words(8);

    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_NE(first[0], first[1]);
    EXPECT_EQ(trng_model().words_read(), 8u);
}

TEST(TrngModel, DefaultSeedGivesTheSameSequenceInEveryProcess) {
    trng_set_seed(kDefaultTrngSeed);
    const auto words = read_words(2);
    // Fixed here so that a change of generator or default seed, which would
    // change every recorded run, is a deliberate one.
    EXPECT_EQ(words, (std::vector<uint32_t>{0x1f76'8ee5u, 0xd515'8580u}));
}

struct MisuseCase {
    const char* name;
    std::function<void()> act;
    const char* message;
};

class TrngModelStopsTheChip : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(TrngModelStopsTheChip, OnAnAccessThatYieldsNoRandomness) {
    const MisuseCase& c = GetParam();
    auto outcome = run_chip([&] { c.act(); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Halted);
    EXPECT_EQ(outcome.message, c.message);
}

const MisuseCase kMisuseCases[] = {
    {"StartWithClockGatedOff", [] { trng_start(); }, "trng: start with the generator's clock gate (HWRNG_PCLK) off"},
    {"ReadAfterClockGatedOff",
     [] {
         soc_clock_write(SocClockRegisterM4GateSet1, kSocGate1HwrngPclk);
         trng_start();
         soc_clock_write(SocClockRegisterM4GateClear1, kSocGate1HwrngPclk);
         trng_read();
     },
     "trng: read with the generator's clock gate (HWRNG_PCLK) off"},
    {"ReadWhileStopped",
     [] {
         soc_clock_write(SocClockRegisterM4GateSet1, kSocGate1HwrngPclk);
         trng_start();
         trng_read();
         trng_stop();
         trng_read();
     },
     "trng: read while the generator is stopped"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrngModelStopsTheChip, ::testing::ValuesIn(kMisuseCases), wren::test::CaseName());

}  // namespace
}  // namespace wren::sim::soc
