/*
 * Models the NWP's crypto engine and random number generator as a subsystem of the NWP model. Each
 * command handler parses its payload with RequestReader, checks every field, runs the operation
 * through OpenSSL and answers with a status, any output and a simulated duration. Keys arrive
 * either in the clear or wrapped with AES-256 under a per-device key. boot() loads that key from
 * its flash region, or derives it again from the identity's secret and rewrites the record. Random
 * bytes come from a seeded counter passed through mix(), reset at boot and by the program-key
 * command, and handed out only while a pool that refills at a fixed byte rate holds enough.
 */
#include "sim/nwp/nwp_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <optional>

#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "sim/nwp/openssl_handles.h"
#include "sim/nwp/sl_status.h"

namespace wren::sim::nwp {

// The constructor registers the engine's command handlers with `model`, so creating the engine is
// what makes those commands answerable.
std::unique_ptr<Subsystem> make_crypto_engine(NwpModel& model) {
    return std::make_unique<NwpCrypto>(model);
}

using namespace wren::sim::openssl;

namespace {

// The device key's record at the start of its region (little-endian).
struct [[gnu::packed]] DeviceKeyRecord {
    uint32_t magic;  // kDeviceKeyMagic
    // record_of always writes version 1, and read_device_key compares whole records, so a record
    // with any other version is treated as damaged.
    uint16_t version;
    uint16_t length;  // sizeof(DeviceKeyRecord)
    uint8_t key[32];
    uint8_t check[8];  // the first bytes of SHA-256 of the bytes before it
};
// 4 + 2 + 2 + 32 + 8 bytes with no padding between fields, because the struct is packed; the
// record is copied to and from flash byte for byte.
static_assert(sizeof(DeviceKeyRecord) == 48);
constexpr uint32_t kDeviceKeyMagic = 0x4B44'5257;  // "WRDK"

// The key of a device: derived from its identity's secret, so that every
// device has its own and a device whose record was lost gets the same one
// back (keys wrapped under it stay usable).
std::array<uint8_t, 32> derive_device_key(const DeviceIdentity& identity) {
    static constexpr char kLabel[] = "wren NWP device key";
    // sizeof counts the terminating NUL, so subtracting one hashes the label's characters only.
    std::vector<uint8_t> input(kLabel, kLabel + sizeof kLabel - 1);
    input.insert(input.end(), identity.secret.begin(), identity.secret.end());
    std::array<uint8_t, 32> key{};
    unsigned length = 0;
    // The key is SHA-256 over the label followed by the 32-byte secret; SHA-256 always yields 32
    // bytes, so `length` is not checked.
    EVP_Digest(input.data(), input.size(), key.data(), &length, EVP_sha256(), nullptr);
    // The buffer holds a copy of the device secret, so it is wiped before it is freed.
    OPENSSL_cleanse(input.data(), input.size());
    return key;
}

DeviceKeyRecord record_of(const std::array<uint8_t, 32>& key) {
    // Zero-initialised so that the bytes hashed into `check` and compared by read_device_key are
    // fully determined.
    DeviceKeyRecord record{};
    record.magic = kDeviceKeyMagic;
    record.version = 1;
    record.length = sizeof record;
    std::memcpy(record.key, key.data(), key.size());
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    // offsetof(check) is 40: magic, version, length and key are hashed, and the first 8 bytes of
    // the digest become the check.
    EVP_Digest(&record, offsetof(DeviceKeyRecord, check), digest.data(), &length, EVP_sha256(), nullptr);
    std::memcpy(record.check, digest.data(), sizeof record.check);
    return record;
}

std::optional<std::array<uint8_t, 32>> read_device_key(std::span<const uint8_t> region) {
    DeviceKeyRecord record;
    // Reads 48 bytes, so `region` must hold at least one whole record; load_device_key passes
    // exactly that many.
    std::memcpy(&record, region.data(), sizeof record);
    std::array<uint8_t, 32> key{};
    std::memcpy(key.data(), record.key, key.size());
    // The record is rebuilt from the stored key alone, so one comparison covers magic, version,
    // length and check. An erased region (all 0xFF) fails at the magic, and a half-programmed one
    // fails at the check.
    const DeviceKeyRecord expected = record_of(key);
    if (std::memcmp(&record, &expected, sizeof record) != 0) {
        return std::nullopt;
    }
    return key;
}

// Fixed costs added to an answer's duration: kUnwrapTime only when the key arrived wrapped,
// kTrngKeyTime for programming the generator's key.
constexpr Nanos kUnwrapTime = 10 * kNanosPerMicro;
constexpr Nanos kTrngKeyTime = 20 * kNanosPerMicro;

// A fixed cost plus a per-byte cost: hashing 64 bytes takes 8 µs + 64 × 20 ns = 9.28 µs.
Nanos sha_time(size_t bytes) {
    return 8 * kNanosPerMicro + 20 * static_cast<Nanos>(bytes);
}
Nanos aes_time(size_t bytes) {
    return 10 * kNanosPerMicro + 40 * static_cast<Nanos>(bytes);
}
Nanos hmac_time(size_t bytes) {
    return 12 * kNanosPerMicro + 20 * static_cast<Nanos>(bytes);
}
Nanos wrap_time(size_t bytes) {
    return 15 * kNanosPerMicro + 40 * static_cast<Nanos>(bytes);
}
// Verification is modelled as twice the cost of signing: on P-224, signing takes 3200 µs and
// verifying 6400 µs; any other curve uses a base of 4200 µs.
Nanos ecdsa_time(uint8_t curve, bool sign) {
    const Nanos base = curve == kCurveP224 ? 3200 * kNanosPerMicro : 4200 * kNanosPerMicro;
    return sign ? base : 2 * base;
}

// Scrambles a 64-bit value with add, shift-xor and multiply steps. The same input always gives the
// same output, which makes the generator's stream repeatable for a given seed and key.
uint64_t mix(uint64_t z) {
    z += 0x9E37'79B9'7F4A'7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return z ^ (z >> 31);
}

// Reads a request: its header, then the variable parts in order. The whole
// payload must be used exactly.
class RequestReader {
public:
    // Usage: header() first, then take() for each variable part in the request's order, then
    // complete() to accept the request. The payload is borrowed, so it must outlive the reader.
    explicit RequestReader(std::span<const uint8_t> payload) : payload_(payload) {}

    template <typename Header>
    bool header(Header& header) {
        // The header is copied rather than cast because the payload has no alignment guarantee.
        if (payload_.size() < sizeof header) {
            return false;
        }
        std::memcpy(&header, payload_.data(), sizeof header);
        offset_ = sizeof header;
        return true;
    }
    std::span<const uint8_t> take(size_t size) {
        // offset_ never passes the payload's size, so the subtraction cannot wrap. A part that
        // does not fit yields an empty span and sets ok_ to false, but the handlers check
        // complete() before using any part.
        if (payload_.size() - offset_ < size) {
            ok_ = false;
            return {};
        }
        auto part = payload_.subspan(offset_, size);
        offset_ += size;
        return part;
    }
    // Trailing bytes are refused as well as missing ones: with key_length 16 and msg_length 32,
    // the payload must be exactly the header plus 48 bytes, and one byte more makes this false.
    bool complete() const {
        return ok_ && offset_ == payload_.size();
    }

private:
    std::span<const uint8_t> payload_;
    size_t offset_ = 0;
    bool ok_ = true;
};

// A null result means an unknown hash code, which the handlers answer as an invalid parameter.
// ECDSA accepts no SHA-1.
const EVP_MD* ecdsa_md(uint8_t hash) {
    switch (hash) {
        case kEcdsaSha256:
            return EVP_sha256();
        case kEcdsaSha384:
            return EVP_sha384();
        case kEcdsaSha512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

const EVP_MD* hmac_md(uint8_t hash) {
    switch (hash) {
        case kHmacSha1:
            return EVP_sha1();
        case kHmacSha256:
            return EVP_sha256();
        case kHmacSha384:
            return EVP_sha384();
        case kHmacSha512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Unlike hmac_md, this table also offers SHA-224.
const EVP_MD* sha_md(uint8_t mode) {
    switch (mode) {
        case kSha1:
            return EVP_sha1();
        case kSha256:
            return EVP_sha256();
        case kSha384:
            return EVP_sha384();
        case kSha512:
            return EVP_sha512();
        case kSha224:
            return EVP_sha224();
        default:
            return nullptr;
    }
}

const EVP_CIPHER* aes_cipher(uint8_t mode, size_t key_size) {
    // The key size picks the column: 16, 24 or 32 bytes select AES-128, AES-192 or AES-256.
    // kAesCtr with 24 bytes, for example, gives AES-192-CTR. Any other size gives null.
    const int index = key_size == 16 ? 0 : key_size == 24 ? 1 : key_size == 32 ? 2 : -1;
    if (index < 0) {
        return nullptr;
    }
    switch (mode) {
        case kAesCbc: {
            const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
            return ciphers[index];
        }
        case kAesEcb: {
            const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
            return ciphers[index];
        }
        case kAesCtr: {
            const EVP_CIPHER* ciphers[] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
            return ciphers[index];
        }
        default:
            return nullptr;
    }
}

// One pass of AES over whole blocks (CTR: any length), without padding.
bool aes_run(const EVP_CIPHER* cipher, bool encrypt, std::span<const uint8_t> key, const uint8_t* iv,
             std::span<const uint8_t> input, std::vector<uint8_t>& output) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Room for one extra block beyond the input, as EVP_CipherUpdate may require; the vector is
    // cut to the bytes actually produced afterwards.
    output.assign(input.size() + 16, 0);
    int length = 0;
    int final_length = 0;
    // Padding is off, so in CBC or ECB an input that is not a whole number of 16-byte blocks makes
    // the final step fail. The function then returns false with `output` emptied, which callers
    // read as failure.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), output.data(), &length, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), output.data() + length, &final_length) != 1) {
        output.clear();
        return false;
    }
    output.resize(static_cast<size_t>(length + final_length));
    return true;
}

int curve_nid(uint8_t curve) {
    // Only P-224 and P-256 map to a curve. curve_name and curve_bytes assume P-256 for any other
    // code, so callers check this first.
    return curve == kCurveP224 ? NID_secp224r1 : curve == kCurveP256 ? NID_X9_62_prime256v1 : NID_undef;
}
const char* curve_name(uint8_t curve) {
    return curve == kCurveP224 ? "P-224" : "P-256";
}
size_t curve_bytes(uint8_t curve) {
    return curve == kCurveP224 ? 28 : 32;
}

// `selection` decides what the built key holds: EVP_PKEY_KEYPAIR for signing, EVP_PKEY_PUBLIC_KEY
// for verifying.
PkeyPtr key_from_params(OSSL_PARAM_BLD* builder, int selection) {
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

// A key pair from a raw private key; null when it is outside [1, n-1].
PkeyPtr private_key(uint8_t curve, std::span<const uint8_t> raw) {
    GroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(curve)));
    // BN_bin2bn reads the raw key as a big-endian integer.
    BnPtr d(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
    // A scalar of zero or of at least the group order is refused, so such a key is answered as an
    // invalid parameter.
    if (!group || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        return nullptr;
    }
    PointPtr q(EC_POINT_new(group.get()));
    std::array<uint8_t, 65> point{};
    // The uncompressed form is 0x04 followed by X and Y: 57 bytes for P-224 and 65 for P-256, both
    // within the 65-byte buffer.
    const size_t point_size = 2 * raw.size() + 1;
    // The public point Q = d·G is computed here so that the key pair is imported with both halves.
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point_size, nullptr) !=
            point_size) {
        return nullptr;
    }
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_name(curve), 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point_size) != 1) {
        return nullptr;
    }
    return key_from_params(builder.get(), EVP_PKEY_KEYPAIR);
}

// A public key from an uncompressed point; null when it is not on the curve.
PkeyPtr public_key(uint8_t curve, std::span<const uint8_t> point) {
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_name(curve), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return nullptr;
    }
    return key_from_params(builder.get(), EVP_PKEY_PUBLIC_KEY);
}

}  // namespace

// The subsystem registered as "crypto" must be an NwpCrypto, as make_crypto_engine creates it; the
// cast does not check this.
NwpCrypto& nwp_crypto() {
    return static_cast<NwpCrypto&>(nwp_model().subsystem("crypto"));
}

// Writes only the first 48 bytes of `region`. It uses the same derivation as load_device_key, so a
// region filled here matches one rebuilt after the record was lost.
void fill_device_key_region(std::span<uint8_t> region, const DeviceIdentity& identity) {
    const DeviceKeyRecord record = record_of(derive_device_key(identity));
    std::memcpy(region.data(), &record, sizeof record);
}

// Each handler captures `this`, so the engine must outlive any dispatch of these commands by the
// model.
NwpCrypto::NwpCrypto(NwpModel& model) : model_(model) {
    model.add_command(kCommandCryptoAes, [this](const Command& c) { aes(c); });
    model.add_command(kCommandCryptoEcdsa, [this](const Command& c) { ecdsa(c); });
    model.add_command(kCommandCryptoHmac, [this](const Command& c) { hmac(c); });
    model.add_command(kCommandCryptoSha, [this](const Command& c) { sha(c); });
    model.add_command(kCommandCryptoWrap, [this](const Command& c) { wrap_key(c); });
    model.add_command(kCommandTrngEntropy, [this](const Command& c) { trng_entropy(c); });
    model.add_command(kCommandTrngProgramKey, [this](const Command& c) { trng_program_key(c); });
    model.add_command(kCommandTrngRandom, [this](const Command& c) { trng_random(c); });
}

// Must run before any wrapped key is used: device_key_ is the AES-256 key that wrap and unwrap
// apply.
void NwpCrypto::load_device_key() {
    FlashChip& chip = flash_chip();
    if (const auto key = read_device_key(chip.view(kNwpDeviceKeyRegion.address, sizeof(DeviceKeyRecord)))) {
        device_key_ = *key;
        return;
    }
    // An image older than the region, or a record torn by a power cut:
    // the key comes back from the identity and is stored again.
    device_key_ = derive_device_key(device_identity());
    const DeviceKeyRecord record = record_of(device_key_);
    // A power cut refuses the operations; the chip has then stopped, and
    // its next boot does this again.
    chip.apply(FlashChip::erase_operation(kNwpDeviceKeyRegion.address));
    // Programming only clears bits, so these operations come after the sector erase; without the
    // erase, the new record would be ANDed with the old bytes.
    for (const FlashOperation& operation : FlashChip::program_operations(
             kNwpDeviceKeyRegion.address, {reinterpret_cast<const uint8_t*>(&record), sizeof record})) {
        chip.apply(operation);
    }
}

void NwpCrypto::boot(const BootRequest& /*configuration*/) {
    // The device key is loaded on every boot, so a record restored by an earlier boot is simply
    // read back.
    load_device_key();
    // The pool filled while the NWP loaded its firmware.
    pool_at_ = kTrngPool;
    pool_time_ = engine().now();
    // Every boot restarts the stream from seed_, so the same seed gives the same random bytes
    // after each reset until a key is programmed.
    state_ = seed_;
}

void NwpCrypto::set_trng_seed(uint64_t seed) {
    // The seed takes effect at once and again at every later boot.
    seed_ = seed;
    state_ = seed;
}

std::vector<uint8_t> NwpCrypto::wrap(std::span<const uint8_t> key, uint8_t iv_mode, std::span<const uint8_t, 16> iv,
                                     bool hmac_padding, uint8_t hmac_hash) const {
    std::vector<uint8_t> plain(key.begin(), key.end());
    // When padding for HMAC, a key longer than the hash's block is replaced by its digest, and the
    // result is zero-filled to one block. With SHA-256 (64-byte block), a 100-byte key becomes its
    // 32-byte digest padded to 64 bytes.
    if (hmac_padding) {
        const EVP_MD* md = hmac_md(hmac_hash);
        if (md == nullptr) {
            return {};
        }
        const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
        if (plain.size() > block) {
            std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
            unsigned length = 0;
            EVP_Digest(key.data(), key.size(), digest.data(), &length, md, nullptr);
            plain.assign(digest.begin(), digest.begin() + length);
        }
        plain.resize(block, 0);
    }
    // Rounds up to whole AES blocks so that aes_run needs no padding: a 20-byte key becomes 32
    // bytes, while 64 bytes stay 64. The wrapped key is therefore never shorter than the original.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    const EVP_CIPHER* cipher = iv_mode == kWrapIvCbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    std::vector<uint8_t> wrapped;
    // The IV is used only in CBC mode; ECB takes none. A failure leaves `wrapped` empty, which
    // wrap_key answers with SL_STATUS_FAIL.
    aes_run(cipher, /*encrypt=*/true, device_key_, iv_mode == kWrapIvCbc ? iv.data() : nullptr, plain, wrapped);
    OPENSSL_cleanse(plain.data(), plain.size());
    return wrapped;
}

bool NwpCrypto::unwrap(const KeyWrapping& wrapping, std::span<const uint8_t> key, std::vector<uint8_t>& plain) const {
    // A transparent key is used as given, with no length check here; each handler checks the
    // length it needs.
    if (wrapping.key_type == kKeyTransparent) {
        plain.assign(key.begin(), key.end());
        return true;
    }
    // A wrapped key must be whole AES blocks produced by wrap(). Any other key type or IV mode is
    // refused.
    if (wrapping.key_type != kKeyWrapped || key.empty() || key.size() % 16 != 0 ||
        (wrapping.wrap_iv_mode != kWrapIvCbc && wrapping.wrap_iv_mode != kWrapIvEcb)) {
        return false;
    }
    const EVP_CIPHER* cipher = wrapping.wrap_iv_mode == kWrapIvCbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    // The plain key comes back as long as the wrapped one, including the zeros wrap() appended;
    // callers trim or accept those zeros.
    return aes_run(cipher, /*encrypt=*/false, device_key_,
                   wrapping.wrap_iv_mode == kWrapIvCbc ? wrapping.wrap_iv : nullptr, key, plain);
}

void NwpCrypto::aes(const Command& command) {
    RequestReader reader(command.payload);
    AesRequest request{};
    if (!reader.header(request)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    // Both parts are taken before any check, so that complete() can confirm the payload's lengths
    // add up.
    const auto key = reader.take(request.key_length);
    const auto message = reader.take(request.msg_length);
    const EVP_CIPHER* cipher = aes_cipher(request.mode, request.key_size);
    std::vector<uint8_t> plain_key;
    // The message must be a non-zero whole number of blocks in every mode, CTR included. The
    // unwrapped key may be longer than key_size but never shorter.
    if (!reader.complete() || cipher == nullptr || request.msg_length == 0 || request.msg_length % 16 != 0 ||
        request.msg_length > kCryptoMaxData || (request.direction != kAesEncrypt && request.direction != kAesDecrypt) ||
        !unwrap(request.wrapping, key, plain_key) || plain_key.size() < request.key_size) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    // A wrapped key carries padding: a 24-byte AES-192 key wraps to 32 bytes, and only its first
    // 24 are the key.
    plain_key.resize(request.key_size);
    std::vector<uint8_t> output;
    // ECB runs without an IV; CBC and CTR take the request's IV.
    const bool ok = aes_run(cipher, request.direction == kAesEncrypt, plain_key,
                            request.mode == kAesEcb ? nullptr : request.iv, message, output);
    OPENSSL_cleanse(plain_key.data(), plain_key.size());
    // The unwrap cost is charged only when the key was wrapped; a transparent key adds nothing.
    const Nanos unwrap_time = request.wrapping.key_type == kKeyWrapped ? kUnwrapTime : 0;
    model_.answer(command, ok ? SL_STATUS_OK : SL_STATUS_FAIL, output, aes_time(message.size()) + unwrap_time);
}

void NwpCrypto::ecdsa(const Command& command) {
    RequestReader reader(command.payload);
    EcdsaRequest request{};
    if (!reader.header(request)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    // All four parts are taken for either operation, so the payload must match every declared
    // length, even for parts the operation ignores.
    const auto private_raw = reader.take(request.private_key_length);
    const auto public_raw = reader.take(request.public_key_length);
    const auto signature = reader.take(request.signature_length);
    const auto message = reader.take(request.msg_length);
    const EVP_MD* md = ecdsa_md(request.hash);
    if (!reader.complete() || md == nullptr || curve_nid(request.curve) == NID_undef ||
        request.msg_length > kCryptoMaxData) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    const Nanos hash_time = sha_time(message.size());

    if (request.operation == kEcdsaSign) {
        std::vector<uint8_t> plain;
        // A transparent private key must be exactly the curve's size. A wrapped one may be longer
        // because of padding, and is trimmed to that size below.
        if (!unwrap(request.wrapping, private_raw, plain) || plain.size() < curve_bytes(request.curve) ||
            (request.wrapping.key_type == kKeyTransparent && plain.size() != curve_bytes(request.curve))) {
            model_.answer(command, SL_STATUS_INVALID_PARAMETER);
            return;
        }
        plain.resize(curve_bytes(request.curve));
        PkeyPtr key = private_key(request.curve, plain);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!key) {
            model_.answer(command, SL_STATUS_INVALID_PARAMETER);
            return;
        }
        MdCtxPtr ctx(EVP_MD_CTX_new());
        // EVP_PKEY_get_size is the longest possible DER signature; the actual length, which varies
        // with the values of r and s, is set after signing.
        std::vector<uint8_t> der(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
        size_t length = der.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()) != 1) {
            model_.answer(command, SL_STATUS_FAIL);
            return;
        }
        der.resize(length);
        const Nanos unwrap_time = request.wrapping.key_type == kKeyWrapped ? kUnwrapTime : 0;
        model_.answer(command, SL_STATUS_OK, der, ecdsa_time(request.curve, true) + hash_time + unwrap_time);
        return;
    }
    if (request.operation == kEcdsaVerify) {
        // Only an uncompressed point is accepted: 1 + 2 × 28 = 57 bytes on P-224, or 65 on P-256.
        if (public_raw.size() != 2 * curve_bytes(request.curve) + 1) {
            model_.answer(command, SL_STATUS_INVALID_PARAMETER);
            return;
        }
        PkeyPtr key = public_key(request.curve, public_raw);
        if (!key) {
            model_.answer(command, SL_STATUS_INVALID_PARAMETER);
            return;
        }
        MdCtxPtr ctx(EVP_MD_CTX_new());
        // A signature that does not parse is as invalid as one that does
        // not match: both are answered with result 0.
        const uint8_t valid =
            ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
        const uint8_t result[1] = {valid};
        model_.answer(command, SL_STATUS_OK, result, ecdsa_time(request.curve, false) + hash_time);
        return;
    }
    // An unknown operation is reported only after the shared fields have passed their checks.
    model_.answer(command, SL_STATUS_NOT_SUPPORTED);
}

void NwpCrypto::hmac(const Command& command) {
    RequestReader reader(command.payload);
    HmacRequest request{};
    if (!reader.header(request)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    const auto key = reader.take(request.key_length);
    const auto message = reader.take(request.msg_length);
    const EVP_MD* md = hmac_md(request.hash);
    std::vector<uint8_t> plain;
    if (!reader.complete() || md == nullptr || request.msg_length > kCryptoMaxData ||
        request.key_length > kCryptoMaxData || !unwrap(request.wrapping, key, plain)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    // The whole unwrapped key is used, padding included. HMAC pads short keys with zeros to one
    // block anyway, so the zeros added by wrapping change nothing while the padded key fits in a
    // block.
    const bool ok = HMAC(md, plain.data(), static_cast<int>(plain.size()), message.data(), message.size(),
                         digest.data(), &length) != nullptr;
    OPENSSL_cleanse(plain.data(), plain.size());
    const Nanos unwrap_time = request.wrapping.key_type == kKeyWrapped ? kUnwrapTime : 0;
    model_.answer(command, ok ? SL_STATUS_OK : SL_STATUS_FAIL, std::span<const uint8_t>(digest.data(), length),
                  hmac_time(message.size()) + unwrap_time);
}

void NwpCrypto::sha(const Command& command) {
    RequestReader reader(command.payload);
    ShaRequest request{};
    if (!reader.header(request)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    const auto message = reader.take(request.msg_length);
    const EVP_MD* md = sha_md(request.mode);
    // Any length from zero up to kCryptoMaxData can be hashed.
    if (!reader.complete() || md == nullptr || request.msg_length > kCryptoMaxData) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    const bool ok = EVP_Digest(message.data(), message.size(), digest.data(), &length, md, nullptr) == 1;
    model_.answer(command, ok ? SL_STATUS_OK : SL_STATUS_FAIL, std::span<const uint8_t>(digest.data(), length),
                  sha_time(message.size()));
}

void NwpCrypto::wrap_key(const Command& command) {
    RequestReader reader(command.payload);
    WrapRequest request{};
    if (!reader.header(request)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    const auto key = reader.take(request.key_length);
    // Only a transparent key can be wrapped, and the HMAC hash is checked only when HMAC padding
    // is requested.
    if (!reader.complete() || key.empty() || key.size() > kCryptoMaxData ||
        request.wrapping.key_type != kKeyTransparent ||
        (request.wrapping.wrap_iv_mode != kWrapIvCbc && request.wrapping.wrap_iv_mode != kWrapIvEcb) ||
        (request.hmac_padding != 0 && hmac_md(request.hmac_hash) == nullptr)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    const auto wrapped =
        wrap(key, request.wrapping.wrap_iv_mode, std::span<const uint8_t, 16>(request.wrapping.wrap_iv),
             request.hmac_padding != 0, request.hmac_hash);
    // wrap() returns an empty vector only on failure, since a non-empty key always wraps to at
    // least one block.
    model_.answer(command, wrapped.empty() ? SL_STATUS_FAIL : SL_STATUS_OK, wrapped, wrap_time(key.size()));
}

void NwpCrypto::trng_entropy(const Command& command) {
    // The request carries no payload. The answer reports the health test's result, forced to fail
    // when fail_health_test_ is set.
    if (!command.payload.empty()) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    model_.answer(command, fail_health_test_ ? SL_STATUS_TRNG_ENTROPY_FAILED : SL_STATUS_OK, {}, kHealthTestTime);
}

void NwpCrypto::trng_program_key(const Command& command) {
    TrngKeyRequest request{};
    // The payload must be exactly one TrngKeyRequest.
    if (command.payload.size() != sizeof request) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&request, command.payload.data(), sizeof request);
    // The generator's output depends on the key it was given, as the
    // hardware's conditioning does.
    state_ = seed_;
    // Four 32-bit key words are each XORed into the state and mixed, in order. Because the state
    // is first reset to seed_, the same seed and key always give the same stream, whatever was
    // drawn before.
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t word = request.key[i];
        state_ = mix(state_ ^ word);
    }
    model_.answer(command, SL_STATUS_OK, {}, kTrngKeyTime);
}

size_t NwpCrypto::pool_level() const {
    const Nanos now = engine().now();
    // The pool held pool_at_ bytes at pool_time_ and gains one byte per kTrngByteTime after it,
    // capped at kTrngPool. While an answer is still streaming (now before pool_time_), nothing is
    // added. Example: with pool_at_ 0, the pool holds 5 bytes five byte-times after pool_time_.
    const Nanos filled = now > pool_time_ ? (now - pool_time_) / kTrngByteTime : 0;
    return static_cast<size_t>(std::min<Nanos>(kTrngPool, static_cast<Nanos>(pool_at_) + filled));
}

uint64_t NwpCrypto::next_random() {
    // A counter advanced by a fixed step and passed through mix(), so each call yields a new
    // 64-bit word from the current state.
    state_ += 0x9E37'79B9'7F4A'7C15ull;
    return mix(state_);
}

void NwpCrypto::trng_random(const Command& command) {
    uint16_t length = 0;
    // The payload is just the requested length, two bytes copied in host byte order.
    if (command.payload.size() != sizeof length) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&length, command.payload.data(), sizeof length);
    if (length == 0 || length > kTrngMaxRequest) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    ++random_requests_;
    const size_t level = pool_level();
    // A forced try-again is used up one per request, even when the pool would have sufficed. Both
    // kinds of refusal are counted in try_again_answers_.
    if (forced_try_again_ > 0 || level < length) {
        if (forced_try_again_ > 0) {
            --forced_try_again_;
        }
        ++try_again_answers_;
        model_.answer(command, SL_STATUS_TRNG_TRY_AGAIN);
        return;
    }
    // The bytes leave the pool as they stream out; it refills from the end
    // of the answer on.
    const Nanos duration = 10 * kNanosPerMicro + kTrngByteTime * length;
    // The pool drops by the bytes handed out, and its refill is counted from the end of the
    // answer.
    pool_at_ = level - length;
    pool_time_ = engine().now() + duration;
    std::vector<uint8_t> bytes(length);
    // Each 8 bytes take one word, and the last word may be cut short: 20 bytes use three words,
    // with 4 bytes taken from the third.
    for (size_t offset = 0; offset < bytes.size(); offset += 8) {
        const uint64_t word = next_random();
        std::memcpy(bytes.data() + offset, &word, std::min<size_t>(8, bytes.size() - offset));
    }
    model_.answer(command, SL_STATUS_OK, bytes, duration);
}

}  // namespace wren::sim::nwp
