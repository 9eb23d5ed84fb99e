// The key backup server in the booted image with the NWP running, as the
// host sees it over the CryptoBackup channel, in virtual time.
#include "applications/system/crypto_backup/crypto_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/link/crypto_backup_message.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "targets/wren/kesu_hal/crypto_storage.h"
#include "tests/support/host_peer.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/kesu_test.h"

namespace {

using ::testing::HasSubstr;
using wren::host::ChannelId;
using wren::host::CryptoBackupCmd;
using wren::host::CryptoBackupEvent;
using wren::sim::nwp::flash_chip;
using wren::sim::nwp::kNwpKeyArea;
using Bytes = std::vector<uint8_t>;

// Turns a command enumerator into the 32-bit value that send() takes and that decoded events carry
// in cmd, so answers can be compared with EXPECT_EQ directly.
constexpr auto cmd(CryptoBackupCmd value) {
    return static_cast<uint32_t>(value);
}

Bytes key_area() {
    // 0x5000 bytes is 20480, which is exactly the 40 blocks of 512 that read_area joins, so the
    // two can be compared byte for byte.
    const auto view = flash_chip().view(kNwpKeyArea.address, 0x5000);
    return {view.begin(), view.end()};
}

// One key for store_keys to write and for read_status to look up again by partition, type and id.
struct Stored {
    KesuHalCryptoPartition partition;
    uint32_t type;
    uint32_t id;
    uint32_t flags;
    size_t size;
};

// Six keys over both partitions, with data from 16 to 996 bytes and two with the wrap flag, so a
// backup covers more than one block and both partitions.
const Stored kKeys[] = {
    {KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPriv256, 0x11, KesuHalCryptoKeyFlagWrap, 32},
    {KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPub256, 0x11, 0, 65},
    {KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeCrtDerEcdsa256, 0x11, 0, 600},
    {KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeMatterSetup, 1, 0, 996},
    {KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeHmacSha256, 5, KesuHalCryptoKeyFlagWrap, 32},
    {KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeAes128, 6, 0, 16},
};

// Writes every key in kKeys through the storage API, so the bytes reach the NWP's flash the way
// the firmware lays them out.
void store_keys() {
    for (const Stored& s : kKeys) {
        KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(s.partition);
        key->header.type = s.type;
        key->header.id = s.id;
        key->header.flags = s.flags;
        key->header.size = static_cast<uint16_t>(s.size);
        for (size_t i = 0; i < s.size; ++i) {
            // The data is id * 7 + i truncated to a byte: for id 0x11 it runs 119, 120, 121 and
            // wraps after 255 in the 600- and 996-byte keys.
            key->data[i] = static_cast<uint8_t>(s.id * 7 + i);
        }
        // A key that cannot be written fails the test here rather than later as a missing key.
        ASSERT_EQ(kesu_hal_crypto_storage_write(key), KesuHalCryptoStatusOk);
        kesu_hal_crypto_storage_free(key);
    }
}

// Only the status matters: NotFound after a wipe, Ok after a restore, where it also shows the
// stored CRC matched; the key data is dropped.
KesuHalCryptoStatus read_status(const Stored& s) {
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(s.partition);
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_read(key, s.type, s.id);
    kesu_hal_crypto_storage_free(key);
    return status;
}

class CryptoBackupTest : public wren::test::KesuTest {
protected:
    // The host peer is created and started before the image boots, and the CryptoBackup channel is
    // opened only after boot; the test waits up to 3 s for the device side to be ready.
    void boot() {
        peer.emplace();
        peer->start();
        ASSERT_TRUE(wren::test::boot_image_with_nwp());
        peer->open_channel(ChannelId::CryptoBackup);
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::CryptoBackup, 3000));
    }
    void send(uint32_t command, uint32_t address = 0, Bytes data = {}) {
        // The encoded message is dereferenced, so the command, address and data given must be
        // encodable.
        EXPECT_TRUE(peer->send(ChannelId::CryptoBackup, *wren::host::crypto_backup_encode({command, address, data})));
    }
    // Waits for `count` more events and returns every event so far.
    std::vector<CryptoBackupEvent> events(size_t count, uint32_t timeout_ms = 3000) {
        // Waits until seen_ + count payloads exist in total, then decodes all of them from the
        // start, so indices into the result are absolute and callers offset by the seen_ they
        // noted.
        EXPECT_TRUE(peer->wait_payloads(ChannelId::CryptoBackup, seen_ + count, timeout_ms));
        seen_ = peer->payloads(ChannelId::CryptoBackup).size();
        std::vector<CryptoBackupEvent> decoded;
        for (const auto& payload : peer->payloads(ChannelId::CryptoBackup)) {
            // 524 bytes is a 12-byte header plus a 512-byte data field.
            EXPECT_EQ(payload.size(), 524u) << "the device sends all 524 bytes";
            std::string error;
            auto event = wren::host::crypto_backup_decode(payload, &error);
            EXPECT_TRUE(event) << error;
            // A payload that fails to decode still takes a slot, as a default event, so later
            // indices stay aligned.
            decoded.push_back(event ? *event : CryptoBackupEvent{});
        }
        return decoded;
    }
    // One command and its one answer.
    uint32_t answer_to(uint32_t command, uint32_t address = 0, Bytes data = {}) {
        send(command, address, std::move(data));
        // The answer is the newest event, since events(1) waits for exactly one more.
        return events(1).back().cmd;
    }
    // A whole Read: the acknowledgement, then the 40 blocks joined.
    Bytes read_area() {
        // first is the index the acknowledgement will take. 41 events are one Ask and 40 blocks;
        // 40 × 512 = 0x5000, the whole key area.
        const size_t first = seen_;
        send(cmd(CryptoBackupCmd::Read));
        const auto all = events(41);
        EXPECT_EQ(all[first].cmd, cmd(CryptoBackupCmd::Ask));
        EXPECT_TRUE(all[first].data.empty());
        Bytes area;
        for (size_t i = first + 1; i < all.size(); ++i) {
            EXPECT_EQ(all[i].cmd, cmd(CryptoBackupCmd::Read));
            EXPECT_EQ(all[i].address, 0u);
            EXPECT_EQ(all[i].data.size(), 512u);
            area.insert(area.end(), all[i].data.begin(), all[i].data.end());
        }
        return area;
    }

    // Built in boot() inside the kernel run rather than with the fixture.
    std::optional<wren::test::HostPeer> peer;
    // How many CryptoBackup payloads earlier calls of events() have already waited for.
    size_t seen_ = 0;
};

TEST_F(CryptoBackupTest, ReadOfAnEmptyStoreIsOneAskThen40BlocksOfFF) {
    auto outcome = run_kernel([&] {
        boot();
        const uint64_t start = wren::test::now_ns();
        EXPECT_EQ(read_area(), Bytes(0x5000, 0xFF));
        // 10 ms after the acknowledgement and after every block.
        EXPECT_GE(wren::test::now_ns() - start, 40u * 10'000'000u);
        // Exactly 41 payloads: nothing was sent beyond the acknowledgement and the blocks.
        EXPECT_EQ(peer->payloads(ChannelId::CryptoBackup).size(), 41u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoBackupTest, WrittenBytesShowAtTheStartOfThe33rdBlock) {
    auto outcome = run_kernel([&] {
        boot();
        const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // 0x4000 / 512 = 32, so the write lands at the start of block index 32, the 33rd.
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::Write), 0x4000, data), cmd(CryptoBackupCmd::Ask));
        const Bytes area = read_area();
        EXPECT_EQ(Bytes(area.begin() + 32 * 512, area.begin() + 32 * 512 + 16), data);
        // The byte right after the 16 written is still erased, so nothing past the data was
        // touched.
        EXPECT_EQ(area[32 * 512 + 16], 0xFF);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoBackupTest, AfterAWipeNoKeyIsFoundInEitherPartition) {
    auto outcome = run_kernel([&] {
        boot();
        store_keys();
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::UserDataWipe)), cmd(CryptoBackupCmd::Ask));
        for (const Stored& s : kKeys) {
            // Every key, main and user partition alike, is gone.
            EXPECT_EQ(read_status(s), KesuHalCryptoStatusNotFound);
        }
        EXPECT_EQ(key_area(), Bytes(0x5000, 0xFF));
        EXPECT_THAT(wren::test::captured_log(), HasSubstr("[D][CryptoBackupServer] \x1b[0mWiped NWP flash"));
    });
    EXPECT_FINISHED(outcome);
}

// The second command's receive waits for the first command's thread: its
// answer comes after the Read's last block.
TEST_F(CryptoBackupTest, ACommandSentDuringAReadIsAnsweredAfterTheRead) {
    // 42 events are the Read's 41 and one answer to NwpInit, which must come last at index 41.
    auto outcome = run_kernel([&] {
        boot();
        send(cmd(CryptoBackupCmd::Read));
        send(cmd(CryptoBackupCmd::NwpInit));
        const auto all = events(42);
        ASSERT_EQ(all.size(), 42u);
        EXPECT_EQ(all[0].cmd, cmd(CryptoBackupCmd::Ask));
        for (size_t i = 1; i <= 40; ++i) {
            EXPECT_EQ(all[i].cmd, cmd(CryptoBackupCmd::Read)) << i;
        }
        EXPECT_EQ(all[41].cmd, cmd(CryptoBackupCmd::Ask));
        EXPECT_THAT(wren::test::captured_log(), HasSubstr("NWP Init command received"));
    });
    EXPECT_FINISHED(outcome);
}

// Backup of a store with keys, wipe, restore from the backup: the area is
// the same again and every key reads back with a correct CRC.
TEST_F(CryptoBackupTest, BackupWipeRestoreBringsEveryKeyBack) {
    auto outcome = run_kernel([&] {
        boot();
        store_keys();
        const Bytes backup = read_area();
        // The area the device sends matches the simulated flash directly.
        EXPECT_EQ(backup, key_area());
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::UserDataWipe)), cmd(CryptoBackupCmd::Ask));
        for (uint32_t block = 0; block < 40; ++block) {
            const Bytes data(backup.begin() + block * 512, backup.begin() + (block + 1) * 512);
            // Blocks that are all 0xFF are skipped: after the wipe the area is already erased
            // there, so only blocks holding key bytes are written back, each at block * 512.
            if (data != Bytes(512, 0xFF)) {
                EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::Write), block * 512, data), cmd(CryptoBackupCmd::Ask));
            }
        }
        EXPECT_EQ(key_area(), backup);
        for (const Stored& s : kKeys) {
            EXPECT_EQ(read_status(s), KesuHalCryptoStatusOk) << s.type << ":" << s.id;
        }
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoBackupTest, WritesThatLeaveTheKeyAreaOrTheirDataAreRefused) {
    auto outcome = run_kernel([&] {
        boot();
        // 0x4F00 + 512 = 0x5100, 256 bytes past the end of the 0x5000 area.
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::Write), 0x4F00, Bytes(512, 0)), cmd(CryptoBackupCmd::Nack));
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::Write), 0x081F1000, Bytes(16, 0)), cmd(CryptoBackupCmd::Nack));
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::Write), 0, {}), cmd(CryptoBackupCmd::Nack));
        // A data size beyond the bytes sent.
        Bytes short_write = *wren::host::crypto_backup_encode({cmd(CryptoBackupCmd::Write), 0, Bytes(16, 0)});
        // The message is cut to its 12-byte header and 16 data bytes, and byte 8 of the header is
        // set to 200, so the size field claims 200 bytes while only 16 follow.
        short_write.resize(12 + 16);
        short_write[8] = 200;
        EXPECT_TRUE(peer->send(ChannelId::CryptoBackup, short_write));
        EXPECT_EQ(events(1).back().cmd, cmd(CryptoBackupCmd::Nack));
        // None of the refused writes changed the flash.
        EXPECT_EQ(key_area(), Bytes(0x5000, 0xFF));

        EXPECT_EQ(answer_to(9), cmd(CryptoBackupCmd::Error));
        EXPECT_THAT(wren::test::captured_log(), HasSubstr("[E][CryptoBackupServer] \x1b[0mUnknown command: 9"));
        // A two-byte payload, too short for the header, is answered with Error.
        EXPECT_TRUE(peer->send(ChannelId::CryptoBackup, Bytes{1, 0}));
        EXPECT_EQ(events(1).back().cmd, cmd(CryptoBackupCmd::Error));
        // The server still serves ordinary commands after the refusals.
        EXPECT_EQ(answer_to(cmd(CryptoBackupCmd::NwpDeinit)), cmd(CryptoBackupCmd::Ask));
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
