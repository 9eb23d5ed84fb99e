// The flash's contents over the process's life: the factory image, the
// identity record, and the image file behind --flash.
#include "sim/nwp/flash_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace wren::sim::nwp;

namespace {

// Makes a full-size buffer and lets format_factory_image write the factory contents for the given
// identity.
std::vector<uint8_t> factory(const DeviceIdentity& identity) {
    std::vector<uint8_t> image(kFlashSize);
    format_factory_image(image, identity);
    return image;
}

class ImageDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place and creates the directory, so pattern then holds the
        // new directory's path.
        char pattern[] = "/tmp/wren-flash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // Removes the directory together with any image a test left in it.
        std::filesystem::remove_all(directory_);
    }
    std::string path(const char* name) const {
        return directory_ + "/" + name;
    }
    static void write_file(const std::string& file, const std::vector<uint8_t>& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string directory_;
};

TEST(FlashImageTest, AFactoryImageIsErasedButForTheBootRecordAndTheIdentity) {
    const DeviceIdentity identity = identity_from_seed(42);
    const auto image = factory(identity);
    const uint32_t boot = kM4BootRecordArea.address - kFlashBase;
    // Counts every byte that is not 0xFF outside three areas: the boot record, the identity record
    // and the 48-byte device key record. The expected total of zero means the factory image
    // programs nothing else.
    size_t programmed = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        const bool in_boot_record = i >= boot && i < boot + kM4BootRecordSize;
        const bool in_identity = i >= kNwpIdentityRegion.address - kFlashBase &&
                                 i < kNwpIdentityRegion.address - kFlashBase + sizeof(IdentityRecord);
        // The crypto engine's device key record (48 bytes).
        const bool in_device_key =
            i >= kNwpDeviceKeyRegion.address - kFlashBase && i < kNwpDeviceKeyRegion.address - kFlashBase + 48;
        if (!in_boot_record && !in_identity && !in_device_key && image[i] != 0xFF) {
            ++programmed;
        }
    }
    EXPECT_EQ(programmed, 0u);
    // The documented security bytes, and zeros elsewhere in the record.
    EXPECT_EQ(image[boot + 337], 0xC0);
    EXPECT_EQ(image[boot + 338], 0x05);
    EXPECT_EQ(image[boot + 343], 0x02);
    EXPECT_EQ(image[boot + 345], 0x30);
    EXPECT_EQ(image[boot + 351], 0x10);
    EXPECT_EQ(image[boot + 354], 0x14);
    EXPECT_EQ(image[boot + 357], 0x20);
    EXPECT_EQ(image[boot + 404], 0x01);
    // Byte 0 of the boot record must be zero, and the byte just past the record must still be
    // erased.
    EXPECT_EQ(image[boot + 0], 0x00);
    EXPECT_EQ(image[boot + kM4BootRecordSize], 0xFF);

    // read_identity parses the stored record, and each of its three fields must equal the identity
    // it was formatted from.
    const auto stored = read_identity(image);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->wifi_mac, identity.wifi_mac);
    EXPECT_EQ(stored->ble_address, identity.ble_address);
    EXPECT_EQ(stored->secret, identity.secret);
}

// Each seed gives its own identity; random_identity is held to the same address rules as the
// seeded ones.
TEST(FlashImageTest, IdentitiesDifferBetweenSeedsAndHaveTheirAddressKinds) {
    const DeviceIdentity a = identity_from_seed(1);
    const DeviceIdentity b = identity_from_seed(2);
    EXPECT_NE(a.wifi_mac, b.wifi_mac);
    EXPECT_NE(a.ble_address, b.ble_address);
    EXPECT_NE(a.secret, b.secret);
    for (const DeviceIdentity& identity : {a, b, random_identity()}) {
        EXPECT_EQ(identity.wifi_mac[0], 0x02);  // locally administered, unicast
        // The two top bits of byte 5 of the BLE address must both be set.
        EXPECT_EQ(identity.ble_address[5] & 0xC0, 0xC0);
    }
}

TEST(FlashImageTest, ADamagedIdentityRecordIsNotBelieved) {
    auto image = factory(identity_from_seed(9));
    // Flipping a single bit 10 bytes into the record is enough for read_identity to return no
    // value.
    image[kNwpIdentityRegion.address - kFlashBase + 10] ^= 0x01;
    EXPECT_FALSE(read_identity(image).has_value());
}

TEST(FlashImageTest, TheProcessFlashIsMappedAtItsBusAddressBeforeMain) {
    const auto* boot_record = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(kM4BootRecordArea.address));
    EXPECT_EQ(flash_memory().data(), reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kFlashBase)));
    EXPECT_EQ(boot_record[337], 0xC0);
    EXPECT_EQ(device_identity().wifi_mac, identity_from_seed(kDefaultIdentitySeed).wifi_mac);
    flash_use_memory(77);
    EXPECT_EQ(device_identity().wifi_mac, identity_from_seed(77).wifi_mac);
}

// A file that does not exist is created at full flash size, reported through created, and filled
// with a factory image whose identity is not the default seed's.
TEST_F(ImageDirectory, AMissingFileBecomesAFactoryImageWithARandomIdentityThatWritesGoTo) {
    const std::string file = path("flash.bin");
    bool created = false;
    std::string error;
    ASSERT_TRUE(flash_use_file(file, error, &created)) << error;
    EXPECT_TRUE(created);
    EXPECT_EQ(std::filesystem::file_size(file), kFlashSize);
    const auto identity = read_identity(flash_memory());
    ASSERT_TRUE(identity.has_value());
    EXPECT_NE(identity->wifi_mac, identity_from_seed(kDefaultIdentitySeed).wifi_mac);

    // The cells are the file's.
    flash_memory()[kNvmArea.address - kFlashBase] = 0x12;
    // A byte written at the NVM area's offset through flash_memory is read back from the file at
    // the same offset, with no save call in between.
    std::ifstream in(file, std::ios::binary);
    in.seekg(kNvmArea.address - kFlashBase);
    EXPECT_EQ(in.get(), 0x12);

    // Another process cannot take the same image.
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST_F(ImageDirectory, AnExistingImageIsUsedAsItStands) {
    const std::string file = path("device.bin");
    write_file(file, factory(identity_from_seed(1234)));
    // created starts true so the check below shows flash_use_file setting it to false for an
    // existing image.
    bool created = true;
    std::string error;
    ASSERT_TRUE(flash_use_file(file, error, &created)) << error;
    EXPECT_FALSE(created);
    EXPECT_EQ(device_identity().wifi_mac, identity_from_seed(1234).wifi_mac);
}

// Three refusals follow: a file of the wrong size, a directory, and a path whose parent
// directories do not exist.
TEST_F(ImageDirectory, FilesThatAreNoImageOfThisChipAreRefused) {
    const std::string small = path("small.bin");
    write_file(small, std::vector<uint8_t>(1000, 0xFF));
    std::string error;
    EXPECT_FALSE(flash_use_file(small, error));
    // The message gives both the file's size and the expected 4194304 bytes (4 MiB), the same size
    // a created image has.
    EXPECT_NE(error.find("not a flash image of this chip (1000 bytes, expected 4194304)"), std::string::npos) << error;
    EXPECT_FALSE(flash_use_file(directory_, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(flash_use_file(path("no/such/dir/flash.bin"), error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
