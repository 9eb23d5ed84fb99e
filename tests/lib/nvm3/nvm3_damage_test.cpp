// Damaged images: a store's area with bits flipped, pages torn, scrambled,
// duplicated, swapped or spliced. Opening never fails, hangs or reads out of
// bounds; every object it still offers reads back; the store takes new
// objects and keeps them across another reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "lib/nvm3/nvm3.h"
#include "tests/lib/nvm3/nvm3_flash.h"
#include "tests/lib/nvm3/nvm3_script.h"

namespace {

using namespace wren::test;

// This is the number of pages in the test area, and page picks below are taken modulo it.
constexpr uint32_t kPages = Nvm3Flash::kSize / Nvm3PageSize;

// Count is one past the last real kind. Rounds cycle through the kinds modulo Count, and name_of
// has one name for each kind before it.
enum class Damage { FlipBits, ScramblePage, TearErase, TearProgram, DuplicatePage, SwapPages, Splice, Headers, Count };

const char* name_of(Damage damage) {
    static const char* const kNames[] = {"flip bits",      "scramble a page", "tear an erase", "tear a program",
                                         "duplicate page", "swap pages",      "splice",        "headers"};
    // The array is indexed by the enum's value, so the names must stay in declaration order, and
    // Count has no entry.
    return kNames[static_cast<int>(damage)];
}

void damage_image(std::vector<uint8_t>& cells, Damage damage, std::mt19937& random) {
    const auto page_of = [&](uint32_t page) { return cells.begin() + page * Nvm3PageSize; };
    // A page is drawn for every kind, even those that don't use it, so each call starts by
    // consuming the same random draw.
    const uint32_t page = random() % kPages;
    switch (damage) {
        case Damage::FlipBits:
            // This flips between 1 and 64 single bits anywhere in the area. The same bit can be
            // hit twice and so end up restored.
            for (uint32_t n = 1 + random() % 64; n > 0; --n) {
                cells[random() % cells.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            break;
        case Damage::ScramblePage:
            std::generate(page_of(page), page_of(page) + Nvm3PageSize, [&] { return static_cast<uint8_t>(random()); });
            break;
        case Damage::TearErase: {
            // Each bit of the page is set to 1 with a probability of chance percent, from 0 to 99.
            // This leaves the page partly at the 0xFF state of an erased area.
            const uint32_t chance = random() % 100;
            for (auto it = page_of(page); it != page_of(page) + Nvm3PageSize; ++it) {
                for (int bit = 0; bit < 8; ++bit) {
                    if (random() % 100 < chance) {
                        *it = static_cast<uint8_t>(*it | (1u << bit));
                    }
                }
            }
            break;
        }
        case Damage::TearProgram: {
            // The 256-byte run starts early enough to stay inside the area. ANDing can only clear
            // bits, so old bytes are partly overwritten the way programming does.
            const size_t at = random() % (cells.size() - 256);
            for (size_t i = at; i < at + 256; ++i) {
                cells[i] = static_cast<uint8_t>(cells[i] & random());
            }
            break;
        }
        case Damage::DuplicatePage:
            // The target lies 1 to kPages−1 pages after the source, wrapping around, so it is
            // never the source page. For example, with 10 pages, page 8 plus 3 lands on page 1.
            std::copy(page_of(page), page_of(page) + Nvm3PageSize,
                      page_of((page + 1 + random() % (kPages - 1)) % kPages));
            break;
        case Damage::SwapPages:
            std::swap_ranges(page_of(page), page_of(page) + Nvm3PageSize,
                             page_of((page + 1 + random() % (kPages - 1)) % kPages));
            break;
        case Damage::Splice: {
            // The length is a multiple of 4, from 4 to 2048 bytes, and both offsets are 4-aligned
            // with room for the whole length. Copying through chunk keeps the result right when
            // the source and target ranges overlap.
            const size_t length = 4 * (1 + random() % 512);
            const size_t from = 4 * (random() % ((cells.size() - length) / 4));
            const size_t to = 4 * (random() % ((cells.size() - length) / 4));
            std::vector<uint8_t> chunk(cells.begin() + from, cells.begin() + from + length);
            std::copy(chunk.begin(), chunk.end(), cells.begin() + to);
            break;
        }
        case Damage::Headers:
            // Each page, with even odds, gets one of its first 24 bytes replaced by a random
            // value.
            for (uint32_t p = 0; p < kPages; ++p) {
                if (random() % 2 == 0) {
                    cells[p * Nvm3PageSize + random() % 24] = static_cast<uint8_t>(random());
                }
            }
            break;
        case Damage::Count:
            break;
    }
}

// One image, made by running the script, is damaged afresh each round. Each round must open, read
// back, take a 300-byte write or report the store full, and return that write unchanged after a
// reopen.
TEST(Nvm3DamageTest, DamagedImagesOpenAndTheStoreKeepsWorking) {
    // A store that has been through repacks, as the script leaves it.
    Nvm3Flash source;
    {
        Nvm3Handle store{};
        ASSERT_EQ(source.open(store), Nvm3StatusOk);
        for (const ScriptOp& op : make_script(200, 77)) {
            ASSERT_EQ(run_op(&store, op), Nvm3StatusOk);
        }
    }
    // The image is copied once, so every round damages its own copy of the same starting image.
    const std::vector<uint8_t> image = source.cells();

    std::mt19937 random(4242);
    int repaired = 0;
    for (int round = 0; round < 800; ++round) {
        // Taking the round modulo Count cycles through the eight kinds, giving each 100 of the 800
        // rounds.
        const auto damage = static_cast<Damage>(round % static_cast<int>(Damage::Count));
        const std::string what = std::string(name_of(damage)) + ", round " + std::to_string(round);
        Nvm3Flash flash;
        flash.cells() = image;
        // Some rounds stack several kinds of damage.
        for (int n = round % 5 == 4 ? 3 : 1; n > 0; --n) {
            // On stacked rounds, the two extra passes use random kinds, 8 being the number of real
            // kinds. The round's own kind is applied last, when n reaches 1.
            damage_image(flash.cells(), n == 1 ? damage : static_cast<Damage>(random() % 8), random);
        }

        const auto start = std::chrono::steady_clock::now();
        Nvm3Handle store{};
        ASSERT_EQ(flash.open(store), Nvm3StatusOk) << what;
        Nvm3Statistics statistics{};
        ASSERT_EQ(nvm3_getStatistics(&store, &statistics), Nvm3StatusOk);
        // A round counts once if anything was repaired or dropped. The closing check wants more
        // than 400 of the 800 rounds, over half.
        repaired += statistics.pages_repaired + statistics.records_dropped > 0 ? 1 : 0;
        // Whatever it still offers reads back.
        ASSERT_TRUE(read_state(&store).has_value()) << what;

        const auto fresh = script_bytes(static_cast<uint32_t>(round), 300);
        const Nvm3Status write = nvm3_writeData(&store, 0x12345, fresh.data(), fresh.size());
        // StorageFull is accepted because damage may leave too little room. Only a write that
        // succeeded is read back after the reopen.
        ASSERT_TRUE(write == Nvm3StatusOk || write == Nvm3StatusStorageFull) << what << ": " << write;
        ASSERT_EQ(nvm3_close(&store), Nvm3StatusOk);
        ASSERT_EQ(flash.open(store), Nvm3StatusOk) << what;
        if (write == Nvm3StatusOk) {
            std::vector<uint8_t> out(fresh.size());
            ASSERT_EQ(nvm3_readData(&store, 0x12345, out.data(), out.size()), Nvm3StatusOk) << what;
            EXPECT_EQ(out, fresh) << what;
        }
        // The elapsed time covers both opens, the read-back and the write.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << what;
    }
    // Most rounds found something to repair or drop: the damage was real.
    EXPECT_GT(repaired, 400);
}

// Each round fills the whole area with random bytes. Opening must find no objects, count every
// page as repaired, and still accept a 116-byte write.
TEST(Nvm3DamageTest, AnAreaOfRandomBytesOpensAsAStoreThatWorks) {
    std::mt19937 random(99);
    for (int round = 0; round < 50; ++round) {
        Nvm3Flash flash;
        std::generate(flash.cells().begin(), flash.cells().end(), [&] { return static_cast<uint8_t>(random()); });
        Nvm3Handle store{};
        ASSERT_EQ(flash.open(store), Nvm3StatusOk) << round;
        Nvm3Statistics statistics{};
        ASSERT_EQ(nvm3_getStatistics(&store, &statistics), Nvm3StatusOk);
        EXPECT_EQ(statistics.objects, 0u);
        EXPECT_EQ(statistics.pages_repaired, kPages);
        const auto bond = script_bytes(1, 116);
        ASSERT_EQ(nvm3_writeData(&store, 0x10001, bond.data(), bond.size()), Nvm3StatusOk);
    }
}

}  // namespace
