// Device information: the walk over the build, the NWP's answers and the
// boot record, on the booted kernel layer with the NWP model, in virtual
// time.
#include "targets/wren/kesu_hal/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/formatters/sl_rps/sl_rps.h"
#include "lib/kesu/core/record.h"
#include "lib/version/version.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"
#include "tests/support/nwp_boot.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using wren::test::KesuTest;

namespace {

struct Property {
    std::string key;
    std::string value;
    bool last;
};

// Globals, because the run_kernel bodies that call walk() capture nothing.
std::vector<Property> g_walk;
int g_wifi = 0;

// Callback for kesu_hal_info_get. The context is the vector passed to walk(), and each property is
// appended in the order the walk delivers it.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Property>*>(context)->push_back({key, value, last});
}

void walk() {
    g_walk.clear();
    // With '_' passed, keys arrive in the underscore-joined form listed in kKeys.
    kesu_hal_info_get(&collect, '_', &g_walk);
}

// Returns the first matching key's value. "<missing>" cannot be mistaken for any expected value,
// so an absent key shows up plainly in a failure.
std::string value_of(const std::string& key) {
    for (const Property& p : g_walk) {
        if (p.key == key) {
            return p.value;
        }
    }
    return "<missing>";
}

// The exact order the walk must produce: build fields first, then the NWP's three answers, then
// the boot record bits.
const char* const kKeys[] = {
    "sl_firmware_commit",
    "sl_firmware_commit_dirty",
    "sl_firmware_branch",
    "sl_firmware_version",
    "sl_firmware_builddate",
    "sl_firmware_target",
    "sl_firmware_api_major",
    "sl_firmware_api_minor",
    "sl_firmware_origin_fork",
    "sl_firmware_origin_git",
    "sl_wifi_mac",
    "sl_ble_mac",
    "sl_nwp_firmware",
    "sl_nwp_antirollback",
    "sl_nwp_signature",
    "sl_nwp_encrypt",
    "sl_nwp_secureboot",
    "sl_m4_antirollback",
    "sl_m4_signature",
    "sl_m4_encrypt",
    "sl_m4_secureboot",
    "sl_m4_encryptionmode",
    "sl_m4_accessfromtass",
    "sl_m4_debug",
    "sl_nwp_debug",
    "sl_mbr_variant",
};

class DeviceInfoTest : public KesuTest {
protected:
    static std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const Property& p : g_walk) {
            out.push_back(p.key);
        }
        return out;
    }
};

TEST_F(DeviceInfoTest, TheWalkGivesTheBuildTheNwpsAnswersAndTheBootRecordInOrder) {
    auto outcome = run_kernel([] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        // Every walk test publishes the "wifi" record before walking.
        kesu_record_create("wifi", &g_wifi);
        walk();
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_walk.size(), 26u);
    EXPECT_THAT(keys(), ElementsAreArray(kKeys));
    for (size_t i = 0; i < g_walk.size(); ++i) {
        // Only the final property, index 25, may carry the last flag.
        EXPECT_EQ(g_walk[i].last, i == 25) << g_walk[i].key;
    }
    const Version* version = version_get();
    EXPECT_EQ(value_of("sl_firmware_commit"), version->git_hash);
    EXPECT_EQ(value_of("sl_firmware_commit_dirty"), version->build_is_dirty ? "true" : "false");
    EXPECT_EQ(value_of("sl_firmware_target"), std::to_string(version->target));
    // Matches kesu_hal_info_get_api_version, which also reports major 0 in
    // EncryptionModesHaveTheirNames.
    EXPECT_EQ(value_of("sl_firmware_api_major"), "0");
    EXPECT_EQ(value_of("sl_firmware_origin_git"), version->git_origin);

    const auto identity = wren::sim::nwp::device_identity();
    const auto& w = identity.wifi_mac;
    const auto& b = identity.ble_address;
    // 6 bytes as two hex digits each plus 5 colons make 17 characters, plus the terminating NUL,
    // so 18.
    char wifi[18];
    char ble[18];
    std::snprintf(wifi, sizeof wifi, "%02x:%02x:%02x:%02x:%02x:%02x", w[0], w[1], w[2], w[3], w[4], w[5]);
    // The BLE address is printed from its last stored byte to its first, the reverse of the Wi-Fi
    // MAC.
    std::snprintf(ble, sizeof ble, "%02x:%02x:%02x:%02x:%02x:%02x", b[5], b[4], b[3], b[2], b[1], b[0]);
    EXPECT_EQ(value_of("sl_wifi_mac"), wifi);
    EXPECT_EQ(value_of("sl_ble_mac"), ble);
    // Chip 0x17, ROM 0x11, 2.14, security 5, patch 0, customer 0, build
    // 0x0108 cut to 8 bits.
    EXPECT_EQ(value_of("sl_nwp_firmware"), "1711.2.14.5.0.0.8");

    // The factory boot record's bits.
    const std::pair<const char*, const char*> expected[] = {
        {"sl_nwp_antirollback", "true"},   {"sl_nwp_signature", "true"},    {"sl_nwp_encrypt", "ctr"},
        {"sl_nwp_secureboot", "true"},     {"sl_m4_antirollback", "false"}, {"sl_m4_signature", "true"},
        {"sl_m4_encrypt", "true"},         {"sl_m4_secureboot", "true"},    {"sl_m4_encryptionmode", "xts"},
        {"sl_m4_accessfromtass", "false"}, {"sl_m4_debug", "false"},        {"sl_nwp_debug", "false"},
        {"sl_mbr_variant", "01"},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(value_of(key), value) << key;
    }
}

TEST_F(DeviceInfoTest, WithTheNwpSilentTheWalkStillGivesAll26WithUnknownForItsThree) {
    auto outcome = run_kernel([] {
        // No boot_nwp() call here, so the three NWP keys fall back to "unknown" while the build
        // and boot record keys are still present.
        kesu_record_create("wifi", &g_wifi);  // published, but the NWP never started
        walk();
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(g_walk.size(), 26u);
    EXPECT_THAT(keys(), ElementsAreArray(kKeys));
    EXPECT_EQ(value_of("sl_wifi_mac"), "unknown");
    EXPECT_EQ(value_of("sl_ble_mac"), "unknown");
    EXPECT_EQ(value_of("sl_nwp_firmware"), "unknown");
    EXPECT_TRUE(g_walk.back().last);
    const std::string& log = log_text();
    // The same text tagged("E", "KesuHalInfo", "Failed to get NWP info") would build, spelled out
    // with its reset sequence.
    const std::string line = "[E][KesuHalInfo] \x1b[0mFailed to get NWP info";
    EXPECT_NE(log.find(line), std::string::npos);
    // The NWP failure is logged once, although three keys come back unknown.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
}

TEST_F(DeviceInfoTest, TheBleAddressPrintsLastByteFirstAndTheWifiMacInStoredOrder) {
    // Both addresses get the same bytes, so only the print order can tell them apart.
    wren::sim::nwp::set_identity_override(wren::sim::nwp::MacAddress6{1, 2, 3, 4, 5, 6},
                                          wren::sim::nwp::MacAddress6{1, 2, 3, 4, 5, 6});
    auto outcome = run_kernel([] {
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        kesu_record_create("wifi", &g_wifi);
        walk();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(value_of("sl_ble_mac"), "06:05:04:03:02:01");
    EXPECT_EQ(value_of("sl_wifi_mac"), "01:02:03:04:05:06");
}

// The boot record's bits, one case each.
struct MbrCase {
    const char* name;
    uint16_t offset;
    uint8_t value;
    const char* key;
    const char* expected;
};

void PrintTo(const MbrCase& c, std::ostream* out) {
    *out << c.name;
}

// Each case overwrites one byte at an offset into the M4 boot record area with a value that
// differs from the factory record, and expects the key's result to change. For example, offset 343
// set to 0x04 turns sl_nwp_encrypt from the factory "ctr" into "xts". 0xCF | 0x30 is 0xFF. The
// variant prints as two lowercase hex digits: 0xA7 gives "a7", as the factory 0x01 gives "01".
const MbrCase kMbrCases[] = {
    {"NwpAntiRollbackOff", 337, 0x40, "sl_nwp_antirollback", "false"},
    {"NwpSecureBootOff", 337, 0x80, "sl_nwp_secureboot", "false"},
    {"NwpSignatureOff", 338, 0x06, "sl_nwp_signature", "false"},
    {"M4AntiRollbackOn", 338, 0x02, "sl_m4_antirollback", "true"},
    {"M4SignatureOff", 338, 0x01, "sl_m4_signature", "false"},
    {"NwpEncryptionNone", 343, 0xF9, "sl_nwp_encrypt", "none"},
    {"NwpEncryptionXts", 343, 0x04, "sl_nwp_encrypt", "xts"},
    {"NwpEncryptionUnknown", 343, 0x06, "sl_nwp_encrypt", "unknown"},
    {"M4EncryptOff", 345, 0x10, "sl_m4_encrypt", "false"},
    {"M4SecureBootOff", 345, 0x20, "sl_m4_secureboot", "false"},
    {"M4EncryptionCtr", 357, 0x10, "sl_m4_encryptionmode", "ctr"},
    {"M4EncryptionUnknown", 357, 0xCF | 0x30, "sl_m4_encryptionmode", "unknown"},
    {"AccessFromTassWhenClear", 354, 0x04, "sl_m4_accessfromtass", "true"},
    {"M4DebugWhenClear", 354, 0x10, "sl_m4_debug", "true"},
    {"NwpDebugWhenClear", 351, 0xEF, "sl_nwp_debug", "true"},
    {"Variant", 404, 0xA7, "sl_mbr_variant", "a7"},
};

class DeviceInfoMbrTest : public DeviceInfoTest, public ::testing::WithParamInterface<MbrCase> {};

TEST_P(DeviceInfoMbrTest, ReadsItsBitFromTheBootRecordInPlace) {
    const MbrCase& c = GetParam();
    // The area's address minus the flash base gives the area's index into the flash memory array,
    // and the case offset is added to that. The byte is patched before run_kernel, so the walk
    // sees it.
    wren::sim::nwp::flash_memory()[wren::sim::nwp::kM4BootRecordArea.address - wren::sim::nwp::kFlashBase + c.offset] =
        c.value;
    auto outcome = run_kernel([] {
        kesu_record_create("wifi", &g_wifi);
        walk();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(value_of(c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceInfoMbrTest, ::testing::ValuesIn(kMbrCases), wren::test::CaseName());

TEST_F(DeviceInfoTest, NwpVersionsFormatChipAndRomInHexThenTheRestInDecimal) {
    std::string text;
    auto outcome = run_kernel([&text] {
        KesuString* s = kesu_string_alloc();
        // The fields map to major 1, minor 2, patch 3, build 255, security 4, ROM 0xB, chip 0xA0
        // and customer 7. Chip and ROM are joined in unpadded hex ("a0" + "b"), and the rest
        // follow in decimal.
        const SlRpsNwpVersion version{1, 2, 3, 255, 4, 0xB, 0xA0, 7};
        sl_rps_format_nwp_version(s, &version);
        text = kesu_string_get_cstr(s);
        kesu_string_free(s);
    });
    EXPECT_FINISHED(outcome);
    // chip a0, rom b, major 1, minor 2, security 4, patch 3, customer 7, build 255
    EXPECT_EQ(text, "a0b.1.2.4.3.7.255");
}

TEST_F(DeviceInfoTest, EncryptionModesHaveTheirNames) {
    EXPECT_STREQ(kesu_hal_info_get_encryption_mode(0), "none");
    EXPECT_STREQ(kesu_hal_info_get_encryption_mode(1), "ctr");
    EXPECT_STREQ(kesu_hal_info_get_encryption_mode(2), "xts");
    // Any mode past 2 gives "unknown".
    EXPECT_STREQ(kesu_hal_info_get_encryption_mode(3), "unknown");
    // Starting at 9 shows that the call really writes both outputs.
    uint8_t major = 9;
    uint8_t minor = 9;
    kesu_hal_info_get_api_version(&major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
}

}  // namespace
