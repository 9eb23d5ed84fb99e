// A private key that stays on the device, as an OpenSSL key (EVP_PKEY):
// the host holds only its public point; every signature OpenSSL asks of it
// is made by the device (the TlsCrypto channel's SignMessage), so a TLS
// client can prove the device's identity without the key ever leaving it.
//
// The key lives in a library context of its own with a small provider (key
// management "EC" and signature "ECDSA" with SHA-256 over the whole
// message, as the device signs). The provider refuses to export the key,
// which makes OpenSSL use its signature and not another provider's; the
// provider's algorithms never mix with the default ones.
//
// Single-threaded use: the signer runs on the thread that drives OpenSSL
// (inside SSL_connect, for a TLS client) and may block it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace wren::host {

// Signs a whole message (ECDSA with SHA-256); the DER signature, or nothing
// when the device could not sign.
using DeviceSigner = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> message)>;

// A P-256 key for the uncompressed public `point` (65 bytes) whose
// signatures `signer` makes; null when the point is not one. The caller owns
// the key (EVP_PKEY_free); the signer lives as long as the key.
EVP_PKEY* device_key_new(std::span<const uint8_t> point, DeviceSigner signer);

// The uncompressed point of an EC public key of P-256 (e.g. a certificate's),
// or nothing.
std::optional<std::vector<uint8_t>> p256_public_point(EVP_PKEY* key);

}  // namespace wren::host
