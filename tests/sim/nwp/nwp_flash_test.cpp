// The kit's common-flash calls and device queries against the NWP model
// and the process's flash, in virtual time.
#include "sim/nwp/nwp_flash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/rtos/rtos.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/nwp_device.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/rsi_bt.h"
#include "sim/nwp/sl_device.h"
#include "sim/nwp/sl_flash.h"
#include "sim/nwp/sl_wifi.h"
#include "tests/support/case_name.h"
#include "tests/support/nwp_boot.h"
#include "tests/support/sim_test.h"

using namespace wren::sim::nwp;
using wren::sim::kNanosPerMicro;
using wren::sim::kNanosPerMilli;
using wren::test::now_ns;

namespace {

// Exercises the kit's common-flash write and read commands and the NWP's version and address
// queries inside run_firmware, where time is virtual. Each test boots the NWP with boot_nwp first,
// except the one that checks what happens before start-up. Writes and read_back go through the NWP
// command path, while cells looks at the chip directly, so a test can compare what a command
// reported with what is really stored. Small addresses such as 0x4000 are offsets into
// kNwpKeyArea, while full addresses such as the sector-aligned kNvm are used as they stand.
constexpr uint32_t kNvm = 0x083F'5000;

// Reads the chip's cells directly, with no command and no virtual time spent, and copies the view
// into a vector so it can be compared with EXPECT_EQ.
std::vector<uint8_t> cells(uint32_t address, size_t length) {
    const auto view = flash_chip().view(address, length);
    return {view.begin(), view.end()};
}

// Reads through the kit's read command, as the firmware would. A refused read still returns a
// zero-filled vector of the asked length, so a later comparison fails visibly.
std::vector<uint8_t> read_back(uint32_t address, size_t length) {
    std::vector<uint8_t> out(length);
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, length, out.data()), SL_STATUS_OK);
    return out;
}

class NwpFlashTest : public wren::test::SimTest {};

// No boot_nwp here: both flash calls and the version query must be refused before the kit is
// started.
TEST_F(NwpFlashTest, CallsBeforeTheKitStartsReturnNotInitialized) {
    auto outcome = run_firmware([] {
        uint8_t byte = 0;
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(kNvm, 1, &byte), SL_STATUS_NOT_INITIALIZED);
        EXPECT_EQ(sl_si91x_command_to_write_common_flash(kNvm, &byte, 1, 0), SL_STATUS_NOT_INITIALIZED);
        sl_wifi_firmware_version_t version{};
        EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_NOT_INITIALIZED);
    });
    // EXPECT_FINISHED checks that the firmware body ran to its end inside the simulation.
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpFlashTest, KeyAreaOffsetsAndM4AddressesReachTheirCellsAndProgrammingOnlyClearsBits) {
    auto outcome = run_firmware([] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        const uint8_t header[4] = {0x4C, 0x52, 0x49, 0x4D};
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(0x4000, header, sizeof header, 0), SL_STATUS_OK);
        // The write at offset 0x4000 lands at kNwpKeyArea.address + 0x4000 on the chip, and
        // reading the same offset back returns it.
        EXPECT_EQ(cells(kNwpKeyArea.address + 0x4000, 4), std::vector<uint8_t>(header, header + 4));
        EXPECT_EQ(read_back(0x4000, 4), std::vector<uint8_t>(header, header + 4));

        const uint8_t first[2] = {0xF0, 0x0F};
        const uint8_t second[2] = {0x3C, 0xFF};
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 100, first, 2, 0), SL_STATUS_OK);
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 100, second, 2, 0), SL_STATUS_OK);
        // Programming only clears bits, so the second write is ANDed with the first: 0xF0 & 0x3C =
        // 0x30 and 0x0F & 0xFF = 0x0F.
        EXPECT_EQ(read_back(kNvm + 100, 2), (std::vector<uint8_t>{0x30, 0x0F}));

        // Erase without data: the sector; with data: the sector, then the data.
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm, nullptr, 0, 1), SL_STATUS_OK);
        // The erase of kNvm's sector set the bytes at kNvm + 100 back to 0xFF.
        EXPECT_EQ(read_back(kNvm + 100, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 100, first, 2, 0), SL_STATUS_OK);
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 200, second, 2, 1), SL_STATUS_OK);
        // The erase-with-data write at kNvm + 200 erased the whole sector first, which wiped the
        // bytes just written at kNvm + 100.
        EXPECT_EQ(read_back(kNvm + 100, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
        EXPECT_EQ(read_back(kNvm + 200, 2), (std::vector<uint8_t>{0x3C, 0xFF}));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpFlashTest, RangesOutsideTheTwoAreasAndMalformedCallsAreRefused) {
    struct Case {
        const char* name;
        uint32_t address;
        uint16_t length;
        uint8_t erase;
        sl_status_t expected;
    };
    // The key area ends at offset 0x5000, so 0x4FFC + 4 fits but 0x4FFE + 4 crosses it. The chip
    // ends at 0x0840'0000, so 0x083F'FFFC + 4 fits but 0x083F'FFFE + 4 does not. Erases must start
    // on a sector boundary and must not carry data past that sector's end.
    const Case cases[] = {
        {"the M4 boot record", 0x081F'0000, 4, 0, SL_STATUS_INVALID_PARAMETER},
        {"the NWP identity", kNwpIdentityRegion.address, 4, 0, SL_STATUS_INVALID_PARAMETER},
        {"the NWP firmware", 0x0800'1000, 4, 0, SL_STATUS_INVALID_PARAMETER},
        {"across the key area's end", 0x4FFE, 4, 0, SL_STATUS_INVALID_PARAMETER},
        {"past the chip's end", 0x083F'FFFE, 4, 0, SL_STATUS_INVALID_PARAMETER},
        {"an erase off a sector boundary", kNvm + 16, 0, 1, SL_STATUS_INVALID_PARAMETER},
        {"an erase with data leaving its sector", kNvm + 4094, 4, 1, SL_STATUS_INVALID_PARAMETER},
        {"no data without erase", kNvm, 0, 0, SL_STATUS_INVALID_PARAMETER},
        {"more than a command carries", kNvm, SL_SI91X_COMMON_FLASH_WRITE_MAX + 1, 0, SL_STATUS_INVALID_PARAMETER},
        {"the key area's last bytes", 0x4FFC, 4, 0, SL_STATUS_OK},
        {"the chip's last bytes", 0x083F'FFFC, 4, 0, SL_STATUS_OK},
        {"an erase of the key area's first sector", 0x0000, 0, 1, SL_STATUS_OK},
    };
    auto outcome = run_firmware([&cases] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        // One byte more than a command carries, so the oversized case passes a buffer of real
        // bytes. Being static, it is kept outside the firmware thread's stack.
        static uint8_t data[SL_SI91X_COMMON_FLASH_WRITE_MAX + 1] = {};
        for (const Case& c : cases) {
            // Null data is passed only for a bare erase (erase set, length zero). Every other case
            // passes the buffer, so each refusal comes from the range or length check rather than
            // from a null pointer.
            EXPECT_EQ(sl_si91x_command_to_write_common_flash(c.address, c.erase && c.length == 0 ? nullptr : data,
                                                             c.length, c.erase),
                      c.expected)
                << c.name;
        }
        // Reads are checked the same way: an address outside both areas or a zero length is an
        // invalid parameter, and a null destination is a null pointer. A write with a length but
        // no data is also reported as a null pointer.
        uint8_t byte = 0;
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x081F'0000, 1, &byte), SL_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(kNvm, 0, &byte), SL_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(kNvm, 1, nullptr), SL_STATUS_NULL_POINTER);
        EXPECT_EQ(sl_si91x_command_to_write_common_flash(kNvm, nullptr, 4, 0), SL_STATUS_NULL_POINTER);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpFlashTest, TheCallerWaitsForTheFlashAndTheFlashDoesOneCommandAtATime) {
    auto outcome = run_firmware([] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        uint64_t start = now_ns();
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm, nullptr, 0, 1), SL_STATUS_OK);
        const uint64_t erase = now_ns() - start;
        // A sector erase holds the caller for between 45 and 46 ms of virtual time.
        EXPECT_GE(erase, 45 * kNanosPerMilli);
        EXPECT_LT(erase, 46 * kNanosPerMilli);

        static uint8_t page[256] = {};
        start = now_ns();
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 256, page, sizeof page, 0), SL_STATUS_OK);
        const uint64_t program = now_ns() - start;
        // A 256-byte program takes at least 668 µs and stays under 800 µs.
        EXPECT_GE(program, 668 * kNanosPerMicro);
        EXPECT_LT(program, 800 * kNanosPerMicro);

        // A second thread's erase waits for the first's.
        uint64_t other_done = 0;
        // Runs at priority 16 and erases a different sector from the main thread's, so the two
        // erases conflict only over the flash itself.
        wren::test::spawn("Other", 16, [&other_done] {
            EXPECT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 0x1000, nullptr, 0, 1), SL_STATUS_OK);
            other_done = now_ns();
        });
        start = now_ns();
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm + 0x2000, nullptr, 0, 1), SL_STATUS_OK);
        // Advancing 100 ms lets the other thread's erase finish before other_done is read.
        wren::test::advance_ms(100);
        // At least 90 ms, which is two 45 ms erases run back to back: the other thread's erase
        // finished only after the main thread's erase.
        EXPECT_GE(other_done - start, 90 * kNanosPerMilli);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpFlashTest, APowerCutInTheMiddleOfAWriteLeavesItTornAndTheNwpSilent) {
    auto outcome = run_firmware([] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        // Erasing first leaves every cell at 0xFF, so the zeros written next show exactly how far
        // programming got.
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(kNvm, nullptr, 0, 1), SL_STATUS_OK);
        // Four pages take about 2.7 ms; the power goes after 1.5 ms.
        wren::sim::engine().schedule_in(1500 * kNanosPerMicro, [] { nwp_flash().cut_power_now(/*seed=*/5); });
        static uint8_t zeros[1024] = {};
        // The write never completes, so the caller gets a time-out, and afterwards the chip
        // reports itself unpowered.
        EXPECT_EQ(sl_si91x_command_to_write_common_flash(kNvm, zeros, sizeof zeros, 0), SL_STATUS_TIMEOUT);
        EXPECT_FALSE(flash_chip().powered());
        const auto after = cells(kNvm, 1024);
        // The first two pages were done, the third torn, the fourth untouched.
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 512), std::vector<uint8_t>(512, 0x00));
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + 768, after.end()), std::vector<uint8_t>(256, 0xFF));
        // The torn page is neither fully programmed nor still erased.
        const std::vector<uint8_t> third(after.begin() + 512, after.begin() + 768);
        EXPECT_NE(third, std::vector<uint8_t>(256, 0x00));
        EXPECT_NE(third, std::vector<uint8_t>(256, 0xFF));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpFlashTest, TheNwpReportsItsVersionAndTheIdentityOfTheFlashImage) {
    auto outcome = run_firmware([] {
        sl_wifi_firmware_version_t version{};
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        ASSERT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
        // Each field of the version the NWP reports must match these exact values.
        EXPECT_EQ(version.chip_id, 0x17);
        EXPECT_EQ(version.rom_id, 0x11);
        EXPECT_EQ(version.major, 2);
        EXPECT_EQ(version.minor, 14);
        EXPECT_EQ(version.security_version, 5);
        EXPECT_EQ(version.build_num, 0x0108);

        // Dereferences the image's identity without checking, so this test needs a flash image
        // that holds one.
        const DeviceIdentity identity = *read_identity(flash_memory());
        sl_mac_address_t mac{};
        ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
        EXPECT_EQ(std::memcmp(mac.octet, identity.wifi_mac.data(), 6), 0);
        uint8_t ble[6] = {};
        ASSERT_EQ(rsi_bt_get_local_device_address(ble), 0);
        EXPECT_EQ(std::memcmp(ble, identity.ble_address.data(), 6), 0);
        // In the six-byte array, byte 5 carries the address's two most significant bits, and both
        // must be set.
        EXPECT_EQ(ble[5] & 0xC0, 0xC0);  // a static random address
        // The BLE call returns int32_t, so the null-pointer status is cast to compare.
        EXPECT_EQ(rsi_bt_get_local_device_address(nullptr), static_cast<int32_t>(SL_STATUS_NULL_POINTER));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpFlashTest, OverriddenAddressesReplaceTheImagesForTheRun) {
    const MacAddress6 wifi{0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    const MacAddress6 ble{0x06, 0x05, 0x04, 0x03, 0x02, 0xC1};
    // Set before run_firmware, and so before the NWP boots: for this run, both queries report
    // these addresses instead of the image's.
    set_identity_override(wifi, ble);
    auto outcome = run_firmware([&wifi, &ble] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        sl_mac_address_t mac{};
        ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
        EXPECT_EQ(std::memcmp(mac.octet, wifi.data(), 6), 0);
        uint8_t address[6] = {};
        ASSERT_EQ(rsi_bt_get_local_device_address(address), 0);
        EXPECT_EQ(std::memcmp(address, ble.data(), 6), 0);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_NE(read_identity(flash_memory())->wifi_mac, wifi);  // the image keeps its own
}

}  // namespace
