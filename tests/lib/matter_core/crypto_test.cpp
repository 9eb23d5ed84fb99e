// Crypto entry points: published and independently computed vectors, the
// argument rules, key round trips, and SPAKE2+ with the session keys checked
// against an independent implementation (matter.js, run as a program).
#include "lib/matter_core/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/lib/matter_core/fake_platform.h"

using namespace chip;
using namespace chip::Crypto;

namespace {

// Decodes one pair of hex digits at a time; an odd final digit is dropped, and an empty string
// gives an empty vector.
std::vector<uint8_t> FromHex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes the high nibble first in lower case so the result compares directly with the lower-case
// expected strings.
std::string ToHex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 0xF];
    }
    return s;
}

TEST(CryptoTest, HkdfMatchesTheRfcVector) {
    const std::vector<uint8_t> ikm(22, 0x0b);
    const auto salt = FromHex("000102030405060708090a0b0c");
    const auto info = FromHex("f0f1f2f3f4f5f6f7f8f9");
    uint8_t okm[42];
    HKDF_sha hkdf;
    ASSERT_EQ(hkdf.HKDF_SHA256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), okm, 42),
              CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(okm, 42), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Besides checking the vector, probes the salt bounds: 15 and 33 bytes are refused while 16 and 32
// are accepted, so both ends of the range are inclusive.
TEST(CryptoTest, Pbkdf2MatchesOpenSslAndRefusesSaltsOutsideSixteenToThirtyTwoBytes) {
    // Reference from Python's hashlib (OpenSSL).
    const char* pw = "passwd";
    const char* salt = "saltsaltsaltsalt";
    uint8_t out[80];
    PBKDF2_sha256 pbkdf2;
    ASSERT_EQ(pbkdf2.pbkdf2_sha256(reinterpret_cast<const uint8_t*>(pw), 6, reinterpret_cast<const uint8_t*>(salt), 16,
                                   1000, 80, out),
              CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(out, 80),
              "9f83c0eca6b243c1fe298963a760e5ff7f013b75211262dfae0b2e944a5dc6c15d72fb14cd0d8a2805cd22"
              "940bd4cdc46d99b157677a5bae28de642348fea08fb73653adbb35ce7d109e22de5eca27de");
    // salt33 really is 33 bytes, so even the 33-byte call points at memory it owns.
    const uint8_t salt33[33] = {};
    // Reuses out as both a one-byte password and the 16-byte output, since only the returned
    // status matters here.
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(out, 1, salt33, 15, 1, 16, out), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(out, 1, salt33, 16, 1, 16, out), CHIP_NO_ERROR);
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(out, 1, salt33, 32, 1, 16, out), CHIP_NO_ERROR);
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(out, 1, salt33, 33, 1, 16, out), CHIP_ERROR_INVALID_ARGUMENT);
}

TEST(CryptoTest, AesCcmMatchesTheRfcVectorAndRejectsTamperingAndOddTags) {
    Aes128KeyHandle key;
    for (int i = 0; i < 16; i++) {
        key.raw[i] = uint8_t(0xC0 + i);
    }
    const auto nonce = FromHex("00000003020100a0a1a2a3a4a5");
    const auto aad = FromHex("0001020304050607");
    const auto plain = FromHex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    uint8_t ct[23];
    uint8_t tag[16];
    // Only the first 8 bytes of tag are written and compared; the rest of the 16-byte array is
    // used later for the longer tag.
    ASSERT_EQ(AES_CCM_encrypt(plain.data(), plain.size(), aad.data(), aad.size(), key, nonce.data(), nonce.size(), ct,
                              tag, 8),
              CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(ct, 23) + ToHex(tag, 8), "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0");
    uint8_t back[23];
    ASSERT_EQ(AES_CCM_decrypt(ct, 23, aad.data(), aad.size(), tag, 8, key, nonce.data(), nonce.size(), back),
              CHIP_NO_ERROR);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 23), plain);
    // Flipping a single ciphertext bit must make authentication fail, reported as
    // CHIP_ERROR_INTERNAL.
    ct[3] ^= 1;
    EXPECT_EQ(AES_CCM_decrypt(ct, 23, aad.data(), aad.size(), tag, 8, key, nonce.data(), nonce.size(), back),
              CHIP_ERROR_INTERNAL);
    // Empty plaintext and data, 16-byte tag (Python's cryptography agrees).
    ASSERT_EQ(AES_CCM_encrypt(nullptr, 0, nullptr, 0, key, nonce.data(), 13, nullptr, tag, 16), CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(tag, 16), "7957096160b4beb4d982e743f11a87c1");
    // A 10-byte tag is refused, while the 8-byte and 16-byte tags above are accepted.
    EXPECT_EQ(AES_CCM_encrypt(nullptr, 0, nullptr, 0, key, nonce.data(), 13, nullptr, tag, 10),
              CHIP_ERROR_INVALID_ARGUMENT);
}

TEST(CryptoTest, KeypairSignsVerifiesAndSurvivesSerialization) {
    P256Keypair key;
    ASSERT_EQ(key.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    const uint8_t msg[] = "attestation elements";
    P256ECDSASignature sig;
    ASSERT_EQ(key.ECDSA_sign_msg(msg, sizeof(msg), sig), CHIP_NO_ERROR);
    EXPECT_EQ(key.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), sig), CHIP_NO_ERROR);

    P256SerializedKeypair ser;
    ASSERT_EQ(key.Serialize(ser), CHIP_NO_ERROR);
    // 97 bytes matches a 65-byte uncompressed P-256 point followed by a 32-byte private scalar.
    EXPECT_EQ(ser.Length(), 97u);
    P256Keypair copy;
    ASSERT_EQ(copy.Deserialize(ser), CHIP_NO_ERROR);
    P256ECDSASignature sig2;
    ASSERT_EQ(copy.ECDSA_sign_msg(msg, sizeof(msg), sig2), CHIP_NO_ERROR);
    // The copy's signature is checked with the original key's public key, which proves the private
    // key survived the round trip.
    EXPECT_EQ(key.Pubkey().ECDSA_validate_msg_signature(msg, sizeof(msg), sig2), CHIP_NO_ERROR);

    // Removing one byte must make Deserialize refuse the buffer instead of reading a partial key.
    ASSERT_EQ(ser.SetLength(96), CHIP_NO_ERROR);
    EXPECT_EQ(copy.Deserialize(ser), CHIP_ERROR_INVALID_ARGUMENT);

    uint8_t hash[32];
    ASSERT_EQ(Hash_SHA256(msg, sizeof(msg), hash), CHIP_NO_ERROR);
    // The flipped bit makes the signature well-formed but wrong, so the result is
    // CHIP_ERROR_INVALID_SIGNATURE.
    sig.Bytes()[10] ^= 0x01;
    EXPECT_EQ(key.Pubkey().ECDSA_validate_hash_signature(hash, 32, sig), CHIP_ERROR_INVALID_SIGNATURE);
    // At 63 bytes the length itself is wrong, so this fails with CHIP_ERROR_INVALID_ARGUMENT
    // rather than a signature mismatch.
    ASSERT_EQ(sig.SetLength(63), CHIP_NO_ERROR);
    EXPECT_EQ(key.Pubkey().ECDSA_validate_hash_signature(hash, 32, sig), CHIP_ERROR_INVALID_ARGUMENT);

    // Both sides of an ECDH agree.
    P256Keypair other;
    ASSERT_EQ(other.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
    P256ECDHDerivedSecret a;
    P256ECDHDerivedSecret b;
    ASSERT_EQ(key.ECDH_derive_secret(other.Pubkey(), a), CHIP_NO_ERROR);
    ASSERT_EQ(other.ECDH_derive_secret(key.Pubkey(), b), CHIP_NO_ERROR);
    // Each side combines its own private key with the other side's public key, and both must reach
    // the same 32-byte secret.
    EXPECT_EQ(ToHex(a.ConstBytes(), 32), ToHex(b.ConstBytes(), 32));
    uint8_t r[1];
    // A request for zero random bytes is refused as an argument error.
    EXPECT_EQ(DRBG_get_bytes(r, 0), CHIP_ERROR_INVALID_ARGUMENT);
}

TEST(CryptoTest, RawAndDerSignaturesConvertBothWays) {
    uint8_t raw[64] = {};
    // The DER INTEGER r=1 encodes as 02 01 01.
    raw[31] = 1;     // r = 1
    // s begins with 0x80, so it needs a leading 00 to stay positive: 02 21 00 80 and then 31 zero
    // bytes, 35 bytes in all.
    raw[32] = 0x80;  // s with its top bit set: needs a leading zero
    uint8_t der[72];
    MutableByteSpan derSpan(der);
    ASSERT_EQ(EcdsaRawSignatureToAsn1(32, ByteSpan(raw), derSpan), CHIP_NO_ERROR);
    // The SEQUENCE length 0x26 is 38, which is the 3 bytes of r plus the 35 bytes of s.
    EXPECT_EQ(ToHex(der, derSpan.size()), "3026020101022100" + std::string("80") + std::string(62, '0'));
    uint8_t back[64];
    MutableByteSpan backSpan(back);
    ASSERT_EQ(EcdsaAsn1SignatureToRaw(32, derSpan, backSpan), CHIP_NO_ERROR);
    EXPECT_EQ(ToHex(back, 64), ToHex(raw, 64));
}

// A child process with a line-based conversation on stdin/stdout.
class Peer {
public:
    // Forks a child that runs node on the peer script in dir; the child's stdin reads from in[0]
    // and its stdout writes to out[1], while the parent writes to in[1] and reads from out[0].
    explicit Peer(const std::string& dir) {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string script = dir + "/spake2p_peer.mjs";
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            // Reached only if execlp fails; _exit avoids running the parent's exit handlers inside
            // the child.
            _exit(127);
        }
        // The parent closes its copies of the child's pipe ends, so a read sees end-of-file once
        // the child exits and Receive then returns an empty string.
        close(in[0]);
        close(out[1]);
        mTo = fdopen(in[1], "w");
        mFrom = fdopen(out[0], "r");
    }
    // Closing mTo first gives the child end-of-file on its stdin so it can finish; waiting before
    // that could hang on a peer still waiting for input.
    ~Peer() {
        std::fclose(mTo);
        std::fclose(mFrom);
        int status = 0;
        waitpid(mPid, &status, 0);
    }
    void Send(const std::string& line) {
        // Each message is one line, flushed at once, because the peer answers line by line.
        std::fprintf(mTo, "%s\n", line.c_str());
        std::fflush(mTo);
    }
    // Finds the first "name":" in the line and returns the text up to the next quote, so it reads
    // only string-valued fields; a missing field gives an empty string.
    std::string Field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const size_t at = line.find(key);
        if (at == std::string::npos) {
            return "";
        }
        return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
    }
    std::string Receive() {
        char buf[2048];
        // Keeps the trailing newline, which Field ignores; returns an empty string on end-of-file
        // or error.
        return std::fgets(buf, sizeof(buf), mFrom) ? std::string(buf) : std::string();
    }

private:
    pid_t mPid = -1;
    FILE* mTo = nullptr;
    FILE* mFrom = nullptr;
};

class Spake2pTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/spake2p-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // node resolves imports relative to the script's own directory, so the copied script finds
        // the matter.js modules through this link.
        ASSERT_EQ(symlink(WREN_MATTERJS_DIR "/node_modules", (dir + "/node_modules").c_str()), 0);
        const std::string cp = std::string("cp ") + WREN_TEST_SOURCE_DIR "/spake2p_peer.mjs " + dir;
        ASSERT_EQ(std::system(cp.c_str()), 0);
    }
    void TearDown() override {
        std::system(("rm -rf " + dir).c_str());
    }

    // One PASE exchange: matter.js proves `proverPasscode`, we verify with
    // the verifier of `devicePasscode`.
    void Run(uint32_t devicePasscode, uint32_t proverPasscode, bool expectMatch) {
        // 16 bytes, the shortest salt the PBKDF2 bound allows.
        const auto salt = FromHex("5350414b453250204b65792053616c74");  // 16 bytes
        const auto context = FromHex("0101010101010101010101010101010101010101010101010101010101010101");
        const uint32_t iterations = 1000;
        Spake2pVerifier verifier;
        // The device side stores only w0 and L, which are derived from devicePasscode.
        ASSERT_EQ(verifier.Generate(iterations, ByteSpan(salt.data(), salt.size()), devicePasscode), CHIP_NO_ERROR);

        Peer peer(dir);
        peer.Send("{\"passcode\":" + std::to_string(proverPasscode) + ",\"salt\":\"" + ToHex(salt.data(), 16) +
                  "\",\"iterations\":1000,\"context\":\"" + ToHex(context.data(), 32) + "\"}");
        const std::string first = peer.Receive();
        ASSERT_FALSE(first.empty()) << "matter.js did not answer";
        // w0 (32 bytes) and L (a 65-byte point) are compared only when both sides use the same
        // passcode.
        if (devicePasscode == proverPasscode) {
            // Our verifier data equals matter.js's from the same passcode.
            EXPECT_EQ(ToHex(verifier.mW0, 32), peer.Field(first, "w0"));
            EXPECT_EQ(ToHex(verifier.mL, 65), peer.Field(first, "L"));
        }
        // If the field is missing, FromHex gives an empty vector and the size check below stops
        // the test.
        const auto X = FromHex(peer.Field(first, "X"));
        ASSERT_EQ(X.size(), 65u);

        Spake2p_P256_SHA256_HKDF_HMAC spake;
        ASSERT_EQ(spake.Init(context.data(), context.size()), CHIP_NO_ERROR);
        ASSERT_EQ(spake.BeginVerifier(verifier.mW0, 32, verifier.mL, 65), CHIP_NO_ERROR);
        // The 97-byte output is Y (65 bytes) followed by cB (32 bytes), which is why the message
        // below splits it at offset 65.
        uint8_t ycb[97];
        size_t ycbLength = sizeof(ycb);
        ASSERT_EQ(spake.ComputeRoundTwo(X.data(), X.size(), ycb, ycbLength), CHIP_NO_ERROR);
        peer.Send("{\"Y\":\"" + ToHex(ycb, 65) + "\",\"cB\":\"" + ToHex(ycb + 65, 32) + "\"}");
        const std::string second = peer.Receive();
        ASSERT_FALSE(second.empty());
        const auto cA = FromHex(peer.Field(second, "cA"));
        // With different passcodes, the cB the peer reports differs from ours and our check of the
        // peer's cA fails.
        if (!expectMatch) {
            EXPECT_NE(peer.Field(second, "cB"), ToHex(ycb + 65, 32));
            EXPECT_EQ(spake.KeyConfirm(cA.data(), cA.size()), CHIP_ERROR_INTERNAL);
            return;
        }
        EXPECT_EQ(peer.Field(second, "cB"), ToHex(ycb + 65, 32));
        ASSERT_EQ(spake.KeyConfirm(cA.data(), cA.size()), CHIP_NO_ERROR);
        uint8_t ke[16];
        size_t keLength = sizeof(ke);
        // Ke is read only after KeyConfirm succeeds.
        ASSERT_EQ(spake.GetKeys(ke, keLength), CHIP_NO_ERROR);
        EXPECT_EQ(ToHex(ke, 16), peer.Field(second, "Ke"));
        Aes128KeyHandle i2r;
        Aes128KeyHandle r2i;
        uint8_t challenge[16];
        // Uses an empty salt and the info string "SessionKeys"; the peer's sessionKeys field is
        // the 48 bytes i2r, r2i and challenge, in that order.
        ASSERT_EQ(DeriveSessionKeys(ByteSpan(ke, 16), ByteSpan(), "SessionKeys", i2r, r2i, challenge), CHIP_NO_ERROR);
        EXPECT_EQ(ToHex(i2r.raw, 16) + ToHex(r2i.raw, 16) + ToHex(challenge, 16), peer.Field(second, "sessionKeys"));
    }

    std::string dir;
};

TEST_F(Spake2pTest, VerifierAgreesWithAnIndependentProverOnKeysAndConfirmation) {
    // Both sides use the same passcode, so keys and confirmations must match.
    Run(20202021, 20202021, true);
}

TEST_F(Spake2pTest, WrongPasscodeFailsKeyConfirmation) {
    // The passcodes differ by one, so the exchange must fail at key confirmation.
    Run(20202021, 20202022, false);
}

}  // namespace
