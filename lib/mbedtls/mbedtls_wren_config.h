// Our mbedTLS configuration: the one place that says which parts of the
// library the firmware compiles, for the chip and for the Linux programs.
//
// - Heap and threading are bound at run time: the library has no heap of its
//   own and no mutex implementation until the platform binds them
//   (mbedtls_platform_set_calloc_free, mbedtls_threading_set_alt). Until the
//   heap is bound every allocation fails, so a missing binding shows as an
//   error result, never as a silent use of the C library's heap.
// - No file system, sockets, clock or platform entropy: random bytes come
//   from the caller (an f_rng callback) or, for PSA, from the source bound
//   with mbedtls_wren_set_random.
// - P-256 (P-224 too, for the key store's public keys): ECDSA, ECDH and
//   the point arithmetic of SPAKE2+; SHA-256,
//   HMAC, HKDF, PBKDF2, AES-128-CCM; X.509 parsing and request writing for
//   the key store and TLS signing; PSA crypto for key import and export.
#pragma once

#include "mbedtls_wren.h"

// System support.
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_PLATFORM_STD_CALLOC mbedtls_wren_unbound_calloc
#define MBEDTLS_PLATFORM_STD_FREE mbedtls_wren_unbound_free
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_ALT
#define MBEDTLS_DEPRECATED_REMOVED

// Big numbers and elliptic curves (P-256; P-224 for the key store).
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
// P-224 for the key store's public keys of P-224 private keys.
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDSA_DETERMINISTIC
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECP_WINDOW_SIZE 4
#define MBEDTLS_ECP_FIXED_POINT_OPTIM 0
#define MBEDTLS_HMAC_DRBG_C

// Hashes, MAC, key derivation.
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA224_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_PKCS5_C

// Ciphers.
#define MBEDTLS_AES_C
#define MBEDTLS_AES_ROM_TABLES
#define MBEDTLS_CCM_C
#define MBEDTLS_CIPHER_C

// Keys, ASN.1, X.509 (parse, write, signing requests).
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_PEM_WRITE_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_CSR_PARSE_C
#define MBEDTLS_X509_CREATE_C
#define MBEDTLS_X509_CSR_WRITE_C
#define MBEDTLS_X509_CRT_WRITE_C

// PSA crypto with the random source supplied by the platform.
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG

// Error texts for the log.
#define MBEDTLS_ERROR_C

#include "mbedtls/check_config.h"
