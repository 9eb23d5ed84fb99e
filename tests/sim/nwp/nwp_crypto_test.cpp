// The NWP's crypto engine through the kit's calls, in virtual time, checked
// against OpenSSL computing the same operations on its own.
#include "sim/nwp/nwp_crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/sl_si91x_crypto.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/case_name.h"
#include "tests/support/nwp_boot.h"
#include "tests/support/openssl_check.h"
#include "tests/support/sim_test.h"

namespace ossl = wren::test::ossl;
using wren::sim::kNanosPerMicro;
using wren::sim::nwp::nwp_crypto;
using wren::sim::nwp::NwpCrypto;
using wren::sim::nwp::NwpModel;
using wren::test::now_ns;
using Bytes = std::vector<uint8_t>;
using wren::test::pattern;

namespace {

// Every wrap and every use of a wrapped key passes this same IV, so a wrapped key is used with the
// IV it was wrapped under.
const uint8_t kWrapIv[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

class NwpCryptoTest : public wren::test::SimTest {
protected:
    // Each body runs as firmware after the NWP has booted; if the boot fails, ASSERT_EQ returns
    // from the lambda before the body runs.
    wren::test::SimOutcome run(std::function<void()> body) {
        return run_firmware([body] {
            ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
            body();
        });
    }
};

// Wraps key through sl_si91x_wrap and returns the wrapped bytes, or an empty vector if the call
// fails, which makes later size checks fail visibly.
Bytes wrap(std::span<const uint8_t> key, sl_si91x_wrap_padding_t padding = SL_SI91X_NO_PADDING,
           sl_si91x_hmac_sha_mode_t hmac = SL_SI91X_HMAC_SHA_256) {
    auto* config = new sl_si91x_wrap_config_t{};
    config->key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
    config->key_config.key_size = static_cast<uint32_t>(key.size());
    config->key_config.padding = padding;
    config->key_config.hmac_sha_mode = hmac;
    config->key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    std::memcpy(config->key_config.wrap_iv, kWrapIv, 16);
    std::memcpy(config->key_config.key_buffer, key.data(), key.size());
    // 128 bytes is the largest output these tests need, the wrapped size of SHA-384 and SHA-512
    // HMAC keys.
    Bytes out(128);
    uint32_t length = 0;
    const sl_status_t status = sl_si91x_wrap(config, out.data(), &length);
    delete config;
    EXPECT_EQ(status, SL_STATUS_OK);
    // Shrunk to the length the call reports, since the wrapped size depends on the key and the
    // padding.
    out.resize(status == SL_STATUS_OK ? length : 0);
    return out;
}

struct AesCase {
    const char* name;
    sl_si91x_aes_mode_t mode;
    size_t key_size;
    const char* openssl;
};

// CBC and CTR are covered at 128, 192 and 256 bits, and ECB at 128 and 256.
const AesCase kAesCases[] = {
    {"Cbc128", SL_SI91X_AES_CBC, 16, "AES-128-CBC"}, {"Cbc192", SL_SI91X_AES_CBC, 24, "AES-192-CBC"},
    {"Cbc256", SL_SI91X_AES_CBC, 32, "AES-256-CBC"}, {"Ecb128", SL_SI91X_AES_ECB, 16, "AES-128-ECB"},
    {"Ecb256", SL_SI91X_AES_ECB, 32, "AES-256-ECB"}, {"Ctr128", SL_SI91X_AES_CTR, 16, "AES-128-CTR"},
    {"Ctr192", SL_SI91X_AES_CTR, 24, "AES-192-CTR"}, {"Ctr256", SL_SI91X_AES_CTR, 32, "AES-256-CTR"},
};

class NwpAesTest : public NwpCryptoTest, public ::testing::WithParamInterface<AesCase> {};

// Encrypts and decrypts with the plain key and with its wrapped form; every
// result equals OpenSSL's.
TEST_P(NwpAesTest, MatchesOpenSslWithPlainAndWrappedKey) {
    const AesCase c = GetParam();
    auto outcome = run([c] {
        const Bytes key = pattern(c.key_size, 0x21);
        const Bytes iv = pattern(16, 0x90);
        const Bytes message = pattern(64, 0x03);
        // ECB takes no IV, so OpenSSL gets an empty one here and the config below gets a null
        // pointer.
        const Bytes expected = ossl::cipher(c.openssl, true, key, c.mode == SL_SI91X_AES_ECB ? Bytes{} : iv, message);
        const Bytes wrapped = wrap(key);
        // 16-byte keys wrap to 16 bytes, while 24- and 32-byte keys wrap to 32, the key padded out
        // to whole AES blocks.
        ASSERT_EQ(wrapped.size(), c.key_size == 16 ? 16u : 32u);
        // Comparing the first block shows that wrapping really changed the key bytes.
        EXPECT_NE(Bytes(wrapped.begin(), wrapped.begin() + 16), Bytes(key.begin(), key.begin() + 16));

        // The plain and the wrapped key must give the same ciphertext and decrypt back to the
        // message.
        for (bool use_wrapped : {false, true}) {
            sl_si91x_aes_config_t config{};
            config.aes_mode = c.mode;
            config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
            config.msg = message.data();
            config.msg_length = static_cast<uint16_t>(message.size());
            config.iv = c.mode == SL_SI91X_AES_ECB ? nullptr : iv.data();
            config.key_config.key_type = use_wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
            config.key_config.key_size = static_cast<uint32_t>(c.key_size);
            config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
            std::memcpy(config.key_config.wrap_iv, kWrapIv, 16);
            const Bytes& buffer = use_wrapped ? wrapped : key;
            // key_buffer holds whichever form is in use, while key_size stays the plain key's
            // size; for a wrapped 24-byte key the buffer holds 32 bytes and key_size says 24.
            std::memcpy(config.key_config.key_buffer, buffer.data(), buffer.size());
            Bytes output(message.size());
            ASSERT_EQ(sl_si91x_aes(&config, output.data()), SL_STATUS_OK) << "wrapped " << use_wrapped;
            EXPECT_EQ(output, expected) << "wrapped " << use_wrapped;

            // Decryption reuses the config; only the direction and the input change, and the IV
            // and key stay as they were.
            config.encrypt_decrypt = SL_SI91X_AES_DECRYPT;
            config.msg = output.data();
            Bytes back(message.size());
            ASSERT_EQ(sl_si91x_aes(&config, back.data()), SL_STATUS_OK);
            EXPECT_EQ(back, message);
        }
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Modes, NwpAesTest, ::testing::ValuesIn(kAesCases), wren::test::CaseName());

TEST_F(NwpCryptoTest, AesRefusesPartialBlocksAndAMissingIv) {
    auto outcome = run([] {
        const Bytes key = pattern(16, 1);
        const Bytes message = pattern(20, 2);
        sl_si91x_aes_config_t config{};
        config.aes_mode = SL_SI91X_AES_CBC;
        config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
        config.msg = message.data();
        config.msg_length = 20;
        config.key_config.key_size = 16;
        std::memcpy(config.key_config.key_buffer, key.data(), 16);
        Bytes output(32);
        const uint8_t iv[16] = {};
        config.iv = iv;
        // 20 bytes is not a whole number of 16-byte blocks, so the request is refused even though
        // the IV is present.
        EXPECT_EQ(sl_si91x_aes(&config, output.data()), SL_STATUS_INVALID_PARAMETER);
        config.msg_length = 16;
        config.iv = nullptr;
        // A whole block in CBC mode with no IV gives a null-pointer error.
        EXPECT_EQ(sl_si91x_aes(&config, output.data()), SL_STATUS_NULL_POINTER);
        config.aes_mode = SL_SI91X_AES_ECB;
        // ECB uses no IV, so the same config with a null IV succeeds.
        EXPECT_EQ(sl_si91x_aes(&config, output.data()), SL_STATUS_OK);
    });
    EXPECT_FINISHED(outcome);
}

struct EcdsaCase {
    const char* name;
    sl_si91x_ecc_curve_type_t curve;
    sl_si91x_ecdsa_sha_mode_t hash;
    const char* openssl_curve;
    const char* openssl_md;
};

const EcdsaCase kEcdsaCases[] = {
    {"P256Sha256", SL_SI91X_ECC_SECP256R1, SL_SI91X_ECDSA_SHA_256, "P-256", "SHA256"},
    {"P256Sha384", SL_SI91X_ECC_SECP256R1, SL_SI91X_ECDSA_SHA_384, "P-256", "SHA384"},
    {"P256Sha512", SL_SI91X_ECC_SECP256R1, SL_SI91X_ECDSA_SHA_512, "P-256", "SHA512"},
    {"P224Sha256", SL_SI91X_ECC_SECP224R1, SL_SI91X_ECDSA_SHA_256, "P-224", "SHA256"},
};

class NwpEcdsaTest : public NwpCryptoTest, public ::testing::WithParamInterface<EcdsaCase> {};

// A signature made by the NWP, with the plain key and with the wrapped one,
// holds for OpenSSL against the key's public point and for the NWP's own
// verification; a different message fails both.
TEST_P(NwpEcdsaTest, SignaturesHoldForOpenSslAndTheNwpAndFailForAnotherMessage) {
    const EcdsaCase c = GetParam();
    auto outcome = run([c] {
        // P-224 private keys are 28 bytes and P-256 keys are 32.
        const size_t key_size = c.curve == SL_SI91X_ECC_SECP224R1 ? 28 : 32;
        const Bytes private_key = pattern(key_size, 0x11);
        // OpenSSL derives the public point from the private key without the NWP, so its
        // verification is an independent check of the signature.
        const Bytes point = ossl::public_point(c.openssl_curve, private_key);
        const Bytes message = pattern(130, 0x42);
        Bytes other = message;
        // other differs from message in one bit of byte 5, which must be enough to fail
        // verification.
        other[5] ^= 1;
        const Bytes wrapped = wrap(private_key);
        // Both 28- and 32-byte private keys wrap to 32 bytes, so the wrapped length passed below
        // is 32 on either curve.
        ASSERT_EQ(wrapped.size(), 32u);

        for (bool use_wrapped : {false, true}) {
            sl_si91x_ecdsa_config_t sign{};
            sign.ecdsa_operation = SL_SI91X_GENERATE_SIGNATURE;
            sign.curve_id = c.curve;
            sign.sha_mode = c.hash;
            sign.private_key = use_wrapped ? wrapped.data() : private_key.data();
            sign.private_key_length = use_wrapped ? 32 : static_cast<uint32_t>(key_size);
            sign.msg = message.data();
            sign.msg_length = static_cast<uint32_t>(message.size());
            sign.key_config.key_type = use_wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
            sign.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
            std::memcpy(sign.key_config.wrap_iv, kWrapIv, 16);
            Bytes signature(SL_SI91X_ECDSA_MAX_SIGNATURE_SIZE);
            // length goes in as the buffer's capacity and comes back as the signature's real size,
            // which the resize then uses.
            uint32_t length = static_cast<uint32_t>(signature.size());
            ASSERT_EQ(sl_si91x_ecdsa(&sign, signature.data(), &length), SL_STATUS_OK);
            signature.resize(length);
            EXPECT_TRUE(ossl::verify(c.openssl_curve, point, c.openssl_md, message, signature));
            EXPECT_FALSE(ossl::verify(c.openssl_curve, point, c.openssl_md, other, signature));

            for (const Bytes* checked : std::array<const Bytes*, 2>{&message, &other}) {
                sl_si91x_ecdsa_config_t verify{};
                verify.ecdsa_operation = SL_SI91X_VERIFY_SIGNATURE;
                verify.curve_id = c.curve;
                verify.sha_mode = c.hash;
                verify.public_key = point.data();
                verify.public_key_length = static_cast<uint32_t>(point.size());
                verify.signature = signature.data();
                verify.signature_length = length;
                verify.msg = checked->data();
                verify.msg_length = static_cast<uint32_t>(checked->size());
                // result starts at 0xAA, so a verification that wrote nothing could not pass as
                // either 1 or 0.
                uint8_t result = 0xAA;
                uint32_t result_length = 1;
                ASSERT_EQ(sl_si91x_ecdsa(&verify, &result, &result_length), SL_STATUS_OK);
                // Both verifications return OK; the outcome is carried in the result byte, 1 for
                // the signed message and 0 for the altered one, not in the status.
                EXPECT_EQ(result, checked == &message ? 1 : 0);
            }
        }
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Curves, NwpEcdsaTest, ::testing::ValuesIn(kEcdsaCases), wren::test::CaseName());

TEST_F(NwpCryptoTest, SigningTakesTheEnginesTimeAndRefusesAKeyOutsideTheCurve) {
    auto outcome = run([] {
        const Bytes message = pattern(32, 0);
        Bytes key(32, 0xFF);  // above the order of P-256
        sl_si91x_ecdsa_config_t sign{};
        sign.ecdsa_operation = SL_SI91X_GENERATE_SIGNATURE;
        sign.curve_id = SL_SI91X_ECC_SECP256R1;
        sign.sha_mode = SL_SI91X_ECDSA_SHA_256;
        sign.private_key = key.data();
        sign.private_key_length = 32;
        sign.msg = message.data();
        sign.msg_length = 32;
        Bytes signature(72);
        uint32_t length = 72;
        // The out-of-range key is refused as an invalid parameter and no signature is made.
        EXPECT_EQ(sl_si91x_ecdsa(&sign, signature.data(), &length), SL_STATUS_INVALID_PARAMETER);

        // A valid key in the same buffer the request points at.
        const Bytes valid = pattern(32, 0x11);
        // Copying into key changes the bytes sign.private_key already points at, so the next call
        // signs with the valid key without the config being touched.
        std::copy(valid.begin(), valid.end(), key.begin());
        const uint64_t start = now_ns();
        // The expected time works out as the command latency plus 8000 + 32 × 20 = 8640 ns of
        // hashing plus 4 200 000 ns for the signature, which is 4 208 640 ns beyond the latency.
        ASSERT_EQ(sl_si91x_ecdsa(&sign, signature.data(), &length), SL_STATUS_OK);
        // Mailbox latency, hashing 32 bytes, the P-256 signature.
        EXPECT_EQ(now_ns() - start, NwpModel::kCommandLatency + 8 * kNanosPerMicro + 32 * 20 + 4200 * kNanosPerMicro);
        // A buffer too small for the signature.
        length = 8;
        // An 8-byte buffer is smaller than the signature, so the call reports it would overflow.
        EXPECT_EQ(sl_si91x_ecdsa(&sign, signature.data(), &length), SL_STATUS_WOULD_OVERFLOW);
    });
    EXPECT_FINISHED(outcome);
}

struct HmacCase {
    const char* name;
    sl_si91x_hmac_sha_mode_t mode;
    const char* md;
    size_t key_size;
    size_t wrapped_size;
};

// The wrapped sizes follow the hash's block size: 64 bytes for SHA-1 and SHA-256, and 128 for
// SHA-384 and SHA-512. The 100-byte key also ends at 64 because it is hashed to 32 bytes first.
const HmacCase kHmacCases[] = {
    {"Sha1", SL_SI91X_HMAC_SHA_1, "SHA1", 20, 64},
    {"Sha256", SL_SI91X_HMAC_SHA_256, "SHA256", 32, 64},
    {"Sha384", SL_SI91X_HMAC_SHA_384, "SHA384", 48, 128},
    {"Sha512", SL_SI91X_HMAC_SHA_512, "SHA512", 64, 128},
    // Longer than the hash's block: HMAC hashes it first, and so does the
    // wrap.
    {"Sha256LongKey", SL_SI91X_HMAC_SHA_256, "SHA256", 100, 64},
};

class NwpHmacTest : public NwpCryptoTest, public ::testing::WithParamInterface<HmacCase> {};

TEST_P(NwpHmacTest, MacOfPlainAndWrappedKeyEqualsOpenSsls) {
    const HmacCase c = GetParam();
    auto outcome = run([c] {
        const Bytes key = pattern(c.key_size, 0x5A);
        const Bytes message = pattern(300, 0x07);
        const Bytes expected = ossl::hmac(c.md, key, message);
        const Bytes wrapped = wrap(key, SL_SI91X_HMAC_PADDING, c.mode);
        ASSERT_EQ(wrapped.size(), c.wrapped_size);
        for (bool use_wrapped : {false, true}) {
            const Bytes& given = use_wrapped ? wrapped : key;
            sl_si91x_hmac_config_t config{};
            config.hmac_mode = c.mode;
            config.msg = message.data();
            config.msg_length = static_cast<uint32_t>(message.size());
            config.key_config.key_type = use_wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
            // Unlike AES, key_size here is the size of the bytes actually given, so for a wrapped
            // key it is the wrapped length.
            config.key_config.key_size = static_cast<uint32_t>(given.size());
            config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
            std::memcpy(config.key_config.wrap_iv, kWrapIv, 16);
            // HMAC passes the key by pointer, where AES and wrap copy it into key_buffer.
            config.key_config.key = given.data();
            Bytes mac(expected.size());
            ASSERT_EQ(sl_si91x_hmac(&config, mac.data()), SL_STATUS_OK);
            EXPECT_EQ(mac, expected) << "wrapped " << use_wrapped;
        }
    });
    EXPECT_FINISHED(outcome);
}

INSTANTIATE_TEST_SUITE_P(Hashes, NwpHmacTest, ::testing::ValuesIn(kHmacCases), wren::test::CaseName());

TEST_F(NwpCryptoTest, ShaOfEveryModeEqualsOpenSsls) {
    struct Mode {
        sl_si91x_sha_mode_t mode;
        const char* md;
    };
    auto outcome = run([] {
        // 1400 bytes is the longest message that is accepted; 1401 bytes and an empty message are
        // both refused below.
        const Bytes message = pattern(1400, 0x33);
        for (const Mode m :
             {Mode{SL_SI91X_SHA_1, "SHA1"}, Mode{SL_SI91X_SHA_256, "SHA256"}, Mode{SL_SI91X_SHA_384, "SHA384"},
              Mode{SL_SI91X_SHA_512, "SHA512"}, Mode{SL_SI91X_SHA_224, "SHA224"}}) {
            const Bytes expected = ossl::digest(m.md, message);
            Bytes digest(expected.size());
            ASSERT_EQ(sl_si91x_sha(m.mode, message.data(), 1400, digest.data()), SL_STATUS_OK) << m.md;
            EXPECT_EQ(digest, expected) << m.md;
        }
        Bytes digest(64);
        EXPECT_EQ(sl_si91x_sha(SL_SI91X_SHA_256, message.data(), 1401, digest.data()), SL_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sl_si91x_sha(SL_SI91X_SHA_256, message.data(), 0, digest.data()), SL_STATUS_INVALID_PARAMETER);
    });
    EXPECT_FINISHED(outcome);
}

// The wrapped form is AES-256 of the zero-padded key under the device key;
// the device key is read from its region of the flash image at boot.
TEST_F(NwpCryptoTest, WrappingIsAesUnderTheDeviceKeyKeptInTheFlashImage) {
    // A 24-byte key, so wrapping must pad it with 8 zero bytes to 32.
    const Bytes key = pattern(24, 0x61);
    Bytes wrapped;
    Bytes region_key;
    auto outcome = run([&] {
        wrapped = wrap(key);
        // The key region is read straight from the flash chip; its bytes 8 to 39 are compared with
        // the 32-byte device key, and the first 8 bytes are skipped.
        const auto region = wren::sim::nwp::flash_chip().view(wren::sim::nwp::kNwpDeviceKeyRegion.address, 40);
        region_key.assign(region.begin() + 8, region.begin() + 40);
    });
    EXPECT_FINISHED(outcome);
    // The device key is read from nwp_crypto after the run, because the boot inside it loaded the
    // key from the region.
    const auto& device_key = nwp_crypto().device_key();
    EXPECT_EQ(region_key, Bytes(device_key.begin(), device_key.end()));
    Bytes padded = key;
    padded.resize(32, 0);
    // The wrapped bytes must equal OpenSSL's AES-256-CBC of the zero-padded key under the device
    // key with the wrap IV, which shows that the wrap adds nothing else.
    EXPECT_EQ(wrapped, ossl::cipher("AES-256-CBC", true, device_key, Bytes(kWrapIv, kWrapIv + 16), padded));
}

// Two devices (two identities) have different keys; a region that was
// never written or was torn gets the device's same key back at boot.
TEST_F(NwpCryptoTest, DeviceKeysDifferBetweenDevicesAndARegionLostIsRestoredAlike) {
    using wren::sim::nwp::DeviceIdentity;
    using wren::sim::nwp::identity_from_seed;
    // Two erased buffers, each filled with the key region for a different identity; their key
    // bytes, 8 to 39, must differ.
    std::vector<uint8_t> one(4096, 0xFF);
    std::vector<uint8_t> two(4096, 0xFF);
    wren::sim::nwp::fill_device_key_region(one, identity_from_seed(1));
    wren::sim::nwp::fill_device_key_region(two, identity_from_seed(2));
    EXPECT_NE(Bytes(one.begin() + 8, one.begin() + 40), Bytes(two.begin() + 8, two.begin() + 40));

    std::array<uint8_t, 32> before{};
    Bytes region_after;
    auto outcome = run([&] {
        before = nwp_crypto().device_key();
        auto& chip = wren::sim::nwp::flash_chip();
        // Erasing the region's sector and then resetting and rebooting the NWP forces the boot to
        // find the region gone. The key it restores must match the one from before, and the region
        // must be written again, no longer all 0xFF.
        chip.apply(wren::sim::nwp::FlashChip::erase_operation(wren::sim::nwp::kNwpDeviceKeyRegion.address));
        wren::sim::nwp::nwp_model().reset();
        ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
        const auto region = chip.view(wren::sim::nwp::kNwpDeviceKeyRegion.address, 48);
        region_after.assign(region.begin(), region.end());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(nwp_crypto().device_key(), before);
    EXPECT_NE(region_after, Bytes(48, 0xFF)) << "stored again";
}

TEST_F(NwpCryptoTest, RandomNumbersRepeatForTheSameSeedAndKeyAndDifferForAnotherKey) {
    // Each draw runs the health test, programs a four-word key and draws 100 bytes, so equal key
    // words must give equal bytes.
    auto draw = [](uint32_t key_word) {
        Bytes bytes(100);
        const uint32_t key[4] = {key_word, 2, 3, 4};
        EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
        EXPECT_EQ(sl_si91x_trng_program_key(key, 4), SL_STATUS_OK);
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 100), SL_STATUS_OK);
        return bytes;
    };
    auto outcome = run([&] {
        const Bytes first = draw(1);
        const Bytes again = draw(1);
        const Bytes other = draw(9);
        EXPECT_EQ(first, again);
        EXPECT_NE(first, other);
        // Also rules out a generator that answers with zeros.
        EXPECT_NE(first, Bytes(100, 0));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpCryptoTest, HealthTestTakesAMillisecondAndCanFail) {
    auto outcome = run([] {
        const uint64_t start = now_ns();
        // The health test costs the command latency plus kHealthTestTime in simulated time.
        EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
        EXPECT_EQ(now_ns() - start, NwpModel::kCommandLatency + NwpCrypto::kHealthTestTime);
        // From here on entropy calls fail with their own status instead of OK.
        nwp_crypto().fail_health_test(true);
        EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_TRNG_ENTROPY_FAILED);
    });
    EXPECT_FINISHED(outcome);
}

// The pool holds 1024 bytes and refills at 8 bytes a microsecond: right
// after draining it a large request must wait, a small one does not.
TEST_F(NwpCryptoTest, ADrainedPoolAnswersTryAgainUntilItHasRefilled) {
    auto outcome = run([] {
        Bytes bytes(1024);
        // The first request takes the whole 1024-byte pool.
        ASSERT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1024), SL_STATUS_OK);
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1024), SL_STATUS_TRNG_TRY_AGAIN);
        // The calls' own command latency lets a few bytes refill, enough for 4 bytes but not for
        // 1024.
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 4), SL_STATUS_OK);
        // 1 ms refills 8000 bytes at 8 bytes a microsecond, more than the pool holds, so a full
        // draw works again.
        wren::test::advance_ms(1);
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1024), SL_STATUS_OK);
        // The next two requests answer try-again whatever the pool holds, and the third succeeds.
        nwp_crypto().answer_try_again(2);
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1), SL_STATUS_TRNG_TRY_AGAIN);
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1), SL_STATUS_TRNG_TRY_AGAIN);
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1), SL_STATUS_OK);
        // 1025 bytes is more than the pool can ever hold, so the request is refused as invalid
        // rather than told to try again.
        EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 1025), SL_STATUS_INVALID_PARAMETER);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(NwpCryptoTest, CallsBeforeTheNwpBootsReturnNotInitialized) {
    // Runs the body directly with run_firmware, skipping the boot that run performs, so the NWP
    // has never started.
    auto outcome = run_firmware([] {
        uint8_t byte = 0;
        EXPECT_EQ(sl_si91x_trng_get_random_num(&byte, 1), SL_STATUS_NOT_INITIALIZED);
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
