// The TLS crypto service: the host runs TLS connections whose client
// identity lives in the key store (crypto_storage.h). Over link channel
// TlsCrypto (7) it hands out a stored certificate and signs messages with a
// stored private key, which never leaves the co-processor.
//
// The service serves once the NWP runs (record "wifi"); a request that
// comes earlier waits in the mailbox.
//
// Threads. The link's receive thread only copies a request into the
// service's mailbox and raises custom event 1; the service thread
// ("TlsCryptoSrv") reads the key store, has the NWP sign and sends the
// response, one request at a time. The host sends a request only after the
// response to its last one; a request that arrives while one waits
// replaces it (logged), so the mailbox never holds more than one.
//
// Requests outside the channel's contract (another size, an unknown type, a
// message longer than its 800-byte field) are answered with
// TlsCryptoStatusErrorInternal: the service keeps running. Log lines use tag
// "TlsCrypto".
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeMax = 2,
} TlsCryptoRequestType;

typedef enum : uint8_t {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,  // the host's own: never sent by this side
    TlsCryptoStatusErrorInternal = 2,
    TlsCryptoStatusMax = 3,
} TlsCryptoStatus;

typedef enum : uint8_t {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
    TlsCryptoKeyIdMax = 2,
} TlsCryptoKeyId;

// A TLS key's id in the key store's main partition: key id + 0x10.
inline constexpr uint32_t kTlsCryptoStoreIdBase = 0x10;
inline constexpr uint32_t kTlsCryptoMessageSize = 800;
inline constexpr uint32_t kTlsCryptoCertificateSize = 800;
inline constexpr uint32_t kTlsCryptoSignatureSize = 80;

typedef struct __attribute__((packed)) {
    uint8_t type;  // TlsCryptoRequestType
    uint8_t reserved;
    uint16_t id;     // chosen by the host, echoed in the response
    uint8_t key_id;  // TlsCryptoKeyId, for both request types
    uint8_t reserved1[3];
    struct __attribute__((packed)) {
        uint8_t bytes[kTlsCryptoMessageSize];
        uint32_t length;
    } message;  // SignMessage
} TlsCryptoRequest;
static_assert(sizeof(TlsCryptoRequest) == 812, "a request is 812 bytes");

typedef struct __attribute__((packed)) {
    uint8_t type;    // the request's
    uint8_t status;  // TlsCryptoStatus
    uint16_t id;     // the request's
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint8_t bytes[kTlsCryptoCertificateSize];  // DER
            uint32_t length;
        } certificate;
        struct __attribute__((packed)) {
            uint8_t bytes[kTlsCryptoSignatureSize];  // DER
            uint32_t length;
        } signature;
    };
} TlsCryptoResponse;
static_assert(sizeof(TlsCryptoResponse) == 808, "a response is 808 bytes");

// Service entry (service table row "tls_crypto", thread "TlsCryptoSrv"):
// opens the channel (waiting for the link) and serves requests for ever.
int32_t tls_crypto_srv(void* arg);
