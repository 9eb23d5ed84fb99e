// OpenSSL as the independent peer of the crypto tests: digests, MACs,
// ciphers and ECDSA computed by the host's libcrypto, to check what the
// NWP model and the firmware produce.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wren::test::ossl {

using Bytes = std::vector<uint8_t>;

// `md`: "SHA1", "SHA224", "SHA256", "SHA384", "SHA512".
Bytes digest(const char* md, std::span<const uint8_t> message);
Bytes hmac(const char* md, std::span<const uint8_t> key, std::span<const uint8_t> message);
// `cipher`: e.g. "AES-128-CBC", "AES-256-ECB", "AES-192-CTR"; no padding.
Bytes cipher(const char* cipher, bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
             std::span<const uint8_t> input);
// `curve`: "P-224" or "P-256". The uncompressed point of a private key.
Bytes public_point(const char* curve, std::span<const uint8_t> private_key);
// Whether a DER signature over `message` (hashed with `md`) holds for the
// public key given as an uncompressed point.
bool verify(const char* curve, std::span<const uint8_t> point, const char* md, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);
// The public key as a PEM SubjectPublicKeyInfo (for the openssl tool).
std::string public_key_pem(const char* curve, std::span<const uint8_t> point);

Bytes from_hex(const std::string& hex);
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace wren::test::ossl
