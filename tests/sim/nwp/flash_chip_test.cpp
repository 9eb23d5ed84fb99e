// The flash chip model on its own: NOR semantics, operations split by page,
// durations, and what a power cut leaves.
#include "sim/nwp/flash_chip.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

using namespace wren::sim::nwp;

namespace {

// The chip works with absolute bus addresses, so every address in these tests is this base plus an
// offset into the cells.
constexpr uint32_t kBase = 0x0800'0000;

class FlashChipTest : public ::testing::Test {
protected:
    // Four sectors start erased, with every bit one. The chip is built over this vector, and reads
    // then return what its operations left in the cells.
    std::vector<uint8_t> cells = std::vector<uint8_t>(4 * kFlashSectorSize, 0xFF);
    FlashChip chip{cells, kBase};

    // The write is split into one operation per page, as a driver would do, and each is applied in
    // turn. ASSERT inside a void helper returns only from the helper, not from the test.
    void program(uint32_t address, std::vector<uint8_t> data) {
        for (const auto& operation : FlashChip::program_operations(address, data)) {
            ASSERT_TRUE(chip.apply(operation));
        }
    }
    std::vector<uint8_t> read(uint32_t address, size_t length) {
        std::vector<uint8_t> out(length);
        chip.read(address, out);
        return out;
    }
    // Counts zero bits as the popcount of the inverted byte; for example 0x30 has 6 zero bits.
    static size_t zeros(std::span<const uint8_t> bytes) {
        size_t n = 0;
        for (uint8_t b : bytes) {
            n += static_cast<size_t>(std::popcount(static_cast<uint8_t>(~b)));
        }
        return n;
    }
};

TEST_F(FlashChipTest, ProgrammingClearsBitsOnlyAndEraseSetsTheWholeSector) {
    // Programming can only clear bits: 0xF0 then 0x3C leaves 0x30, and 0x0F then 0xFF leaves 0x0F.
    // Both bytes of the second write asked for a one over a zero, which gives the count of 2.
    program(kBase + 10, {0xF0, 0x0F});
    program(kBase + 10, {0x3C, 0xFF});  // asks for ones where zeros are
    EXPECT_EQ(read(kBase + 10, 2), (std::vector<uint8_t>{0x30, 0x0F}));
    EXPECT_EQ(chip.program_conflicts(), 2u);  // bytes that asked for a one over a zero

    // After the erase the whole first sector reads as ones again, and only sector 0's erase count
    // moves.
    ASSERT_TRUE(chip.apply(FlashChip::erase_operation(kBase)));
    EXPECT_EQ(zeros(read(kBase, kFlashSectorSize)), 0u);
    EXPECT_EQ(chip.sector_erases()[0], 1u);
    EXPECT_EQ(chip.sector_erases()[1], 0u);
}

TEST_F(FlashChipTest, AWriteIsOneProgramOperationPerPageItTouches) {
    // 300 bytes at offset 250 cross two 256-byte page boundaries. That gives 6 bytes up to 256, a
    // full page from 256 to 511, and the last 38 bytes (6 + 256 + 38 = 300).
    const auto operations = FlashChip::program_operations(kBase + 250, std::vector<uint8_t>(300, 0));
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(operations[0].address, kBase + 250);
    EXPECT_EQ(operations[0].data.size(), 6u);
    EXPECT_EQ(operations[1].address, kBase + 256);
    EXPECT_EQ(operations[1].data.size(), 256u);
    EXPECT_EQ(operations[2].data.size(), 38u);
    for (const auto& operation : operations) {
        EXPECT_TRUE(chip.valid(operation));
    }
    // A full page takes 30 us + 255 x 2.5 us; an erase 45 ms.
    EXPECT_EQ(chip.duration(operations[1]), 30'000u + 255u * 2'500u);
    EXPECT_EQ(chip.duration(FlashChip::erase_operation(kBase)), 45'000'000u);
    // An erase must start on a sector boundary; offset 256 lies inside sector 0, so the operation
    // is not valid.
    EXPECT_FALSE(chip.valid(FlashChip::erase_operation(kBase + 256)));
}

TEST_F(FlashChipTest, APlannedCutTearsTheOperationItFallsOnAndStopsEverythingAfter) {
    std::string where;
    PowerCutPlan plan;
    plan.trigger = PowerCutPlan::Trigger::Program;
    // With the Program trigger and a count of 2, the cut falls on the second program operation;
    // the erase applied below does not count toward it.
    plan.count = 2;
    plan.seed = 7;
    // The callback receives text saying where the cut fell.
    chip.plan_power_cut(plan, [&where](const std::string& text) { where = text; });

    ASSERT_TRUE(chip.apply(FlashChip::erase_operation(kBase)));  // erases do not count
    const auto first = FlashChip::program_operations(kBase, std::vector<uint8_t>(256, 0x00));
    const auto second = FlashChip::program_operations(kBase + 256, std::vector<uint8_t>(256, 0x00));
    ASSERT_TRUE(chip.apply(first[0]));
    // apply returns false for the operation the cut tears, and the chip stays off afterward.
    EXPECT_FALSE(chip.apply(second[0]));
    EXPECT_FALSE(chip.powered());
    EXPECT_EQ(where, "the 2nd flash program");

    // Part of the page's bits made it: neither none nor all.
    const size_t cleared = zeros(read(kBase + 256, 256));
    // Seed 7 decides which bits of the torn page were cleared; the bounds only require that some
    // were and some were not.
    EXPECT_GT(cleared, 0u);
    EXPECT_LT(cleared, 256u * 8);
    // Off: nothing changes any more.
    EXPECT_FALSE(chip.apply(FlashChip::erase_operation(kBase)));
    // The refused erase left the first page exactly as programmed, all zeros, until power_on makes
    // the chip accept operations again.
    EXPECT_EQ(zeros(read(kBase, 256)), 256u * 8);
    chip.power_on();
    EXPECT_TRUE(chip.apply(FlashChip::erase_operation(kBase)));
}

TEST_F(FlashChipTest, ACutDuringAnEraseLeavesSomeOfTheSectorsZerosAndTheSameSeedTheSameTear) {
    // Each call builds a fresh chip over an all-zero sector and cuts power during its erase; the
    // returned cells show how far the erase got. Equal seeds must give identical cells and
    // different seeds different ones.
    const auto torn_erase = [](uint64_t seed) {
        std::vector<uint8_t> sector(kFlashSectorSize, 0x00);
        FlashChip one(sector, kBase);
        PowerCutPlan plan;
        plan.trigger = PowerCutPlan::Trigger::Erase;
        plan.seed = seed;
        one.plan_power_cut(plan);
        EXPECT_FALSE(one.apply(FlashChip::erase_operation(kBase)));
        return sector;
    };
    const auto a = torn_erase(3);
    const size_t left = zeros(a);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, kFlashSectorSize * 8u);
    EXPECT_EQ(torn_erase(3), a);
    EXPECT_NE(torn_erase(4), a);
}

TEST_F(FlashChipTest, ACutFromOutsideTearsTheOperationInFlightByItsProgress) {
    const auto operation = FlashChip::program_operations(kBase, std::vector<uint8_t>(256, 0x00))[0];
    // begin starts an operation without finishing it. The fraction passed to cut_power is how far
    // it had got: 0.0 applies none of its bits and 1.0 applies all of them.
    ASSERT_TRUE(chip.begin(operation));
    chip.cut_power(0.0);
    EXPECT_EQ(zeros(read(kBase, 256)), 0u);  // had not started
    chip.power_on();

    ASSERT_TRUE(chip.begin(operation));
    chip.cut_power(1.0);
    EXPECT_EQ(zeros(read(kBase, 256)), 256u * 8);  // was all but done
    EXPECT_FALSE(chip.busy());
    // The cut left nothing in flight, so complete changes nothing and the chip stays off.
    chip.complete();  // nothing in flight: no effect
    EXPECT_FALSE(chip.powered());
}

// 11, 12 and 113 take "th" although they end in 1, 2 or 3, while 22 takes "nd".
TEST(FlashOrdinalTest, NumbersReadAsOrdinals) {
    EXPECT_EQ(ordinal(1), "1st");
    EXPECT_EQ(ordinal(2), "2nd");
    EXPECT_EQ(ordinal(3), "3rd");
    EXPECT_EQ(ordinal(11), "11th");
    EXPECT_EQ(ordinal(12), "12th");
    EXPECT_EQ(ordinal(22), "22nd");
    EXPECT_EQ(ordinal(113), "113th");
}

}  // namespace
