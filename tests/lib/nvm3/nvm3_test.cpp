// The object store on a flash area of its own: objects and counters, what
// survives a reopen, repacking under churn, capacity, the cache's limit and
// erase-all.
#include "lib/nvm3/nvm3.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/lib/nvm3/nvm3_flash.h"
#include "tests/lib/nvm3/nvm3_locks.h"
#include "tests/lib/nvm3/nvm3_script.h"

namespace {

using wren::test::Nvm3Flash;

// Same generator as the scripts, so expected bytes can be rebuilt later from seed and length
// alone.
std::vector<uint8_t> bytes_of(uint32_t seed, size_t length) {
    return wren::test::script_bytes(seed, length);
}

// Each test starts with a store opened on the fixture's own flash, built anew per test; TearDown
// then fails the test if a lock is still held or a program conflicted, even when the test's own
// checks passed.
class Nvm3Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(flash.open(store), Nvm3StatusOk);
    }
    void TearDown() override {
        EXPECT_EQ(wren::test::nvm3_lock_depth(), 0);
        EXPECT_EQ(flash.chip().program_conflicts(), 0u) << "programmed a one over a zero";
    }
    // Tests use this to show that what they wrote survives a close and an open on the same flash.
    void reopen() {
        ASSERT_EQ(nvm3_close(&store), Nvm3StatusOk);
        ASSERT_EQ(flash.open(store), Nvm3StatusOk);
    }
    // Returns empty when the key is absent, so an absent key and a zero-length object look the
    // same; tests that must tell them apart call nvm3_getObjectInfo.
    std::vector<uint8_t> read(uint32_t key) {
        uint32_t type = 0;
        size_t length = 0;
        if (nvm3_getObjectInfo(&store, key, &type, &length) != Nvm3StatusOk) {
            return {};
        }
        std::vector<uint8_t> out(length);
        EXPECT_EQ(nvm3_readData(&store, key, out.data(), out.size()), Nvm3StatusOk);
        return out;
    }
    // A failed call records a test failure and returns all zeros.
    Nvm3Statistics statistics() {
        Nvm3Statistics s{};
        EXPECT_EQ(nvm3_getStatistics(&store, &s), Nvm3StatusOk);
        return s;
    }

    Nvm3Flash flash;
    Nvm3Handle store{};
};

TEST_F(Nvm3Test, AnAbsentKeyIsNotFoundAndAWrittenOneGivesItsLengthAndBytes) {
    uint32_t type = 99;
    size_t length = 99;
    EXPECT_EQ(nvm3_getObjectInfo(&store, 0x10001, &type, &length), Nvm3StatusKeyNotFound);
    const auto bond = bytes_of(1, 116);
    ASSERT_EQ(nvm3_writeData(&store, 0x10001, bond.data(), bond.size()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_getObjectInfo(&store, 0x10001, &type, &length), Nvm3StatusOk);
    EXPECT_EQ(type, Nvm3ObjectTypeData);
    EXPECT_EQ(length, 116u);
    std::vector<uint8_t> out(116, 0);
    ASSERT_EQ(nvm3_readData(&store, 0x10001, out.data(), out.size()), Nvm3StatusOk);
    EXPECT_EQ(out, bond);
    reopen();
    EXPECT_EQ(read(0x10001), bond);
}

TEST_F(Nvm3Test, ASecondWriteReplacesTheFirstAndADeleteRemovesIt) {
    const auto first = bytes_of(2, 300);
    const auto second = bytes_of(3, 20);
    ASSERT_EQ(nvm3_writeData(&store, 7, first.data(), first.size()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_writeData(&store, 7, second.data(), second.size()), Nvm3StatusOk);
    EXPECT_EQ(read(7), second);
    ASSERT_EQ(nvm3_deleteObject(&store, 7), Nvm3StatusOk);
    uint32_t type = 0;
    size_t length = 0;
    EXPECT_EQ(nvm3_getObjectInfo(&store, 7, &type, &length), Nvm3StatusKeyNotFound);
    EXPECT_EQ(nvm3_deleteObject(&store, 7), Nvm3StatusKeyNotFound);
    reopen();
    EXPECT_EQ(nvm3_getObjectInfo(&store, 7, &type, &length), Nvm3StatusKeyNotFound);
}

TEST_F(Nvm3Test, ReadsTakeAPrefixOrAPartAndRefuseWhatIsNotThere) {
    const auto data = bytes_of(4, 300);
    ASSERT_EQ(nvm3_writeData(&store, 1, data.data(), data.size()), Nvm3StatusOk);
    std::vector<uint8_t> out(400, 0xEE);
    // Reading 100 of 300 bytes gives the first 100 and leaves out[100] at its 0xEE fill, so
    // nothing is written past the request.
    ASSERT_EQ(nvm3_readData(&store, 1, out.data(), 100), Nvm3StatusOk);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, out.begin()));
    EXPECT_EQ(out[100], 0xEE);
    ASSERT_EQ(nvm3_readData(&store, 1, out.data(), out.size()), Nvm3StatusOk);  // a larger buffer: the object
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // Offset 250 plus 50 ends exactly at 300; one byte more, or an offset past the end even with
    // length 0, is refused.
    ASSERT_EQ(nvm3_readPartialData(&store, 1, out.data(), 250, 50), Nvm3StatusOk);
    EXPECT_TRUE(std::equal(data.begin() + 250, data.end(), out.begin()));
    EXPECT_EQ(nvm3_readPartialData(&store, 1, out.data(), 250, 51), Nvm3StatusReadDataSize);
    EXPECT_EQ(nvm3_readPartialData(&store, 1, out.data(), 301, 0), Nvm3StatusReadDataSize);
    EXPECT_EQ(nvm3_readPartialData(&store, 2, out.data(), 0, 1), Nvm3StatusKeyNotFound);
}

TEST_F(Nvm3Test, ObjectsRunFromNothingToTheLargestSizeAndNoFurther) {
    const auto largest = bytes_of(5, Nvm3MaxObjectSize);
    ASSERT_EQ(nvm3_writeData(&store, 1, largest.data(), largest.size()), Nvm3StatusOk);
    // A null pointer is accepted with length 0, unlike the null with length 3 refused in the
    // misuse test.
    ASSERT_EQ(nvm3_writeData(&store, 2, nullptr, 0), Nvm3StatusOk);
    const auto too_large = bytes_of(6, Nvm3MaxObjectSize + 1);
    EXPECT_EQ(nvm3_writeData(&store, 3, too_large.data(), too_large.size()), Nvm3StatusWriteDataSize);
    reopen();
    EXPECT_EQ(read(1), largest);
    uint32_t type = 9;
    size_t length = 9;
    ASSERT_EQ(nvm3_getObjectInfo(&store, 2, &type, &length), Nvm3StatusOk);
    EXPECT_EQ(length, 0u);
    // The refused oversized write left nothing behind.
    EXPECT_EQ(nvm3_getObjectInfo(&store, 3, &type, &length), Nvm3StatusKeyNotFound);
}

TEST_F(Nvm3Test, CountersCountKeepTheirKindAndWrapAtTheTop) {
    uint32_t value = 0;
    ASSERT_EQ(nvm3_incrementCounter(&store, 5, &value), Nvm3StatusOk);  // absent: starts at 1
    EXPECT_EQ(value, 1u);
    // writeCounter overrides the count, and the next increment continues from 41.
    ASSERT_EQ(nvm3_writeCounter(&store, 5, 41), Nvm3StatusOk);
    ASSERT_EQ(nvm3_incrementCounter(&store, 5, nullptr), Nvm3StatusOk);
    ASSERT_EQ(nvm3_readCounter(&store, 5, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 42u);
    uint32_t type = 0;
    size_t length = 0;
    ASSERT_EQ(nvm3_getObjectInfo(&store, 5, &type, &length), Nvm3StatusOk);
    EXPECT_EQ(type, Nvm3ObjectTypeCounter);
    uint8_t byte = 0;
    // Kinds are kept apart: data calls refuse a counter and counter calls refuse data.
    EXPECT_EQ(nvm3_readData(&store, 5, &byte, 1), Nvm3StatusObjectIsNotData);
    ASSERT_EQ(nvm3_writeData(&store, 6, &byte, 1), Nvm3StatusOk);
    EXPECT_EQ(nvm3_readCounter(&store, 6, &value), Nvm3StatusObjectIsNotCounter);
    EXPECT_EQ(nvm3_incrementCounter(&store, 6, &value), Nvm3StatusObjectIsNotCounter);
    // Incrementing the top value wraps to 0 rather than failing.
    ASSERT_EQ(nvm3_writeCounter(&store, 7, 0xFFFF'FFFFu), Nvm3StatusOk);
    ASSERT_EQ(nvm3_incrementCounter(&store, 7, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 0u);
    reopen();
    ASSERT_EQ(nvm3_readCounter(&store, 5, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 42u);
}

TEST_F(Nvm3Test, WritingWhatIsStoredWritesNothing) {
    const auto data = bytes_of(7, 64);
    ASSERT_EQ(nvm3_writeData(&store, 1, data.data(), data.size()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_writeCounter(&store, 2, 9), Nvm3StatusOk);
    // Rewriting identical content must program no flash at all, so the chip's program count is
    // compared before and after.
    const uint64_t programs = flash.chip().programs();
    ASSERT_EQ(nvm3_writeData(&store, 1, data.data(), data.size()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_writeCounter(&store, 2, 9), Nvm3StatusOk);
    EXPECT_EQ(flash.chip().programs(), programs);
}

TEST_F(Nvm3Test, EraseAllRemovesEveryObjectForGood) {
    // 40 objects of 100 to 139 bytes under keys 0x87200 to 0x87227, then a data object and a
    // counter.
    for (uint32_t key = 0; key < 40; ++key) {
        const auto data = bytes_of(key, 100 + key);
        ASSERT_EQ(nvm3_writeData(&store, 0x87200 + key, data.data(), data.size()), Nvm3StatusOk);
    }
    const auto bond = bytes_of(99, 116);
    ASSERT_EQ(nvm3_writeData(&store, 0x10001, bond.data(), bond.size()), Nvm3StatusOk);
    ASSERT_EQ(nvm3_writeCounter(&store, 0x87400, 3), Nvm3StatusOk);
    ASSERT_EQ(nvm3_eraseAll(&store), Nvm3StatusOk);
    EXPECT_EQ(statistics().objects, 0u);
    uint32_t type = 0;
    size_t length = 0;
    EXPECT_EQ(nvm3_getObjectInfo(&store, 0x10001, &type, &length), Nvm3StatusKeyNotFound);
    reopen();
    EXPECT_EQ(statistics().objects, 0u);
    // The first and last of the forty, the data key and the counter key.
    for (uint32_t key : {0x10001u, 0x87200u, 0x87227u, 0x87400u}) {
        EXPECT_EQ(nvm3_getObjectInfo(&store, key, &type, &length), Nvm3StatusKeyNotFound) << key;
    }
    // The store still takes writes after erase-all, and they persist.
    ASSERT_EQ(nvm3_writeData(&store, 0x10001, bond.data(), bond.size()), Nvm3StatusOk);
    reopen();
    EXPECT_EQ(read(0x10001), bond);
}

// A zero-initialized handle counts as not opened, whereas a null handle, a null output pointer or
// null data with nonzero length is a parameter error; opening refuses a second argument of 0 and a
// null second pointer.
TEST_F(Nvm3Test, MisuseIsRefusedWithAStatus) {
    Nvm3Handle closed{};
    uint32_t value = 0;
    EXPECT_EQ(nvm3_readCounter(&closed, 1, &value), Nvm3StatusNotOpened);
    EXPECT_EQ(nvm3_readCounter(nullptr, 1, &value), Nvm3StatusParameter);
    EXPECT_EQ(nvm3_readCounter(&store, 1, nullptr), Nvm3StatusParameter);
    EXPECT_EQ(nvm3_writeData(&store, 1, nullptr, 3), Nvm3StatusParameter);
    EXPECT_EQ(flash.open(closed, 0), Nvm3StatusParameter);
    EXPECT_EQ(nvm3_open(&store, nullptr), Nvm3StatusParameter);
}

// Churn against a model: random writes, overwrites, deletes and counters
// over a few dozen keys for many rounds of repacking, with reopens.
TEST_F(Nvm3Test, ALongChurnKeepsEveryObjectAndSpreadsTheErases) {
    // Keys 40 to 47 (one in six) only count; keys 0 to 39 are deleted one time in ten, written
    // with up to 1999 bytes one time in ten, and with up to 199 otherwise. The two maps mirror
    // what the store should hold.
    std::mt19937 random(12345);
    std::map<uint32_t, std::vector<uint8_t>> data;
    std::map<uint32_t, uint32_t> counters;
    for (int step = 0; step < 6000; ++step) {
        const uint32_t key = random() % 48;
        const int action = static_cast<int>(random() % 10);
        if (key >= 40) {
            uint32_t value = 0;
            ASSERT_EQ(nvm3_incrementCounter(&store, key, &value), Nvm3StatusOk);
            // The map entry starts at 0, so the first expected value is 1, matching the store's
            // start for an absent counter.
            EXPECT_EQ(value, ++counters[key]);
        } else if (action == 0) {
            const Nvm3Status status = nvm3_deleteObject(&store, key);
            // erase returns 1 for a present key and 0 otherwise, which picks the expected status.
            EXPECT_EQ(status, data.erase(key) ? Nvm3StatusOk : Nvm3StatusKeyNotFound);
        } else {
            const size_t length = action == 1 ? random() % 2000 : random() % 200;
            auto bytes = bytes_of(static_cast<uint32_t>(step), length);
            ASSERT_EQ(nvm3_writeData(&store, key, bytes.data(), bytes.size()), Nvm3StatusOk) << "step " << step;
            data[key] = std::move(bytes);
        }
        // Reopens after steps 999, 1999 and so on up to 5999, six in all.
        if (step % 1000 == 999) {
            reopen();
        }
    }
    for (uint32_t key = 0; key < 48; ++key) {
        if (key >= 40) {
            uint32_t value = 0;
            ASSERT_EQ(nvm3_readCounter(&store, key, &value),
                      counters.count(key) ? Nvm3StatusOk : Nvm3StatusKeyNotFound);
            // A counter never incremented must be absent, and the check expects value left at its
            // initial 0.
            EXPECT_EQ(value, counters.count(key) ? counters[key] : 0u);
        } else {
            EXPECT_EQ(read(key), data.count(key) ? data[key] : std::vector<uint8_t>{}) << key;
        }
    }
    // Every sector must have been erased more than 20 times, and no two sectors may differ by more
    // than 2.
    const auto erases = flash.chip().sector_erases();
    const auto [low, high] = std::minmax_element(erases.begin(), erases.end());
    EXPECT_GT(*low, 20u);
    EXPECT_LE(*high - *low, 2u) << "erases spread evenly over the pages";
}

TEST_F(Nvm3Test, AFullStoreRefusesWhatDoesNotFitButStillDeletesAndShrinks) {
    const auto block = bytes_of(8, 1000);
    uint32_t stored = 0;
    // Writes 1000-byte objects under keys 0, 1, 2 and on until the first refusal; stored ends as
    // the count that fit.
    while (nvm3_writeData(&store, stored, block.data(), block.size()) == Nvm3StatusOk) {
        ++stored;
    }
    EXPECT_EQ(stored, 19u);  // 19832 bytes of records at 1016 each
    // Twenty refused writes must erase nothing, so retrying on a full store wears no sector.
    const uint64_t erases = flash.chip().erases();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(nvm3_writeData(&store, 1000, block.data(), block.size()), Nvm3StatusStorageFull);
    }
    EXPECT_EQ(flash.chip().erases(), erases) << "a refused write erases nothing";
    // Replacing an object by one of its size fits, again and again.
    for (int round = 0; round < 30; ++round) {
        const auto other = bytes_of(100 + round, 1000);
        // round % stored cycles through keys 0 to stored - 1, each replaced by a new 1000-byte
        // object needing the same room as the old.
        ASSERT_EQ(nvm3_writeData(&store, round % stored, other.data(), other.size()), Nvm3StatusOk) << round;
    }
    // Deleting key 0 frees one object's room, so key 1000 fits and the count is back to 19.
    ASSERT_EQ(nvm3_deleteObject(&store, 0), Nvm3StatusOk);
    ASSERT_EQ(nvm3_writeData(&store, 1000, block.data(), block.size()), Nvm3StatusOk);
    reopen();
    EXPECT_EQ(read(1000), block);
    EXPECT_EQ(statistics().objects, stored);
}

TEST_F(Nvm3Test, MoreObjectsThanTheCacheHoldsAreFoundByScanningTheLog) {
    // Reopens with 16 as open's second argument; 60 objects then set cache_overflow in the
    // statistics.
    ASSERT_EQ(nvm3_close(&store), Nvm3StatusOk);
    ASSERT_EQ(flash.open(store, 16), Nvm3StatusOk);
    for (uint32_t key = 0; key < 60; ++key) {
        const auto data = bytes_of(key, 40 + key);
        ASSERT_EQ(nvm3_writeData(&store, key, data.data(), data.size()), Nvm3StatusOk);
    }
    EXPECT_TRUE(statistics().cache_overflow);
    // Churn the uncached ones through several repacks.
    for (int round = 0; round < 400; ++round) {
        // Keys 20 to 59 get ten writes each; round r writes seed 1000 + r and length 100 + r %
        // 300.
        const uint32_t key = 20 + static_cast<uint32_t>(round % 40);
        const auto data = bytes_of(1000 + round, 100 + round % 300);
        ASSERT_EQ(nvm3_writeData(&store, key, data.data(), data.size()), Nvm3StatusOk) << round;
    }
    EXPECT_GT(statistics().repacks, 3u);
    ASSERT_EQ(nvm3_deleteObject(&store, 59), Nvm3StatusOk);
    ASSERT_EQ(nvm3_close(&store), Nvm3StatusOk);
    ASSERT_EQ(flash.open(store, 16), Nvm3StatusOk);
    for (uint32_t key = 0; key < 59; ++key) {
        // Key k from 20 up was last written in round 360 + (k - 20), the final pass over the 40
        // keys; keys below 20 keep their first bytes. Key 59 was deleted, so the loop stops before
        // it.
        const int last = key >= 20 ? 360 + static_cast<int>(key - 20) : -1;
        const auto expected = last < 0 ? bytes_of(key, 40 + key) : bytes_of(1000 + last, 100 + last % 300);
        EXPECT_EQ(read(key), expected) << key;
    }
    uint32_t type = 0;
    size_t length = 0;
    EXPECT_EQ(nvm3_getObjectInfo(&store, 59, &type, &length), Nvm3StatusKeyNotFound);
}

}  // namespace
