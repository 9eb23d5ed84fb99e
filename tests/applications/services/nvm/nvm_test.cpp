// The NVM service on the booted kernel layer with the NWP and its flash, in
// virtual time: start-up, the operations and their edge cases, the lock.
#include "applications/services/nvm/nvm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/kesu/core/record.h"
#include "lib/kesu/core/thread.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "tests/support/kesu_test.h"
#include "tests/support/nwp_boot.h"

using ::testing::HasSubstr;
using wren::test::advance_ms;
using wren::test::KesuTest;

namespace {

// The object behind the record "wifi". No code here reads or writes it; only its address is
// published.
int g_wifi = 0;

// What the Wi-Fi service does before the NVM service may go on: the NWP
// runs and the record "wifi" exists.
void start_nwp_and_publish_wifi() {
    // ASSERT_EQ returns from this helper only, not from the test body. After a failed boot the
    // record stays unpublished and the caller runs on.
    ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
    kesu_record_create("wifi", &g_wifi);
}

Nvm* start_nvm() {
    start_nwp_and_publish_wifi();
    // Both preconditions already hold here, so the start-up can complete on this thread and
    // publish "nvm" before the open below.
    nvm_on_system_start();
    return static_cast<Nvm*>(kesu_record_open("nvm"));
}

// Bytes step by 7 from the seed, wrapping at 256. Seed 1 gives 1, 8, 15 and seed 2 gives 2, 9, 16,
// so two seeds differ at every index.
std::vector<uint8_t> pattern(uint8_t seed, size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

class NvmServiceTest : public KesuTest {};

TEST_F(NvmServiceTest, StartUpWaitsForTheNwpThenPublishesTheRecordAndSaysSo) {
    auto outcome = run_kernel([] {
        bool started = false;
        // The start-up runs on its own thread because it blocks until the NWP runs. That leaves
        // the test thread free to move virtual time and boot the NWP.
        KesuThread* hook = kesu_thread_alloc_ex(
            "NvmStart", 2048,
            [](void* context) -> int32_t {
                nvm_on_system_start();
                *static_cast<bool*>(context) = true;
                return 0;
            },
            &started);
        kesu_thread_start(hook);
        advance_ms(500);
        EXPECT_FALSE(started) << "opened the store before the NWP ran";
        start_nwp_and_publish_wifi();
        advance_ms(100);
        EXPECT_TRUE(started);
        // The thread is joined before it is freed, so its context pointer to the local flag stays
        // valid for the thread's whole life.
        kesu_thread_join(hook);
        kesu_thread_free(hook);
        EXPECT_NE(kesu_record_open("nvm"), nullptr);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[I][Nvm] \x1b[0mInit OK"));
}

TEST_F(NvmServiceTest, ObjectsExistWithTheirLengthAreReplacedAndDeleted) {
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        size_t length = 99;
        EXPECT_FALSE(nvm_exists(nvm, 0x10005, &length));
        // A null length pointer is accepted when only the yes or no is wanted.
        EXPECT_FALSE(nvm_exists(nvm, 0x10005, nullptr));
        const auto first = pattern(1, 40);
        const auto second = pattern(2, 12);
        ASSERT_TRUE(nvm_write(nvm, 0x10005, first.data(), first.size()));
        ASSERT_TRUE(nvm_exists(nvm, 0x10005, &length));
        EXPECT_EQ(length, 40u);
        EXPECT_TRUE(nvm_exists(nvm, 0x10005, nullptr));
        // The second write replaces the 40-byte object with 12 bytes, and the length reported
        // below follows the latest write.
        ASSERT_TRUE(nvm_write(nvm, 0x10005, second.data(), second.size()));
        std::vector<uint8_t> out(12);
        ASSERT_TRUE(nvm_read(nvm, 0x10005, out.data(), out.size()));
        EXPECT_EQ(out, second);
        ASSERT_TRUE(nvm_exists(nvm, 0x10005, &length));
        EXPECT_EQ(length, 12u);
        ASSERT_TRUE(nvm_delete(nvm, 0x10005));
        EXPECT_FALSE(nvm_exists(nvm, 0x10005, &length));
        EXPECT_FALSE(nvm_read(nvm, 0x10005, out.data(), out.size()));
        // Deleting a key that is gone reports false, as reading it does.
        EXPECT_FALSE(nvm_delete(nvm, 0x10005));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NvmServiceTest, TheBondReadsBackWholeAndPartsOfObjectsToo) {
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        const auto bond = pattern(3, 116);
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond.data(), bond.size()));
        std::vector<uint8_t> out(116, 0);
        ASSERT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, out.data(), 116));
        EXPECT_EQ(out, bond);
        std::vector<uint8_t> part(16, 0);
        // Offset 100 plus 16 bytes ends at 116, the object's exact end, so this read succeeds. The
        // next one, at offset 101, would need byte 116 and fails.
        ASSERT_TRUE(nvm_read_partial(nvm, NvmKeyBlePairingData, part.data(), 100, 16));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), bond.begin() + 100));
        EXPECT_FALSE(nvm_read_partial(nvm, NvmKeyBlePairingData, part.data(), 101, 16));
        // The bytes are in the NVM area of the flash.
        const auto area =
            wren::sim::nwp::flash_chip().view(wren::sim::nwp::kNvmArea.address, wren::sim::nwp::kNvmArea.size);
        // The bond must appear as one unbroken run of its 116 bytes inside the NVM area, so the
        // bytes were written there unchanged.
        EXPECT_NE(std::search(area.begin(), area.end(), bond.begin(), bond.end()), area.end());
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NvmServiceTest, CountersAreSetRaisedAndRead) {
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        uint32_t value = 0;
        EXPECT_FALSE(nvm_read_counter(nvm, 0x87400, &value));
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87400, 5));
        // The counter starts at 5, is raised once with no output pointer, then once more with one,
        // and the value handed back is 7.
        ASSERT_TRUE(nvm_increment_counter(nvm, 0x87400, nullptr));
        ASSERT_TRUE(nvm_increment_counter(nvm, 0x87400, &value));
        EXPECT_EQ(value, 7u);
        ASSERT_TRUE(nvm_read_counter(nvm, 0x87400, &value));
        EXPECT_EQ(value, 7u);
        size_t length = 0;
        ASSERT_TRUE(nvm_exists(nvm, 0x87400, &length));
        // A counter is stored as four bytes, the size of its uint32_t value.
        EXPECT_EQ(length, 4u);
        uint8_t byte = 0;
        EXPECT_FALSE(nvm_read(nvm, 0x87400, &byte, 1)) << "a counter is no data";
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NvmServiceTest, EraseAllRemovesEveryObjectTheBondAndMattersDataIncluded) {
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        const auto bond = pattern(4, 116);
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond.data(), bond.size()));
        // Sixteen keys, 0x87200 to 0x8720F, each get a 30-byte pattern seeded by the key's low
        // byte.
        for (uint32_t key = 0x87200; key < 0x87210; ++key) {
            const auto data = pattern(static_cast<uint8_t>(key), 30);
            ASSERT_TRUE(nvm_write(nvm, key, data.data(), data.size()));
        }
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87400, 1));
        ASSERT_TRUE(nvm_write(nvm, 0x1234, bond.data(), 8));
        ASSERT_TRUE(nvm_erase_all(nvm));
        // Each listed key must be gone. std::hex makes a failing key print in hex.
        for (uint32_t key : {0x1234u, 0x10001u, 0x87200u, 0x8720Fu, 0x87400u}) {
            EXPECT_FALSE(nvm_exists(nvm, key, nullptr)) << std::hex << key;
        }
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond.data(), bond.size()));
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NvmServiceTest, ThreadsThatWriteAtOnceAreServedOneStoreCallAtATime) {
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        struct Writer {
            Nvm* nvm;
            uint32_t key;
            int done;
        };
        // The base keys are 0x100 apart, so one writer's eight keys never meet another writer's.
        Writer writers[3] = {{nvm, 0x20000, 0}, {nvm, 0x20100, 0}, {nvm, 0x20200, 0}};
        // Flash programs and virtual time are measured from here, so the start-up's own flash work
        // is not counted.
        const uint64_t programs = wren::sim::nwp::flash_chip().programs();
        const uint64_t start = wren::test::now_ns();
        KesuThread* threads[3];
        for (int i = 0; i < 3; ++i) {
            threads[i] = kesu_thread_alloc_ex(
                "Writer", 2048,
                [](void* context) -> int32_t {
                    auto& w = *static_cast<Writer*>(context);
                    for (uint32_t n = 0; n < 40; ++n) {
                        const auto data = pattern(static_cast<uint8_t>(w.key + n), 200);
                        // n % 8 binds before the addition, so each writer cycles through its eight
                        // keys five times, 40 writes in all.
                        if (nvm_write(w.nvm, w.key + n % 8, data.data(), data.size())) {
                            ++w.done;
                        }
                    }
                    return 0;
                },
                &writers[i]);
            kesu_thread_start(threads[i]);
        }
        for (auto* thread : threads) {
            kesu_thread_join(thread);
            kesu_thread_free(thread);
        }
        // Each write is a record's header and data, at least two programs,
        // and the flash took its time for each.
        EXPECT_GE(wren::sim::nwp::flash_chip().programs() - programs, 240u);
        // Three writers by 40 writes is 120 writes. Times two programs times 30 000 ns, that gives
        // a floor of 7 200 000 ns.
        EXPECT_GE(wren::test::now_ns() - start, 120u * 2 * 30'000);
        for (const Writer& w : writers) {
            EXPECT_EQ(w.done, 40);
            // n from 32 to 39 is the last pass, one n per key, so each key must hold the pattern
            // of its final write.
            for (uint32_t n = 32; n < 40; ++n) {
                std::vector<uint8_t> out(200);
                ASSERT_TRUE(nvm_read(nvm, w.key + n % 8, out.data(), out.size()));
                EXPECT_EQ(out, pattern(static_cast<uint8_t>(w.key + n), 200));
            }
        }
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NvmServiceTest, ADamagedAreaIsRepairedAtStartAndTheStoreWorks) {
    // Every sector of the NVM area holds rubbish, as after a bad flash.
    auto cells = wren::sim::nwp::flash_memory().subspan(wren::sim::nwp::kNvmArea.address - wren::sim::nwp::kFlashBase,
                                                        wren::sim::nwp::kNvmArea.size);
    for (size_t i = 0; i < cells.size(); ++i) {
        // Through i >> 8 each 256-byte block is shifted by one more, so no block repeats the one
        // before it.
        cells[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    }
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        const auto bond = pattern(5, 116);
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond.data(), bond.size()));
        std::vector<uint8_t> out(116);
        ASSERT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, out.data(), out.size()));
        EXPECT_EQ(out, bond);
    });
    EXPECT_FINISHED(outcome);
    // "Init OK" shows the start-up got past the damaged area instead of halting.
    EXPECT_THAT(log_text(), HasSubstr("Init OK"));
}

TEST_F(NvmServiceTest, AStoreThatCannotBeOpenedStopsTheSystem) {
    auto outcome = run_kernel([] {
        // "wifi" published, but the NWP never started: its flash is out of reach.
        kesu_record_create("wifi", &g_wifi);
        // Without the NWP the store cannot be opened, and the start-up ends in a failed kesu_check
        // that halts the run.
        nvm_on_system_start();
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

TEST_F(NvmServiceTest, AnOperationWithoutTheServiceOrABufferIsAMisuse) {
    auto outcome = run_kernel([] {
        Nvm* nvm = start_nvm();
        EXPECT_TRUE(nvm != nullptr);
        // A null buffer with a length of 4 is a failed kesu_check, not a false return, so the run
        // halts here.
        nvm_read(nvm, 1, nullptr, 4);
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

}  // namespace
