// The TLS crypto service.
//
// The mailbox. The receive callback copies the payload into `request`
// under `mailbox_lock` and raises the custom event; the service thread takes
// it out under the same lock into `working` and handles that copy. The lock
// is held only for a copy of 812 bytes, so the receive thread never waits
// on the NWP; and a host that sends the next request early can replace a
// request that waits, never change the one being handled.
#include "applications/services/tls_crypto/tls_crypto.h"

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/record.h"
#include "targets/wren/kesu_hal/crypto.h"
#include "targets/wren/kesu_hal/crypto_storage.h"

namespace {

constexpr const char* kTag = "TlsCrypto";
constexpr uint32_t TlsCryptoCustomEventRequest = 1;

struct TlsCrypto {
    KesuEventLoop* event_loop;
    IntercomChannel* intercom_ch;
    KesuMutex* mailbox_lock;
    bool pending;                // `request` holds a request not taken yet
    size_t request_size;         // the payload's size as received
    TlsCryptoRequest request;    // the last request received
    TlsCryptoRequest working;    // the request being handled
    TlsCryptoResponse response;  // the response being built
};

using TlsCryptoRequestHandler = TlsCryptoStatus (*)(const TlsCryptoRequest* request, TlsCryptoResponse* response);

const char* const kRequestNames[TlsCryptoRequestTypeMax] = {"GetCertificate", "SignMessage"};

// Reads the TLS key `type` of the request's key id from the main partition;
// null after the error line when it cannot be read.
KesuHalCryptoKey* read_tls_key(const TlsCryptoRequest* request, KesuHalCryptoKeyType type) {
    if (request->key_id >= TlsCryptoKeyIdMax) {
        KESU_LOG_E(kTag, "Unknown key id %u", static_cast<unsigned>(request->key_id));
        return nullptr;
    }
    const uint32_t id = kTlsCryptoStoreIdBase + request->key_id;
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_read(key, type, id);
    if (status != KesuHalCryptoStatusOk) {
        KESU_LOG_E(kTag, "Failed to read key of type %lu and id 0x%02lx: %d", static_cast<unsigned long>(type),
                   static_cast<unsigned long>(id), static_cast<int>(status));
        kesu_hal_crypto_storage_free(key);
        return nullptr;
    }
    return key;
}

TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response) {
    KesuHalCryptoKey* key = read_tls_key(request, KesuHalCryptoKeyTypeCrtDerEcdsa256);
    if (key == nullptr) {
        return TlsCryptoStatusErrorInternal;
    }
    TlsCryptoStatus status = TlsCryptoStatusOk;
    if (key->header.size > kTlsCryptoCertificateSize) {
        KESU_LOG_E(kTag, "Certificate of %u bytes exceeds %lu", static_cast<unsigned>(key->header.size),
                   static_cast<unsigned long>(kTlsCryptoCertificateSize));
        status = TlsCryptoStatusErrorInternal;
    } else {
        memcpy(response->certificate.bytes, key->data, key->header.size);
        response->certificate.length = key->header.size;
    }
    kesu_hal_crypto_storage_free(key);
    return status;
}

TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request, TlsCryptoResponse* response) {
    // The length is a 16-bit number; more than the message field holds would
    // have the NWP sign bytes beyond the request.
    const uint16_t length = static_cast<uint16_t>(request->message.length);
    if (length > kTlsCryptoMessageSize) {
        KESU_LOG_E(kTag, "Message of %u bytes exceeds %lu", static_cast<unsigned>(length),
                   static_cast<unsigned long>(kTlsCryptoMessageSize));
        return TlsCryptoStatusErrorInternal;
    }
    KesuHalCryptoKey* key = read_tls_key(request, KesuHalCryptoKeyTypeEcdsaPriv256);
    if (key == nullptr) {
        return TlsCryptoStatusErrorInternal;
    }
    TlsCryptoStatus status = TlsCryptoStatusErrorInternal;
    // A key stored wrapped is handed to the NWP wrapped: its stored bytes are
    // not the private key, and a signature made with them as a plain key
    // would not match the key's certificate.
    const bool wrapped = (key->header.flags & KesuHalCryptoKeyFlagWrap) != 0;
    if (key->header.size != 32) {
        KESU_LOG_E(kTag, "Private key of %u bytes is no P-256 key", static_cast<unsigned>(key->header.size));
    } else {
        KesuHalCryptoEcdsa* signer =
            kesu_hal_crypto_ecdsa_sign_init(KesuHalCryptoEcdsaModeSha256, key->data, 32,
                                            wrapped ? KesuHalCryptoWrappingModeOn : KesuHalCryptoWrappingModeOff);
        size_t signature_length = sizeof response->signature.bytes;
        if (signer != nullptr) {
            if (kesu_hal_crypto_ecdsa_sign(signer, request->message.bytes, length, response->signature.bytes,
                                           &signature_length)) {
                response->signature.length = static_cast<uint32_t>(signature_length);
                status = TlsCryptoStatusOk;
            }
            kesu_hal_crypto_ecdsa_deinit(signer);
        }
    }
    kesu_hal_crypto_storage_free(key);
    return status;
}

const TlsCryptoRequestHandler tls_crypto_request_handlers[TlsCryptoRequestTypeMax] = {
    &tls_crypto_get_certificate_request_handler,
    &tls_crypto_sign_message_request_handler,
};

void tls_crypto_log_response_status(const TlsCryptoResponse* response) {
    const char* name = response->type < TlsCryptoRequestTypeMax ? kRequestNames[response->type] : "Unknown";
    if (response->status != TlsCryptoStatusOk) {
        KESU_LOG_E(kTag, "%s (%hu) failed with error: %d", name, response->id, static_cast<int>(response->status));
    } else {
        KESU_LOG_D(kTag, "%s OK", name);
    }
}

void tls_crypto_handle_request(TlsCrypto* service) {
    size_t size = 0;
    {
        kesu_check(kesu_mutex_acquire(service->mailbox_lock, KesuWaitForever) == KesuStatusOk);
        const bool pending = service->pending;
        service->pending = false;
        size = service->request_size;
        memcpy(&service->working, &service->request, sizeof service->working);
        kesu_mutex_release(service->mailbox_lock);
        if (!pending) {
            return;
        }
    }
    const TlsCryptoRequest* request = &service->working;
    TlsCryptoResponse* response = &service->response;
    response->type = request->type;
    response->id = request->id;
    if (size != sizeof(TlsCryptoRequest)) {
        KESU_LOG_E(kTag, "Request of %u bytes, %u expected", static_cast<unsigned>(size),
                   static_cast<unsigned>(sizeof(TlsCryptoRequest)));
        response->status = TlsCryptoStatusErrorInternal;
    } else if (request->type >= TlsCryptoRequestTypeMax) {
        KESU_LOG_E(kTag, "Unknown request type %u", static_cast<unsigned>(request->type));
        response->status = TlsCryptoStatusErrorInternal;
    } else {
        response->status = tls_crypto_request_handlers[request->type](request, response);
    }
    tls_crypto_log_response_status(response);
    // The whole response must go out: the host waits for it.
    kesu_check(intercom_tx(service->intercom_ch, response, sizeof *response, KesuWaitForever) == sizeof *response);
}

void tls_crypto_custom_event_callback(uint32_t events, void* context) {
    if ((events & TlsCryptoCustomEventRequest) != 0) {
        tls_crypto_handle_request(static_cast<TlsCrypto*>(context));
    }
}

// The link's receive thread: copy and hand over.
void tls_crypto_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    auto* service = static_cast<TlsCrypto*>(context);
    kesu_check(kesu_mutex_acquire(service->mailbox_lock, KesuWaitForever) == KesuStatusOk);
    if (service->pending) {
        KESU_LOG_W(kTag, "Request (%hu) replaced before it was handled", service->request.id);
    }
    // Bytes a short payload does not reach read as zeros.
    memset(&service->request, 0, sizeof service->request);
    memcpy(&service->request, data, data_size < sizeof service->request ? data_size : sizeof service->request);
    service->request_size = data_size;
    service->pending = true;
    kesu_mutex_release(service->mailbox_lock);
    kesu_event_loop_set_custom_event(service->event_loop, TlsCryptoCustomEventRequest);
}

TlsCrypto* tls_crypto_alloc() {
    auto* service = static_cast<TlsCrypto*>(malloc(sizeof(TlsCrypto)));
    service->event_loop = kesu_event_loop_alloc();
    service->mailbox_lock = kesu_mutex_alloc(KesuMutexTypeNormal);
    kesu_event_loop_set_custom_event_callback(service->event_loop, &tls_crypto_custom_event_callback, service);
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    service->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdTlsCrypto, &tls_crypto_intercom_rx_callback, service);
    return service;
}

}  // namespace

int32_t tls_crypto_srv(void* /*arg*/) {
    TlsCrypto* service = tls_crypto_alloc();
    // The key store is in the NWP's flash: requests wait (in the mailbox)
    // until the NWP runs, rather than fail because the host asked early.
    kesu_record_open("wifi");
    kesu_event_loop_run(service->event_loop);
    kesu_crash("TlsCryptoSrv event loop ended");
}
