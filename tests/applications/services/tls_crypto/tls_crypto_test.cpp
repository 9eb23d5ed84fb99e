// The TLS crypto service in the booted image with the NWP running, as the
// host sees it over the TlsCrypto channel; signatures judged by OpenSSL.
#include "applications/services/tls_crypto/tls_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/link/tls_crypto_message.h"
#include "targets/wren/kesu_hal/crypto_storage.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/host_peer.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/kesu_test.h"
#include "tests/support/key_store.h"
#include "tests/support/openssl_check.h"

namespace {

namespace ossl = wren::test::ossl;
using ::testing::HasSubstr;
using wren::host::ChannelId;
using wren::host::TlsCryptoKeyId;
using wren::host::TlsCryptoRequestType;
using wren::host::TlsCryptoResponse;
using wren::host::TlsCryptoStatus;
using Bytes = std::vector<uint8_t>;
using wren::test::pattern;

void store(uint32_t type, uint32_t id, uint32_t flags, const Bytes& data) {
    ASSERT_EQ(wren::test::store_key(KesuHalCryptoPartitionMain, type, id, flags, data), KesuHalCryptoStatusOk);
}

class TlsCryptoTest : public wren::test::KesuTest {
protected:
    void boot() {
        peer.emplace();
        peer->start();
        ASSERT_TRUE(wren::test::boot_image_with_nwp());
        peer->open_channel(ChannelId::TlsCrypto);
        ASSERT_TRUE(peer->wait_peer_ready(ChannelId::TlsCrypto, 3000));
    }
    // Sends one request and returns the response's bytes.
    Bytes ask_raw(const Bytes& request) {
        const size_t before = peer->payloads(ChannelId::TlsCrypto).size();
        EXPECT_TRUE(peer->send(ChannelId::TlsCrypto, request));
        EXPECT_TRUE(peer->wait_payloads(ChannelId::TlsCrypto, before + 1, 1000));
        const auto& payloads = peer->payloads(ChannelId::TlsCrypto);
        if (payloads.size() <= before) {
            return {};
        }
        EXPECT_EQ(payloads[before].size(), 808u);
        return payloads[before];
    }
    // Sends one request and returns the decoded response.
    TlsCryptoResponse ask(const Bytes& request) {
        std::string error;
        auto response = wren::host::tls_crypto_decode_response(ask_raw(request), &error);
        EXPECT_TRUE(response) << error;
        return response ? *response : TlsCryptoResponse{};
    }
    // The device key's pair: a private key, its public point, stored
    // (wrapped when asked) as the shell's commands store them.
    Bytes store_device_key(bool wrapped) {
        const Bytes private_key = pattern(32, 0x21);
        const Bytes point = ossl::public_point("P-256", private_key);
        store(KesuHalCryptoKeyTypeEcdsaPub256, 0x11, 0, point);
        store(KesuHalCryptoKeyTypeEcdsaPriv256, 0x11, wrapped ? static_cast<uint32_t>(KesuHalCryptoKeyFlagWrap) : 0u,
              private_key);
        return point;
    }

    std::optional<wren::test::HostPeer> peer;
};

TEST_F(TlsCryptoTest, GetCertificateOfTheDeviceKeyReturnsTheStoredRecord) {
    auto outcome = run_kernel([&] {
        boot();
        const Bytes certificate = pattern(480, 0x30);
        store(KesuHalCryptoKeyTypeCrtDerEcdsa256, 0x11, 0, certificate);
        store(KesuHalCryptoKeyTypeCrtDerEcdsa256, 0x10, 0, pattern(300, 0x70));
        const auto response = ask(wren::host::tls_crypto_encode_get_certificate(0x0102, TlsCryptoKeyId::Device));
        EXPECT_EQ(response.type, TlsCryptoRequestType::GetCertificate);
        EXPECT_EQ(response.status, TlsCryptoStatus::Ok);
        EXPECT_EQ(response.id, 0x0102);
        EXPECT_EQ(response.data, certificate);
        EXPECT_EQ(ask(wren::host::tls_crypto_encode_get_certificate(3, TlsCryptoKeyId::Intermediate)).data,
                  pattern(300, 0x70));
        EXPECT_THAT(wren::test::captured_log(), HasSubstr("[D][TlsCrypto] \x1b[0mGetCertificate OK"));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(TlsCryptoTest, GetCertificateWithoutOneStoredAnswersAnInternalError) {
    auto outcome = run_kernel([&] {
        boot();
        const auto response = ask(wren::host::tls_crypto_encode_get_certificate(7, TlsCryptoKeyId::Device));
        EXPECT_EQ(response.status, TlsCryptoStatus::ErrorInternal);
        EXPECT_EQ(response.id, 7);
        EXPECT_THAT(wren::test::captured_log(),
                    HasSubstr("[E][TlsCrypto] \x1b[0mGetCertificate (7) failed with error: 2\r\n"));
    });
    EXPECT_FINISHED(outcome);
}

// The signature holds for the stored public key and for nothing else.
TEST_F(TlsCryptoTest, SignMessageEchoesItsIdAndSignsForTheStoredPublicKey) {
    auto outcome = run_kernel([&] {
        boot();
        const Bytes point = store_device_key(/*wrapped=*/false);
        const Bytes message = pattern(130, 0x20);
        const auto response = ask(*wren::host::tls_crypto_encode_sign(0xBEEF, TlsCryptoKeyId::Device, message));
        EXPECT_EQ(response.type, TlsCryptoRequestType::SignMessage);
        EXPECT_EQ(response.status, TlsCryptoStatus::Ok);
        EXPECT_EQ(response.id, 0xBEEF);
        EXPECT_TRUE(ossl::verify("P-256", point, "SHA256", message, response.data));
        Bytes other = message;
        other[0] ^= 0x80;
        EXPECT_FALSE(ossl::verify("P-256", point, "SHA256", other, response.data));
        EXPECT_THAT(wren::test::captured_log(), HasSubstr("[D][TlsCrypto] \x1b[0mSignMessage OK"));
    });
    EXPECT_FINISHED(outcome);
}

// A key stored wrapped (as `crypto gen_csr` stores it) is handed to the NWP
// wrapped, and signs for its public key.
TEST_F(TlsCryptoTest, SignMessageWithAWrappedStoredKeySignsForItsPublicKey) {
    auto outcome = run_kernel([&] {
        boot();
        const Bytes point = store_device_key(/*wrapped=*/true);
        const Bytes message = pattern(800, 0x01);
        const auto response = ask(*wren::host::tls_crypto_encode_sign(9, TlsCryptoKeyId::Device, message));
        EXPECT_EQ(response.status, TlsCryptoStatus::Ok);
        EXPECT_TRUE(ossl::verify("P-256", point, "SHA256", message, response.data));
    });
    EXPECT_FINISHED(outcome);
}

// Requests outside the channel's contract are answered with an internal
// error; the service goes on serving.
TEST_F(TlsCryptoTest, RequestsOutsideTheContractAreRefusedAndTheServiceGoesOn) {
    auto outcome = run_kernel([&] {
        boot();
        const Bytes point = store_device_key(false);
        Bytes request = *wren::host::tls_crypto_encode_sign(1, TlsCryptoKeyId::Device, pattern(10, 1));
        request[808] = 0x21;  // length 801: past the message field
        request[809] = 0x03;
        EXPECT_EQ(ask(request).status, TlsCryptoStatus::ErrorInternal);

        request = *wren::host::tls_crypto_encode_sign(2, TlsCryptoKeyId::Device, pattern(10, 1));
        request[0] = 5;
        // The type is echoed as it came: no type the host's codec knows.
        const Bytes raw = ask_raw(request);
        ASSERT_EQ(raw.size(), 808u);
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 4), (Bytes{5, 2, 2, 0}));

        request.resize(100);
        request[0] = 1;
        EXPECT_EQ(ask(request).status, TlsCryptoStatus::ErrorInternal);

        request = *wren::host::tls_crypto_encode_sign(3, TlsCryptoKeyId::Device, pattern(10, 1));
        request[4] = 2;  // no such key id
        EXPECT_EQ(ask(request).status, TlsCryptoStatus::ErrorInternal);

        const Bytes message = pattern(10, 1);
        const auto response = ask(*wren::host::tls_crypto_encode_sign(4, TlsCryptoKeyId::Device, message));
        EXPECT_EQ(response.status, TlsCryptoStatus::Ok);
        EXPECT_TRUE(ossl::verify("P-256", point, "SHA256", message, response.data));
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
