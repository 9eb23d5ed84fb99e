// The host's codecs of the TlsCrypto and CryptoBackup channels: the bytes
// it sends, and which device payloads it accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/link/crypto_backup_message.h"
#include "host/link/tls_crypto_message.h"
#include "tests/support/case_name.h"

namespace wren::host {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// A request is 812 bytes: the type at 0 (1 for sign, 0 for get certificate), the id at 2 and 3 low
// byte first, the key id at 4, the message from 8, and its length as four bytes at 808.
TEST(TlsCryptoMessageTest, SignRequestLaysOutTypeIdKeyMessageAndLength) {
    const Bytes message = {1, 2, 3};
    const auto request = tls_crypto_encode_sign(0x1234, TlsCryptoKeyId::Device, message);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 812u);
    EXPECT_EQ((*request)[0], 1);
    EXPECT_EQ((*request)[2], 0x34);
    EXPECT_EQ((*request)[3], 0x12);
    EXPECT_EQ((*request)[4], 1);
    EXPECT_EQ(Bytes(request->begin() + 8, request->begin() + 11), message);
    EXPECT_EQ(Bytes(request->begin() + 808, request->end()), (Bytes{3, 0, 0, 0}));
    // The message may be at most 800 bytes; 801 is refused.
    EXPECT_FALSE(tls_crypto_encode_sign(1, TlsCryptoKeyId::Device, Bytes(801)));
    EXPECT_TRUE(tls_crypto_encode_sign(1, TlsCryptoKeyId::Device, Bytes(800)));

    const auto get = tls_crypto_encode_get_certificate(7, TlsCryptoKeyId::Intermediate);
    ASSERT_EQ(get.size(), 812u);
    EXPECT_EQ(get[0], 0);
    EXPECT_EQ(get[2], 7);
    EXPECT_EQ(get[4], 0);
}

// Builds an 808-byte response filled with 0xEE, then sets the type, status, id and a four-byte
// little-endian length at `length_at`. The certificate's length field is at 804 and the
// signature's at 84.
Bytes response(uint8_t type, uint8_t status, uint16_t id, size_t length_at, uint32_t length) {
    Bytes bytes(808, 0xEE);
    bytes[0] = type;
    bytes[1] = status;
    bytes[2] = static_cast<uint8_t>(id);
    bytes[3] = static_cast<uint8_t>(id >> 8);
    for (size_t i = 0; i < 4; ++i) {
        bytes[length_at + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return bytes;
}

TEST(TlsCryptoMessageTest, DecodesCertificateAndSignatureOfTheirLengths) {
    auto certificate = tls_crypto_decode_response(response(0, 0, 9, 804, 800));
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->type, TlsCryptoRequestType::GetCertificate);
    EXPECT_EQ(certificate->id, 9);
    EXPECT_EQ(certificate->data.size(), 800u);
    auto signature = tls_crypto_decode_response(response(1, 0, 0xBEEF, 84, 71));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->id, 0xBEEF);
    // All untouched bytes are 0xEE, so the 71 decoded signature bytes must be 0xEE too.
    EXPECT_EQ(signature->data, Bytes(71, 0xEE));
    // A failed request carries no data, whatever the length field says.
    auto failed = tls_crypto_decode_response(response(1, 2, 3, 84, 0xFFFFFFFF));
    ASSERT_TRUE(failed);
    // Status 2 decodes as ErrorInternal.
    EXPECT_EQ(failed->status, TlsCryptoStatus::ErrorInternal);
    EXPECT_TRUE(failed->data.empty());
}

struct BadResponse {
    const char* name;
    Bytes payload;
    const char* error;
};

class TlsCryptoBadResponseTest : public ::testing::TestWithParam<BadResponse> {};

TEST_P(TlsCryptoBadResponseTest, IsRefusedWithItsReason) {
    std::string error;
    EXPECT_FALSE(tls_crypto_decode_response(GetParam().payload, &error));
    EXPECT_THAT(error, HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsCryptoBadResponseTest,
                         ::testing::Values(BadResponse{"Short", Bytes(807), "807 bytes"},
                                           BadResponse{"Long", Bytes(812), "812 bytes"},
                                           BadResponse{"UnknownType", response(2, 0, 0, 84, 0), "unknown type 2"},
                                           BadResponse{"UnknownStatus", response(0, 3, 0, 804, 0), "unknown status 3"},
                                           BadResponse{"CertificateBeyondItsField", response(0, 0, 0, 804, 801), "801"},
                                           BadResponse{"SignatureBeyondItsField", response(1, 0, 0, 84, 81), "81"}),
                         wren::test::CaseName());

TEST(CryptoBackupMessageTest, EncodesAll524BytesAndDecodesWhatItEncoded) {
    const CryptoBackupEvent write{static_cast<uint32_t>(CryptoBackupCmd::Write), 0x4000, Bytes(16, 0xA5)};
    const auto bytes = crypto_backup_encode(write);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 524u);
    // The layout is cmd, address and data length, four bytes each and low byte first, followed by
    // the data. So Write is 1 at byte 0, 0x4000 puts 0x40 in byte 5, and 16 sits at byte 8.
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 12), (Bytes{1, 0, 0, 0, 0, 0x40, 0, 0, 16, 0, 0, 0}));
    EXPECT_EQ(Bytes(bytes->begin() + 28, bytes->end()), Bytes(524 - 28, 0)) << "unset bytes are zero";
    const auto back = crypto_backup_decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cmd, write.cmd);
    EXPECT_EQ(back->address, write.address);
    EXPECT_EQ(back->data, write.data);
    // At most 512 data bytes fit, since 524 - 12 = 512; 513 is refused on encode.
    EXPECT_FALSE(crypto_backup_encode({0, 0, Bytes(513)}));
}

TEST(CryptoBackupMessageTest, RefusesAnotherSizeAndDataBeyond512) {
    std::string error;
    EXPECT_FALSE(crypto_backup_decode(Bytes(523), &error));
    EXPECT_THAT(error, HasSubstr("523 bytes"));
    Bytes bytes(524, 0);
    // The length at offset 8 is read low byte first, so 0x01 then 0x02 make 0x0201.
    bytes[8] = 0x01;
    bytes[9] = 0x02;  // 513
    EXPECT_FALSE(crypto_backup_decode(bytes, &error));
    EXPECT_THAT(error, HasSubstr("513 data bytes"));
}

}  // namespace
}  // namespace wren::host
