// The crypto engine access on the NWP model: sizes and modes it refuses,
// results checked against OpenSSL, wrapped keys in use, and the binding of
// mbedTLS to the firmware.
#include "targets/wren/kesu_hal/crypto.h"

#include <array>
#include <cstring>
#include <vector>

#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/thread.h"
#include "mbedtls/platform.h"
#include "mbedtls/threading.h"
#include "psa/crypto.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/nwp_boot.h"
#include "tests/support/openssl_check.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

namespace ossl = wren::test::ossl;
using ::testing::Contains;
using ::testing::HasSubstr;
using wren::test::KesuTest;
using wren::test::hal::tagged;
using Bytes = std::vector<uint8_t>;
using wren::test::pattern;

// Searches the whole captured log, so text logged by any earlier step of the same test also
// matches; checks for absence must come before anything that logs the text.
bool log_has(const std::string& text) {
    return wren::test::captured_log().find(text) != std::string::npos;
}

// Fixture whose run boots the NWP inside the simulated kernel before the test body, so every
// crypto call reaches a running NWP.
class CryptoTest : public KesuTest {
protected:
    // The body is captured by copy into the kernel lambda, and the returned SimOutcome is what
    // EXPECT_FINISHED inspects afterwards.
    wren::test::SimOutcome run(std::function<void()> body) {
        return run_kernel([body] {
            // ASSERT_EQ inside a lambda only returns from that lambda, so a failed boot skips the
            // body without touching the engine.
            ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
            body();
        });
    }
};

// One CBC key checks the result against OpenSSL, the byte count written, a round trip, and the
// refusals for a partial block, an empty input and a missing IV, then ECB and a bad key size.
TEST_F(CryptoTest, AesCbcOf32BytesMatchesOpenSslAndRefusesPartialBlocksAndAMissingIv) {
    auto outcome = run([] {
        const Bytes key = pattern(16, 1);
        const Bytes iv = pattern(16, 2);
        const Bytes input = pattern(32, 3);
        KesuHalCryptoAes* aes =
            kesu_hal_crypto_aes_init(KesuHalCryptoAesModeCBC, key.data(), 16, KesuHalCryptoWrappingModeOff);
        ASSERT_NE(aes, nullptr);
        // 48 bytes filled with 0xEE: the 16 bytes past the 32-byte result act as a guard, so a
        // write beyond the input length shows at the check on output[32].
        Bytes output(48, 0xEE);
        ASSERT_TRUE(kesu_hal_crypto_aes_encrypt(aes, iv.data(), input.data(), 32, output.data()));
        // Only the first 32 bytes are the ciphertext; the guard tail is checked on its own below.
        EXPECT_EQ(Bytes(output.begin(), output.begin() + 32), ossl::cipher("AES-128-CBC", true, key, iv, input));
        EXPECT_EQ(output[32], 0xEE) << "exactly 32 bytes written";
        Bytes back(32);
        // Decrypting with the same key and IV must return the original 32 bytes.
        ASSERT_TRUE(kesu_hal_crypto_aes_decrypt(aes, iv.data(), output.data(), 32, back.data()));
        EXPECT_EQ(back, input);

        // 20 is not a multiple of the 16-byte block and 0 is no data, so both are refused; CBC
        // also refuses a null IV.
        EXPECT_FALSE(kesu_hal_crypto_aes_encrypt(aes, iv.data(), input.data(), 20, output.data()));
        EXPECT_FALSE(kesu_hal_crypto_aes_encrypt(aes, iv.data(), input.data(), 0, output.data()));
        EXPECT_FALSE(kesu_hal_crypto_aes_encrypt(aes, nullptr, input.data(), 32, output.data()));
        kesu_hal_crypto_aes_deinit(aes);

        // ECB takes no IV, so nullptr is accepted here where CBC refused it, and OpenSSL is given
        // an empty IV to match.
        aes = kesu_hal_crypto_aes_init(KesuHalCryptoAesModeECB, key.data(), 16, KesuHalCryptoWrappingModeOff);
        ASSERT_TRUE(kesu_hal_crypto_aes_encrypt(aes, nullptr, input.data(), 32, output.data()));
        EXPECT_EQ(Bytes(output.begin(), output.begin() + 32), ossl::cipher("AES-128-ECB", true, key, {}, input));
        kesu_hal_crypto_aes_deinit(aes);

        // 20 bytes is none of the 16, 24 or 32 accepted elsewhere, so init returns null and logs
        // an error tagged E/Crypto.
        EXPECT_EQ(kesu_hal_crypto_aes_init(KesuHalCryptoAesModeCTR, key.data(), 20, KesuHalCryptoWrappingModeOff),
                  nullptr);
        EXPECT_TRUE(log_has(tagged("E", "Crypto", "Invalid key size")));
    });
    EXPECT_FINISHED(outcome);
}

// A wrapped key used with wrapping on gives what its plain key gives, for
// every key size: all of a 192-bit key's 32-byte wrapped form reaches the
// NWP.
TEST_F(CryptoTest, WrappedAesKeysOfEverySizeEncryptAsTheirPlainKeys) {
    auto outcome = run([] {
        const Bytes iv = pattern(16, 9);
        const Bytes input = pattern(64, 4);
        // Each size in bytes maps to the cipher name built below, for example 24 gives "AES-" +
        // 192 + "-CTR".
        for (size_t key_size : {16u, 24u, 32u}) {
            const Bytes key = pattern(key_size, 0x30);
            // The wrapped buffer is 32 bytes for every key size, so a 16-byte key still has a
            // 32-byte wrapped form.
            Bytes wrapped(32, 0);
            kesu_hal_crypto_wrap_key(key_size, key.data(), wrapped.data());
            // The wrapped form's first 16 bytes must differ from the plain key, showing that
            // wrapping changed what is passed on.
            EXPECT_NE(Bytes(wrapped.begin(), wrapped.begin() + 16), Bytes(key.begin(), key.begin() + 16));
            // The plain key's size is passed, not the wrapped buffer's 32, together with
            // WrappingModeOn.
            KesuHalCryptoAes* aes = kesu_hal_crypto_aes_init(KesuHalCryptoAesModeCTR, wrapped.data(), key_size,
                                                             KesuHalCryptoWrappingModeOn);
            Bytes output(64);
            // Streaming key_size into the failure message marks which of the three sizes failed.
            ASSERT_TRUE(kesu_hal_crypto_aes_encrypt(aes, iv.data(), input.data(), 64, output.data())) << key_size;
            const std::string name = "AES-" + std::to_string(key_size * 8) + "-CTR";
            EXPECT_EQ(output, ossl::cipher(name.c_str(), true, key, iv, input)) << key_size;
            kesu_hal_crypto_aes_deinit(aes);
        }
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoTest, EcdsaSignatureReportsItsLengthAndVerifiesOnlyAgainstItsOwnKey) {
    auto outcome = run([] {
        const Bytes private_key = pattern(32, 0x41);
        const Bytes other_private = pattern(32, 0x42);
        // Public points come from OpenSSL, so the verifier is checked against an independent
        // derivation from each private key.
        const Bytes point = ossl::public_point("P-256", private_key);
        const Bytes other_point = ossl::public_point("P-256", other_private);
        const Bytes message = pattern(100, 5);

        KesuHalCryptoEcdsa* signer = kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaModeSha256, private_key.data(),
                                                                     32, KesuHalCryptoWrappingModeOff);
        ASSERT_NE(signer, nullptr);
        // The length is in and out: it goes in as the buffer's capacity of 80 and comes back as
        // the signature's size.
        Bytes signature(80);
        size_t length = signature.size();
        ASSERT_TRUE(kesu_hal_crypto_ecdsa_sign(signer, message.data(), message.size(), signature.data(), &length));
        // The reported length must lie between 8 and 72 bytes, and the buffer is trimmed to it
        // before OpenSSL verifies it.
        EXPECT_GE(length, 8u);
        EXPECT_LE(length, 72u);
        signature.resize(length);
        EXPECT_TRUE(ossl::verify("P-256", point, "SHA256", message, signature));
        kesu_hal_crypto_ecdsa_deinit(signer);

        KesuHalCryptoEcdsa* verifier =
            kesu_hal_crypto_ecdsa_verify_init(KesuHalCryptoEcdsaModeSha256, point.data(), 65);
        EXPECT_TRUE(kesu_hal_crypto_ecdsa_verify(verifier, message.data(), message.size(), signature.data(), length));
        kesu_hal_crypto_ecdsa_deinit(verifier);
        // Checked before the failing verification below, since log_has would otherwise find that
        // later line.
        EXPECT_FALSE(log_has(tagged("D", "Crypto", "Failed to verify data")));

        verifier = kesu_hal_crypto_ecdsa_verify_init(KesuHalCryptoEcdsaModeSha256, other_point.data(), 65);
        EXPECT_FALSE(kesu_hal_crypto_ecdsa_verify(verifier, message.data(), message.size(), signature.data(), length));
        kesu_hal_crypto_ecdsa_deinit(verifier);
        // A failed verification logs at level D and the line ends in CRLF.
        EXPECT_TRUE(log_has(tagged("D", "Crypto", "Failed to verify data") + "\r\n"));

        // A 31-byte private key is refused for the 32 bytes this P-256 signer uses, and a 64-byte
        // point is refused by the verifier.
        EXPECT_EQ(kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaModeSha256, private_key.data(), 31,
                                                  KesuHalCryptoWrappingModeOff),
                  nullptr);
        EXPECT_EQ(kesu_hal_crypto_ecdsa_verify_init(KesuHalCryptoEcdsaModeSha256, point.data(), 64), nullptr);
    });
    EXPECT_FINISHED(outcome);
}

// A 28-byte private key is wrapped into a 32-byte buffer and used with SHA384 mode; only the
// 28-byte size tells which curve to use, which OpenSSL confirms as P-224.
TEST_F(CryptoTest, WrappedP224KeySignsForItsPublicKey) {
    auto outcome = run([] {
        const Bytes private_key = pattern(28, 0x17);
        Bytes wrapped(32);
        // The plain size of 28 is passed, while the wrapped form fills all 32 bytes of its buffer.
        kesu_hal_crypto_wrap_key(28, private_key.data(), wrapped.data());
        KesuHalCryptoEcdsa* signer = kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaModeSha384, wrapped.data(), 28,
                                                                     KesuHalCryptoWrappingModeOn);
        const Bytes message = pattern(64, 1);
        Bytes signature(80);
        size_t length = signature.size();
        ASSERT_TRUE(kesu_hal_crypto_ecdsa_sign(signer, message.data(), message.size(), signature.data(), &length));
        signature.resize(length);
        // OpenSSL derives the public point from the unwrapped key, so a pass shows that the engine
        // used the key the wrap was made from.
        EXPECT_TRUE(ossl::verify("P-224", ossl::public_point("P-224", private_key), "SHA384", message, signature));
        kesu_hal_crypto_ecdsa_deinit(signer);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoTest, NwpFailureToSignIsLoggedWithItsCode) {
    auto outcome = run([] {
        // Sign init accepts this key; the NWP only rejects it when asked to sign.
        const Bytes invalid(32, 0);  // zero is no private key
        KesuHalCryptoEcdsa* signer = kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaModeSha256, invalid.data(), 32,
                                                                     KesuHalCryptoWrappingModeOff);
        Bytes signature(80);
        size_t length = signature.size();
        // The 4-byte message is taken from the same zero buffer; its content does not matter
        // because signing fails.
        EXPECT_FALSE(kesu_hal_crypto_ecdsa_sign(signer, invalid.data(), 4, signature.data(), &length));
        // On failure the length is left as it was passed in, the buffer's capacity of 80.
        EXPECT_EQ(length, 80u);
        // The error line carries the status code returned by the NWP as eight hex digits.
        EXPECT_TRUE(log_has(tagged("E", "Crypto", "Failed to sign data, Error Code : 0x00000021")));
        kesu_hal_crypto_ecdsa_deinit(signer);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoTest, HmacWithPlainAndWrappedKeyMatchesOpenSsl) {
    auto outcome = run([] {
        const Bytes key = pattern(48, 0x70);
        const Bytes message = pattern(200, 8);
        // Computed once from the plain key; both the plain and the wrapped pass must match it.
        const Bytes expected = ossl::hmac("SHA384", key, message);
        Bytes wrapped(128);
        size_t wrapped_size = 0;
        // The HMAC wrap reports its own output size through wrapped_size: 128 bytes for this
        // 48-byte SHA-384 key, filling the buffer.
        kesu_hal_crypto_hmac_wrap_key(48, key.data(), KesuHalCryptoHmacShaModeSha384, wrapped.data(), &wrapped_size);
        EXPECT_EQ(wrapped_size, 128u);
        // The same digest is made once from the plain key with wrapping off and once from the
        // wrapped form with wrapping on.
        for (bool use_wrapped : {false, true}) {
            KesuHalCryptoHmac* hmac =
                kesu_hal_crypto_hmac_init(KesuHalCryptoHmacShaModeSha384, use_wrapped ? wrapped.data() : key.data(),
                                          use_wrapped ? wrapped_size : key.size(),
                                          use_wrapped ? KesuHalCryptoWrappingModeOn : KesuHalCryptoWrappingModeOff);
            Bytes mac(48);
            // 48 bytes is the SHA-384 MAC size; the same call with room for only 32 is refused
            // just after.
            ASSERT_TRUE(kesu_hal_crypto_hmac_digest(hmac, message.data(), message.size(), mac.data(), 48));
            EXPECT_EQ(mac, expected);
            EXPECT_FALSE(kesu_hal_crypto_hmac_digest(hmac, message.data(), message.size(), mac.data(), 32));
            kesu_hal_crypto_hmac_deinit(hmac);
        }
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoTest, Sha224NeedsA28ByteDigestBuffer) {
    auto outcome = run([] {
        const Bytes message = pattern(50, 3);
        Bytes digest(32);
        // For the mode named Sha244 a 32-byte digest size is refused, and only 28 is accepted, the
        // SHA-224 digest size that OpenSSL confirms.
        EXPECT_FALSE(kesu_hal_crypto_sha(KesuHalCryptoShaModeSha244, message.data(), 50, digest.data(), 32));
        ASSERT_TRUE(kesu_hal_crypto_sha(KesuHalCryptoShaModeSha244, message.data(), 50, digest.data(), 28));
        digest.resize(28);
        EXPECT_EQ(digest, ossl::digest("SHA224", message));
        // KesuHalCryptoShaModeMAX is the enumeration's bound, not a mode, so it is refused.
        EXPECT_FALSE(kesu_hal_crypto_sha(KesuHalCryptoShaModeMAX, message.data(), 50, digest.data(), 28));
        // A zero-length message is refused even with a valid mode and digest size.
        EXPECT_FALSE(kesu_hal_crypto_sha(KesuHalCryptoShaModeSha256, message.data(), 0, digest.data(), 32));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoTest, AKeyThatCannotBeWrappedStopsTheSystem) {
    // The NWP is not running: the wrap request cannot be served.
    auto outcome = run_kernel([] {
        const Bytes key = pattern(16, 1);
        Bytes wrapped(16);
        // wrap_key returns nothing; its failure stops the system, which EXPECT_HALT checks outside
        // the kernel.
        kesu_hal_crypto_wrap_key(16, key.data(), wrapped.data());
    });
    EXPECT_HALT(outcome, "Failed to wrap key");
    // The log line carries the status code of the failed wrap request and is read after the halt.
    EXPECT_TRUE(log_has(tagged("E", "Crypto", "Failed to wrap key: 0x00000011")));
}

// After the HAL's start-up, mbedTLS allocates from the firmware heap, and
// its mutexes are kernel-layer mutexes that block a second thread.
TEST_F(CryptoTest, MbedTlsUsesTheFirmwareHeapAndKernelMutexes) {
    // run_kernel without the NWP boot: only the HAL's binding of mbedTLS is under test here.
    auto outcome = run_kernel([] {
        const size_t free_before = memmgr_get_free_heap();
        void* block = mbedtls_calloc(1, 400);
        ASSERT_NE(block, nullptr);
        // The free heap must drop by at least 400 bytes; allocator overhead may take more, hence
        // LE rather than EQ.
        EXPECT_LE(memmgr_get_free_heap(), free_before - 400);
        mbedtls_free(block);
        // Freeing returns exactly what the allocation took, so the heap is back to its earlier
        // size.
        EXPECT_EQ(memmgr_get_free_heap(), free_before);

        // Zero-initialised before mbedtls_mutex_init, so the kernel-side mutex starts from a known
        // state.
        mbedtls_threading_mutex_t mutex{};
        mbedtls_mutex_init(&mutex);
        ASSERT_EQ(mbedtls_mutex_lock(&mutex), 0);
        bool other_got_it = false;
        // The thread function is a captureless lambda so it converts to a function pointer; its
        // context is given later through kesu_thread_set_context, not at allocation.
        KesuThread* other = kesu_thread_alloc_ex(
            "Other", 2048,
            [](void* context) -> int32_t {
                // The context pairs the shared mutex with the flag the thread sets once it holds
                // that mutex.
                auto* m = static_cast<std::pair<mbedtls_threading_mutex_t*, bool*>*>(context);
                mbedtls_mutex_lock(m->first);
                *m->second = true;
                mbedtls_mutex_unlock(m->first);
                return 0;
            },
            nullptr);
        // The context lives on this body's stack; it stays valid because the thread is joined
        // before the body returns.
        std::pair<mbedtls_threading_mutex_t*, bool*> context{&mutex, &other_got_it};
        kesu_thread_set_context(other, &context);
        kesu_thread_start(other);
        // 10 ms of simulated time with the mutex held: the other thread must still be blocked in
        // its lock call.
        wren::test::advance_ms(10);
        EXPECT_FALSE(other_got_it);
        // Unlocking lets the other thread take the mutex and set the flag; the join then waits for
        // it to finish.
        ASSERT_EQ(mbedtls_mutex_unlock(&mutex), 0);
        kesu_thread_join(other);
        EXPECT_TRUE(other_got_it);
        kesu_thread_free(other);
        mbedtls_mutex_free(&mutex);

        // PSA draws its randomness from the SoC's generator.
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
        std::array<uint8_t, 16> random{};
        EXPECT_EQ(psa_generate_random(random.data(), random.size()), PSA_SUCCESS);
        // Compared with an all-zero array, to show that the call wrote into the buffer; a real
        // 16-byte draw is all zero only with negligible chance.
        EXPECT_NE(random, (std::array<uint8_t, 16>{}));
        // Releases what psa_crypto_init set up before the body ends.
        mbedtls_psa_crypto_free();
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
