/*
 * Lets OpenSSL use a P-256 key whose private half stays on the device. A built-in provider, loaded
 * into its own library context, supplies EC key management and ECDSA signing, and each signature
 * is obtained from a DeviceSigner callback. device_key_new stores the callback in a process-wide
 * table under a fresh number and imports the public point together with that number; key_free
 * removes the entry. Signing gathers the message (one-shot, or update then final), checks its size
 * and calls the signer found by number. p256_public_point reads the uncompressed point back from
 * any EC key on that curve.
 */
#include "host/wrenctl/device_key.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace wren::host {

namespace {

constexpr const char* kProviderName = "wren-device";
constexpr const char* kGroup = "prime256v1";
// Uncompressed point: the byte 0x04, then 32 bytes of X and 32 of Y, so 1 + 32 + 32 = 65.
constexpr size_t kPointSize = 65;
// Upper bound for a DER-encoded P-256 ECDSA signature, reported when OpenSSL asks for the length
// first.
constexpr size_t kMaxSignature = 72;
// The device signs at most this much in one request.
constexpr size_t kMaxMessage = 800;
// The key's signer, by number (an OSSL_PARAM carries the number).
constexpr const char* kSignerParam = "wren-device-signer";

// A function-local static, so the table exists before the first key is made. Numbers come from a
// counter that only grows.
std::map<size_t, DeviceSigner>& signers() {
    static std::map<size_t, DeviceSigner> table;
    return table;
}

// --- Key management ---------------------------------------------------------------------------

struct KeyData {
    std::vector<uint8_t> point;
    size_t signer = 0;  // 0: a public key only
};

// Starts as an empty key; only key_import fills its fields.
void* key_new(void* /*provider*/) {
    return new KeyData;
}

void key_free(void* key) {
    auto* data = static_cast<KeyData*>(key);
    // A key with a signer also removes that signer's callback from the table.
    if (data != nullptr && data->signer != 0) {
        signers().erase(data->signer);
    }
    delete data;
}

int key_has(const void* key, int selection) {
    const auto* data = static_cast<const KeyData*>(key);
    if (data == nullptr) {
        return 0;
    }
    // Each requested part must be present: the public part needs a point, and the private part
    // needs a signer number.
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && data->point.empty()) {
        return 0;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && data->signer == 0) {
        return 0;
    }
    return 1;
}

int key_match(const void* a, const void* b, int selection) {
    const auto* ka = static_cast<const KeyData*>(a);
    const auto* kb = static_cast<const KeyData*>(b);
    // Key pairs are compared only by their points, and an empty point never matches.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
        return !ka->point.empty() && ka->point == kb->point;
    }
    return 1;  // one curve: the domain parameters always match
}

int key_import(void* key, int /*selection*/, const OSSL_PARAM params[]) {
    auto* data = static_cast<KeyData*>(key);
    // The group is optional on import but, when given, must name P-256 under either of its two
    // names.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
        const char* group = nullptr;
        if (!OSSL_PARAM_get_utf8_string_ptr(p, &group) ||
            (std::strcmp(group, kGroup) != 0 && std::strcmp(group, "P-256") != 0)) {
            return 0;
        }
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY)) {
        const void* point = nullptr;
        size_t size = 0;
        // Only a 65-byte point that starts with 0x04 is accepted.
        if (!OSSL_PARAM_get_octet_string_ptr(p, &point, &size) || size != kPointSize ||
            static_cast<const uint8_t*>(point)[0] != 0x04) {
            return 0;
        }
        data->point.assign(static_cast<const uint8_t*>(point), static_cast<const uint8_t*>(point) + size);
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, kSignerParam)) {
        size_t signer = 0;
        // The number must already be in the table, so a key can refer only to a callback that
        // device_key_new registered.
        if (!OSSL_PARAM_get_size_t(p, &signer) || signers().count(signer) == 0) {
            return 0;
        }
        data->signer = signer;
    }
    // A key without a point is refused even when a signer was set.
    return data->point.empty() ? 0 : 1;
}

const OSSL_PARAM* key_import_types(int /*selection*/) {
    static const OSSL_PARAM types[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_size_t(kSignerParam, nullptr),
        OSSL_PARAM_END,
    };
    return types;
}

int key_get_params(void* key, OSSL_PARAM params[]) {
    auto* data = static_cast<KeyData*>(key);
    OSSL_PARAM* p = nullptr;
    // Fixed values for P-256: a 256-bit key, 128 bits of security and signatures of at most 72
    // bytes.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 256)) {
        return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 128)) {
        return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        !OSSL_PARAM_set_int(p, static_cast<int>(kMaxSignature))) {
        return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
        !OSSL_PARAM_set_utf8_string(p, kGroup)) {
        return 0;
    }
    // The default digest is SHA256, one of the names digest_sign_init accepts.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
        !OSSL_PARAM_set_utf8_string(p, "SHA256")) {
        return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT)) != nullptr &&
        !OSSL_PARAM_set_utf8_string(p, "uncompressed")) {
        return 0;
    }
    // PUB_KEY and ENCODED_PUBLIC_KEY return the same uncompressed point; p256_public_point reads
    // the second one.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PUB_KEY)) != nullptr &&
        !OSSL_PARAM_set_octet_string(p, data->point.data(), data->point.size())) {
        return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr &&
        !OSSL_PARAM_set_octet_string(p, data->point.data(), data->point.size())) {
        return 0;
    }
    return 1;
}

const OSSL_PARAM* key_gettable_params(void* /*provider*/) {
    static const OSSL_PARAM types[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return types;
}

const char* key_query_operation_name(int operation_id) {
    // Ties the signature operation to the "ECDSA" algorithm listed in kSignatures.
    return operation_id == OSSL_OP_SIGNATURE ? "ECDSA" : nullptr;
}

// No export: a key that cannot be exported keeps OpenSSL from handing it to
// another provider's ECDSA, which would have no private key to sign with.
const OSSL_DISPATCH kKeyManagement[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)()>(&key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)()>(&key_free)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)()>(&key_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<void (*)()>(&key_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<void (*)()>(&key_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<void (*)()>(&key_import_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)()>(&key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(&key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<void (*)()>(&key_query_operation_name)},
    {0, nullptr},
};

// --- Signature ----------------------------------------------------------------------------------

struct SignContext {
    // Set from the key given to digest_sign_init; sign_free does not free it.
    KeyData* key = nullptr;
    std::vector<uint8_t> message;  // update/final: what was fed so far
};

void* sign_new(void* /*provider*/, const char* /*properties*/) {
    return new SignContext;
}

void sign_free(void* context) {
    delete static_cast<SignContext*>(context);
}

void* sign_dup(void* context) {
    // The copy shares the key pointer and gets its own copy of the message fed so far.
    return new SignContext(*static_cast<SignContext*>(context));
}

int digest_sign_init(void* context, const char* mdname, void* key, const OSSL_PARAM /*params*/[]) {
    auto* ctx = static_cast<SignContext*>(context);
    // The device hashes with SHA-256 itself.
    if (mdname != nullptr && std::strcmp(mdname, "SHA256") != 0 && std::strcmp(mdname, "SHA2-256") != 0 &&
        std::strcmp(mdname, "sha256") != 0) {
        return 0;
    }
    // A null key keeps the one set by an earlier init on this context.
    if (key != nullptr) {
        ctx->key = static_cast<KeyData*>(key);
    }
    // Clears any earlier message, so each init starts a new signature.
    ctx->message.clear();
    // Succeeds only with a key that has a signer, so a public-only key cannot sign.
    return ctx->key != nullptr && ctx->key->signer != 0;
}

int sign_message(SignContext* ctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                 std::span<const uint8_t> message) {
    // A null sig is OpenSSL's size query; it is answered with the bound, without asking the
    // device.
    if (sig == nullptr) {
        *siglen = kMaxSignature;
        return 1;
    }
    // Messages over 800 bytes fail before the device is asked.
    if (message.size() > kMaxMessage) {
        return 0;
    }
    const auto it = signers().find(ctx->key->signer);
    if (it == signers().end()) {
        return 0;
    }
    const auto signature = it->second(message);
    // Fails when the signer returns nothing or more than sigsize bytes.
    if (!signature || signature->size() > sigsize) {
        return 0;
    }
    std::memcpy(sig, signature->data(), signature->size());
    *siglen = signature->size();
    return 1;
}

int digest_sign(void* context, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
                size_t tbslen) {
    // One-shot signing passes the whole message straight to sign_message.
    return sign_message(static_cast<SignContext*>(context), sig, siglen, sigsize, {tbs, tbslen});
}

int digest_sign_update(void* context, const unsigned char* data, size_t length) {
    auto* ctx = static_cast<SignContext*>(context);
    // Refuses an update that would push the total past 800 bytes, such as 400 bytes after 500. The
    // bytes fed before it stay.
    if (ctx->message.size() + length > kMaxMessage) {
        return 0;
    }
    ctx->message.insert(ctx->message.end(), data, data + length);
    return 1;
}

int digest_sign_final(void* context, unsigned char* sig, size_t* siglen, size_t sigsize) {
    auto* ctx = static_cast<SignContext*>(context);
    // The buffer is not cleared here, so a size query followed by the real call signs the same
    // message.
    return sign_message(ctx, sig, siglen, sigsize, ctx->message);
}

int sign_set_ctx_params(void* /*context*/, const OSSL_PARAM /*params*/[]) {
    // Context parameters are accepted and ignored, and none are listed as settable.
    return 1;
}

const OSSL_PARAM* sign_settable_ctx_params(void* /*context*/, void* /*provider*/) {
    static const OSSL_PARAM none[] = {OSSL_PARAM_END};
    return none;
}

const OSSL_DISPATCH kSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<void (*)()>(&sign_new)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<void (*)()>(&sign_free)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<void (*)()>(&sign_dup)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<void (*)()>(&digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<void (*)()>(&digest_sign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, reinterpret_cast<void (*)()>(&digest_sign_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, reinterpret_cast<void (*)()>(&digest_sign_final)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(&sign_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(&sign_settable_ctx_params)},
    {0, nullptr},
};

// --- The provider ---------------------------------------------------------------------------------

const OSSL_ALGORITHM kKeyManagements[] = {
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=wren-device", kKeyManagement, "device-held P-256 key"},
    {nullptr, nullptr, nullptr, nullptr},
};
// Both algorithms carry the "provider=wren-device" property.
const OSSL_ALGORITHM kSignatures[] = {
    {"ECDSA", "provider=wren-device", kSignature, "ECDSA by the device"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provider_query(void* /*provider*/, int operation_id, int* no_cache) {
    *no_cache = 0;
    // Only key management and signature are offered; this provider returns no algorithms for other
    // operations.
    switch (operation_id) {
        case OSSL_OP_KEYMGMT:
            return kKeyManagements;
        case OSSL_OP_SIGNATURE:
            return kSignatures;
        default:
            return nullptr;
    }
}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(&provider_query)},
    {0, nullptr},
};

// The provider keeps no state of its own, so its context is null.
int provider_init(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*in*/, const OSSL_DISPATCH** out,
                  void** provider_context) {
    *out = kProvider;
    *provider_context = nullptr;
    return 1;
}

// The library context that holds the provider, made once.
OSSL_LIB_CTX* device_context() {
    // Built on first use. If any step fails, the null result is kept, and every later
    // device_key_new returns null.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr || OSSL_PROVIDER_add_builtin(ctx, kProviderName, &provider_init) != 1 ||
            OSSL_PROVIDER_load(ctx, kProviderName) == nullptr) {
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return ctx;
    }();
    return context;
}

}  // namespace

EVP_PKEY* device_key_new(std::span<const uint8_t> point, DeviceSigner signer) {
    OSSL_LIB_CTX* context = device_context();
    // The context and the point are checked before anything is registered, so a rejected call
    // leaves the table unchanged.
    if (context == nullptr || point.size() != kPointSize || point[0] != 0x04) {
        return nullptr;
    }
    // Numbers start at 1 because 0 marks a public-only key.
    static size_t next_signer = 1;
    const size_t number = next_signer++;
    signers()[number] = std::move(signer);

    std::string group = kGroup;
    // The params point at locals (group, number) that stay alive until EVP_PKEY_fromdata returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_size_t(kSignerParam, const_cast<size_t*>(&number)),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(context, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // If the import fails, the signer just registered is removed from the table.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
        key = nullptr;
        signers().erase(number);
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

std::optional<std::vector<uint8_t>> p256_public_point(EVP_PKEY* key) {
    char group[32] = {};
    size_t group_length = 0;
    // A key that is not EC, whose group cannot be read, or that is on another curve gives nullopt.
    if (key == nullptr || !EVP_PKEY_is_a(key, "EC") ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) != 1 ||
        (std::strcmp(group, kGroup) != 0 && std::strcmp(group, "P-256") != 0)) {
        return std::nullopt;
    }
    std::vector<uint8_t> point(kPointSize);
    size_t length = 0;
    // Reads the encoded point into a 65-byte buffer, and any other length gives nullopt.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != kPointSize) {
        return std::nullopt;
    }
    return point;
}

}  // namespace wren::host
