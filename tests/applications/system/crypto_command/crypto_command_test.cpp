// The `crypto` shell command as the host uses it: typed into the remote
// shell of the booted image with the NWP running; its output read back off
// the link, checked line for line, and OpenSSL as the judge of what it
// generates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/toolbox_wren/crc32.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "targets/wren/kesu_hal/crypto.h"
#include "targets/wren/kesu_hal/crypto_storage.h"
#include "tests/applications/services/cli_intercom/remote_shell.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/case_name.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/openssl_check.h"

namespace {

namespace ossl = wren::test::ossl;
using cli_intercom_test::RemoteShell;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wren::host::ChannelId;
using Bytes = std::vector<uint8_t>;
using wren::test::pattern;

// The data lines of `crypto read` for `data`: 32 bytes a line.
std::string data_lines(const Bytes& data) {
    // Builds the expected key_data lines: each starts with the byte offset in 8 hex digits and ":
    // ", then each byte as two hex digits and a space, lines joined by CRLF with a final CRLF; 65
    // bytes give lines at 00000000, 00000020 and 00000040, the last holding one byte.
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        char piece[24];
        if (i % 32 == 0) {
            if (i > 0) {
                text += "\r\n";
            }
            std::snprintf(piece, sizeof piece, "%08zx: ", i);
            text += piece;
        }
        std::snprintf(piece, sizeof piece, "%02x ", data[i]);
        text += piece;
    }
    return text + "\r\n";
}

// The bytes back from the data lines of a `crypto read` output.
Bytes parse_key_data(const std::string& output) {
    Bytes data;
    // 11 is the length of "key_data:\r\n"; parsing begins right after it.
    std::istringstream lines(output.substr(output.find("key_data:\r\n") + 11));
    std::string line;
    // getline splits at '\n' and leaves the '\r' on each line; a data line is longer than 10
    // characters with a colon at index 8, and the loop stops at the first line that is not one.
    while (std::getline(lines, line) && line.size() > 10 && line[8] == ':') {
        // Index 10 skips the 8-digit offset, the colon and the space.
        std::istringstream bytes(line.substr(10));
        std::string byte;
        // Stops at the first token that is not two characters, such as the trailing '\r'.
        while (bytes >> byte && byte.size() == 2) {
            data.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        }
    }
    return data;
}

// Returns what follows the first "name: " up to the next CRLF, or an empty string when the name is
// absent.
std::string field(const std::string& output, const std::string& name) {
    const size_t at = output.find(name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + name.size() + 2;
    return output.substr(start, output.find("\r\n", start) - start);
}

class CryptoCommandTest : public wren::test::KesuTest {
protected:
    // In a body: the image up with the NWP running, a shell at its prompt.
    void open_shell() {
        // Boots with the NWP, opens the Cli channel, waits up to 3 s for the device side, then
        // spawns the remote shell on that peer and waits up to 1 s for its prompt.
        peer.emplace();
        peer->start();
        ASSERT_TRUE(wren::test::boot_image_with_nwp());
        peer->open_channel(ChannelId::Cli);
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::Cli, 3000));
        shell.emplace(*peer);
        shell->spawn();
        ASSERT_TRUE(shell->wait_prompt(1000));
    }
    // Returns the command's whole output, ending in its "RET:" line; the 5 s default is enough for
    // most commands, and the dump passes 60 s.
    std::string run(const std::string& command, uint32_t timeout_ms = 5000) {
        return shell->run(command, timeout_ms);
    }

    // Both are built in open_shell() inside the kernel run.
    std::optional<wren::test::HostPeer> peer;
    std::optional<RemoteShell> shell;
};

TEST_F(CryptoCommandTest, ListOfAnEmptyPartitionPrintsItsHeaderAndSucceeds) {
    auto outcome = run_kernel([&] {
        open_shell();
        // An empty partition lists only the header line and still returns 0.
        EXPECT_EQ(run("crypto list 0"), "\t<part>\t<type>\t<id>\r\nRET: 0\r\n");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoCommandTest, WriteReadListAndADuplicateWrite) {
    auto outcome = run_kernel([&] {
        open_shell();
        const Bytes point = pattern(65, 0x04);
        const std::string hex = ossl::to_hex(point);
        // The arguments are partition 0, type 10, id 11 read as hex (0x11), flags 0, size 65 and
        // the data in hex; writing the same partition, type and id again returns 1.
        EXPECT_EQ(run("crypto write 0 10 11 0 65 " + hex), "Key 0:10:11 write SUCCESS\r\nRET: 0\r\n");
        EXPECT_EQ(run("crypto write 0 10 11 0 65 " + hex), "Key 0:10:11 write ERROR: Duplicate key\r\nRET: 1\r\n");

        // The CRC over the header's first 24 bytes and the data padded to
        // 996 bytes.
        Bytes covered = {0x4C, 0x52, 0x49, 0x4D, 0xFF, 0xFF, 65, 0, 10,   0,    0,    0,
                         0,    0,    0,    0,    0x11, 0,    0,  0, 0xFF, 0xFF, 0xFF, 0xFF};
        // The 24 header bytes are, in order, the magic number (printed little-endian as
        // 0x4d49524c), 0xFFFF reserved, size 65 in two bytes, type 10, flags 0, id 0x11 and
        // 0xFFFFFFFF reserved, each little-endian; the 65 data bytes follow, and zeros pad to 996.
        covered.insert(covered.end(), point.begin(), point.end());
        covered.resize(24 + 996, 0);
        char crc[16];
        // Seed 0, printed in upper-case hex as the read output shows it.
        std::snprintf(crc, sizeof crc, "0x%08X", crc32_calc_buffer(0, covered.data(), covered.size()));
        EXPECT_EQ(run("crypto read 0 10 11"),
                  "partition: 0\r\n"
                  "magic_number: 0x4d49524c\r\n"
                  "key_reserved: 0xFFFF\r\n"
                  "key_size: 65\r\n"
                  "key_type: 10\r\n"
                  "key_type_name: KesuHalCryptoKeyTypeEcdsaPub256\r\n"
                  "key_flags: 0x00000000\r\n"
                  "key_id: 0x00000011\r\n"
                  "key_reserved1: 0xFFFFFFFF\r\n"
                  "key_crc32: " +
                      std::string(crc) +
                      "\r\n"
                      "key_data:\r\n" +
                      data_lines(point) + "Key 0:10:11 read SUCCESS\r\nRET: 0\r\n");
        EXPECT_EQ(run("crypto list 0"), "\t<part>\t<type>\t<id>\r\nkey:\t0\t10\t0x00000011\r\nRET: 0\r\n");
        // A missing key reads as an error with return 1, not an empty key.
        EXPECT_EQ(run("crypto read 1 2 5"), "Key 1:2:5 read ERROR: Key not found\r\nRET: 1\r\n");
    });
    EXPECT_FINISHED(outcome);
}

// `crypto gen` of a P-256 key with the wrap flag: the public key plain, the
// private key wrapped (32 bytes); the NWP signs with the wrapped key for
// that public key.
TEST_F(CryptoCommandTest, GenStoresAPublicKeyAndAWrappedPrivateKeyThatSignsForIt) {
    auto outcome = run_kernel([&] {
        open_shell();
        // Type 8 with flags 1: a private key with the wrap flag, and its public key stored as type
        // 10 under the same id 0x11.
        EXPECT_EQ(run("crypto gen 0 8 11 1"),
                  "Generated public key successfully\r\n"
                  "Generated private key successfully\r\n"
                  "Key 0:8:11 write SUCCESS\r\n"
                  "RET: 0\r\n");
        EXPECT_EQ(run("crypto list 0"),
                  "\t<part>\t<type>\t<id>\r\nkey:\t0\t10\t0x00000011\r\nkey:\t0\t8\t0x00000011\r\nRET: 0\r\n");
        const std::string pub = run("crypto read 0 10 11");
        EXPECT_EQ(field(pub, "key_size"), "65");
        EXPECT_EQ(field(pub, "key_flags"), "0x00000000");
        const std::string priv = run("crypto read 0 8 11");
        EXPECT_EQ(field(priv, "key_size"), "32");
        EXPECT_EQ(field(priv, "key_flags"), "0x00000001");
        EXPECT_EQ(field(priv, "key_type_name"), "KesuHalCryptoKeyTypeEcdsaPriv256");
        const Bytes point = parse_key_data(pub);
        const Bytes wrapped = parse_key_data(priv);
        ASSERT_EQ(point.size(), 65u);
        ASSERT_EQ(wrapped.size(), 32u);

        // The wrapped 32-byte blob goes to the NWP with wrapping on, so the signature can only
        // match the stored public point if the NWP unwraps the key that gen made.
        KesuHalCryptoEcdsa* signer = kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaModeSha256, wrapped.data(), 32,
                                                                     KesuHalCryptoWrappingModeOn);
        const Bytes message = pattern(40, 1);
        Bytes signature(80);
        size_t length = signature.size();
        ASSERT_TRUE(kesu_hal_crypto_ecdsa_sign(signer, message.data(), message.size(), signature.data(), &length));
        kesu_hal_crypto_ecdsa_deinit(signer);
        // The buffer starts at 80 bytes and is cut to the length the signer reports.
        signature.resize(length);
        EXPECT_TRUE(ossl::verify("P-256", point, "SHA256", message, signature));

        // Only certain types can be generated; type 12 is refused with return 1.
        EXPECT_EQ(run("crypto gen 0 12 1 0"), "Error: Unsupported key type: 12\r\nRET: 1\r\n");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoCommandTest, GenCsrWithoutASubjectWarnsAndUsesTheDefault) {
    auto outcome = run_kernel([&] {
        open_shell();
        // Without a subject the default one is used, and the public key (10), request (11) and
        // private key (8) are stored under id 0x20 in partition 1.
        EXPECT_EQ(run("crypto gen_csr 1 20 0"),
                  "Warning: Subject name is required for CSR generation\r\n"
                  "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n"
                  "Generated public key successfully\r\n"
                  "Generated CSR successfully\r\n"
                  "Generated private key successfully\r\n"
                  "Key 1:8:20 write SUCCESS\r\n"
                  "RET: 0\r\n");
        EXPECT_EQ(run("crypto list 1"),
                  "\t<part>\t<type>\t<id>\r\nkey:\t1\t10\t0x00000020\r\nkey:\t1\t11\t0x00000020\r\n"
                  "key:\t1\t8\t0x00000020\r\nRET: 0\r\n");
        // The private key carries the wrap flag although the flags argument given was 0.
        EXPECT_EQ(field(run("crypto read 1 8 20"), "key_flags"), "0x00000001");
    });
    EXPECT_FINISHED(outcome);
}

// The independent peer: `openssl req -verify` accepts the request and reads
// the subject given.
TEST_F(CryptoCommandTest, GenCsrRequestVerifiesWithOpenSslAndCarriesTheSubject) {
    // Declared outside the kernel run so the request read from the device can be checked by
    // OpenSSL after the run has finished.
    Bytes der;
    auto outcome = run_kernel([&] {
        open_shell();
        EXPECT_THAT(run("crypto gen_csr 0 11 0 CN=wren-device,O=Wren Test"), HasSubstr("Key 0:8:11 write SUCCESS"));
        // Type 11 with id 11 holds the request in DER.
        der = parse_key_data(run("crypto read 0 11 11"));
    });
    EXPECT_FINISHED(outcome);
    ASSERT_GT(der.size(), 100u);
    const std::string path = ::testing::TempDir() + "crypto_command_request.der";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // stderr is joined to stdout so OpenSSL's error text reaches the failure message.
    const std::string command = "openssl req -inform DER -in " + path + " -verify -noout -subject 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_THAT(output, HasSubstr("verify OK"));
    EXPECT_THAT(output, HasSubstr("subject=CN = wren-device, O = Wren Test"));
    std::remove(path.c_str());
}

TEST_F(CryptoCommandTest, WipeEmptiesOnlyItsPartition) {
    auto outcome = run_kernel([&] {
        open_shell();
        run("crypto write 0 0 1 0 16 " + ossl::to_hex(pattern(16, 1)));
        run("crypto write 1 0 2 0 16 " + ossl::to_hex(pattern(16, 2)));
        // Wiping partition 0 leaves the key in partition 1 in place.
        EXPECT_EQ(run("crypto wipe 0"), "Wipe NWP flash partition_main\r\nRET: 0\r\n");
        EXPECT_EQ(run("crypto list 0"), "\t<part>\t<type>\t<id>\r\nRET: 0\r\n");
        EXPECT_EQ(run("crypto list 1"), "\t<part>\t<type>\t<id>\r\nkey:\t1\t0\t0x00000002\r\nRET: 0\r\n");
        EXPECT_EQ(run("crypto wipe 1"), "Wipe NWP flash partition_user\r\nRET: 0\r\n");
        EXPECT_EQ(run("crypto list 1"), "\t<part>\t<type>\t<id>\r\nRET: 0\r\n");
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoCommandTest, DumpShowsTheWholeKeyAreaInBlocksOf1024) {
    auto outcome = run_kernel([&] {
        open_shell();
        run("crypto write 1 0 7 0 16 " + ossl::to_hex(pattern(16, 0x10)));
        // The whole key area takes many lines over the link, hence the 60 s limit.
        const std::string dump = run("crypto dump", 60000);
        // Partition 0 holds no key, so the area starts erased.
        EXPECT_THAT(dump, StartsWith("Read data from NWP flash address:: 0x00000000\r\n"
                                     "00000000: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff "
                                     "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff \r\n"));
        EXPECT_THAT(dump, HasSubstr("Read data from NWP flash address:: 0x00004c00\r\n"));
        // The key written to partition 1 appears at offset 0x4000: magic, 0xFFFF, size 16, type 0,
        // flags 0, id 7, reserved 0xFFFFFFFF.
        EXPECT_THAT(dump, HasSubstr("\r\n00004000: 4c 52 49 4d ff ff 10 00 00 00 00 00 00 00 00 00 07 00 00 00 "
                                    "ff ff ff ff "));
        // 0x4fe0 is the last 32-byte line, 0x5000 − 32.
        EXPECT_THAT(dump, HasSubstr("\r\n00004fe0: ff "));
        EXPECT_EQ(dump.substr(dump.size() - 8), "RET: 0\r\n");
        size_t lines = 0;
        for (size_t at = dump.find("\r\n"); at != std::string::npos; at = dump.find("\r\n", at + 1)) {
            ++lines;
        }
        // 0x5000 / 1024 = 20 blocks, each a header line and 32 data lines of 32 bytes, plus the
        // "RET: 0" line: 661 CRLFs.
        EXPECT_EQ(lines, 20u * (1 + 32) + 1);
    });
    EXPECT_FINISHED(outcome);
}

// One wrong command line and the exact output it must print.
struct ArgumentCase {
    const char* name;
    const char* command;
    const char* output;
};

// Each case shows the argument text echoed after "illegal option --" and the usage line of the
// sub-command that rejected it; a size of 997 is out of range, and 4 declared bytes with 2 given
// is too short.
const ArgumentCase kArgumentCases[] = {
    {"ReadPartitionOutOfRange", "crypto read 2 1 1",
     "crypto read: illegal option -- 2 1 1\r\nusage: crypto read <partition> 0-partition_main, "
     "1-partition_user\r\nRET: 1\r\n"},
    {"ReadIdNotHex", "crypto read 0 1 xyz",
     "crypto read: illegal option -- 0 1 xyz\r\nusage: crypto read <partition> <type> <id: in HEX> Read key from NWP "
     "flash.\r\nRET: 1\r\n"},
    {"WriteSizeOutOfRange", "crypto write 0 1 1 0 997 00",
     "crypto write: illegal option -- 0 1 1 0 997 00\r\nusage: crypto write <size> of range\r\nRET: 1\r\n"},
    {"WriteDataShort", "crypto write 0 1 1 0 4 0011",
     "crypto write: illegal option -- 0 1 1 0 4 0011\r\nusage: crypto write <partition> <type> <id: in HEX> <flags: "
     "in HEX> <size> <data: in byte>\r\nRET: 1\r\n"},
    {"GenMissingFlags", "crypto gen 0 8 11",
     "crypto gen: illegal option -- 0 8 11\r\nusage: crypto gen <partition> <type> <id: in HEX> <flags: in HEX> "
     "Generate key from NWP flash.\r\nRET: 1\r\n"},
    {"WipeNoPartition", "crypto wipe",
     "crypto wipe: illegal option -- \r\nusage: crypto wipe <partition> 0-partition_main, 1-partition_user\r\n"
     "RET: 1\r\n"},
    {"ListPartitionOutOfRange", "crypto list 3",
     "crypto list: illegal option -- 3\r\nusage: crypto list <partition> 0-partition_main, 1-partition_user\r\n"
     "RET: 1\r\n"},
};

class CryptoCommandArgumentTest : public CryptoCommandTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(CryptoCommandArgumentTest, PrintsTheUsageAndFails) {
    const ArgumentCase c = GetParam();
    auto outcome = run_kernel([&] {
        open_shell();
        // Each case boots its own image, so no earlier case's state shows.
        EXPECT_EQ(run(c.command), c.output);
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, CryptoCommandArgumentTest, ::testing::ValuesIn(kArgumentCases), wren::test::CaseName());

TEST_F(CryptoCommandTest, WithoutASubCommandItPrintsTheCommandList) {
    auto outcome = run_kernel([&] {
        open_shell();
        const std::string usage = run("crypto");
        // Without a sub-command the list of commands is printed and the return is 1.
        EXPECT_THAT(usage, StartsWith("Usage:\r\ncrypto <cmd> <args>\r\nCmd list:\r\n"
                                      "\tcrypto wipe <partition> Clear crypto storage.\r\n"));
        EXPECT_THAT(usage, HasSubstr("\t\t<partition> 0-partition_main, 1-partition_user.\r\nRET: 1\r\n"));
        // An unknown sub-command prints the same list.
        EXPECT_EQ(run("crypto frobnicate"), usage);
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
