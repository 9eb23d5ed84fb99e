// The random generator driver: how many words a fill reads and which of
// their bytes it keeps.
#include "targets/wren/kesu_hal/random.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "sim/soc/trng.h"
#include "sim/soc/trng_model.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

using ::testing::HasSubstr;
using wren::sim::soc::clock_model;
using wren::sim::soc::trng_model;
using wren::sim::soc::trng_set_seed;
using wren::test::KesuTest;
using wren::test::KesuTestOptions;
using wren::test::hal::tagged;

// Seeding the model makes the words a fill reads reproducible through words_from_seed.
constexpr uint64_t kSeed = 0x1234;
// Marks bytes so that any past the requested length show they were not written.
constexpr uint8_t kUntouched = 0xA5;

// The generator's next words straight from the model, from the seed.
std::vector<uint32_t> words_from_seed(size_t count) {
    // Reseeding restarts the sequence, so these are the same words the fill consumed after the
    // same seed.
    trng_set_seed(kSeed);
    std::vector<uint32_t> words;
    trng_start();
    for (size_t i = 0; i < count; ++i) {
        words.push_back(trng_read());
    }
    trng_stop();
    return words;
}

class RandomTest : public KesuTest {};

TEST_F(RandomTest, FillOfSixBytesReadsTwoWordsAndCopiesFourPlusTwo) {
    std::array<uint8_t, 8> buf;
    buf.fill(kUntouched);
    uint64_t words_read = 0;
    bool left_running = true;
    std::vector<uint32_t> words;
    auto outcome = run_kernel([&] {
        trng_set_seed(kSeed);
        kesu_hal_random_fill_buf(buf.data(), 6);
        words_read = trng_model().words_read();
        // The driver must stop the generator once the fill is done.
        left_running = trng_model().running();
        words = words_from_seed(2);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(words_read, 2u);
    EXPECT_FALSE(left_running);
    std::array<uint8_t, 8> expected;
    expected.fill(kUntouched);
    // Whole words are copied in memory order: all four bytes of the first word, then the first two
    // bytes in memory of the second.
    std::memcpy(expected.data(), &words[0], 4);
    std::memcpy(expected.data() + 4, &words[1], 2);
    EXPECT_EQ(buf, expected);
}

TEST_F(RandomTest, FillReadsOneWordPerStartedFourBytes) {
    struct Case {
        size_t length;
        uint64_t words;
    };
    // One word per started group of four bytes, that is ceil(length / 4): 5 bytes need 2 words,
    // and 0 bytes read none.
    const Case cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {1024, 256}};
    auto outcome = run_kernel([&] {
        std::vector<uint8_t> buf(1024);
        for (const Case& c : cases) {
            // Each case reseeds, and words_read is expected to count only that case's reads.
            trng_set_seed(kSeed);
            kesu_hal_random_fill_buf(buf.data(), c.length);
            EXPECT_EQ(trng_model().words_read(), c.words) << "length " << c.length;
        }
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(RandomTest, InitLogsAndTurnsTheGeneratorClockOn) {
    KesuTestOptions options;
    // Without HAL init the gate starts closed, so init's effect on it can be observed.
    options.hal_init = false;
    uint32_t gate_before = 0;
    uint32_t gate_after = 0;
    auto outcome = run_kernel(
        [&] {
            gate_before = clock_model().gates(SocClockRegisterM4GateSet1) & kSocGate1HwrngPclk;
            kesu_hal_random_init();
            gate_after = clock_model().gates(SocClockRegisterM4GateSet1) & kSocGate1HwrngPclk;
        },
        options);
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(gate_before, 0u);
    EXPECT_EQ(gate_after, kSocGate1HwrngPclk);
    EXPECT_THAT(log_text(), HasSubstr(tagged("D", "RNG", "Initializing RNG\r\n")));
}

}  // namespace
