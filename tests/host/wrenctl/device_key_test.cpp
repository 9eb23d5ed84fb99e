// The device-held key as OpenSSL sees it: signatures come from the signer
// (here a key OpenSSL holds, standing in for the device), OpenSSL's own TLS
// uses it for a client certificate, and the server accepts it.
#include "host/wrenctl/device_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using wren::host::device_key_new;
using wren::host::p256_public_point;
using Bytes = std::vector<uint8_t>;

// Deleters that free each test's keys and certificates with OpenSSL's own calls when their owners
// go out of scope.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const {
        EVP_PKEY_free(p);
    }
};
struct X509Free {
    void operator()(X509* p) const {
        X509_free(p);
    }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A fresh P-256 key from OpenSSL; it serves as the device's real key, the CA's key and the
// server's key.
Pkey p256_key() {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::optional<Bytes> sign_with(EVP_PKEY* key, std::span<const uint8_t> message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER-encoded P-256 ECDSA signature takes at most 72 bytes, so 80 is enough; EVP_DigestSign
    // lowers length to the size written and the vector is cut to it.
    Bytes signature(80);
    size_t length = signature.size();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
    // The context is freed before either return, on success and on failure alike.
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

Cert make_cert(const char* common_name, EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer) {
    Cert cert(X509_new());
    // Version value 2 is X.509 v3, which the basic-constraints extension below needs.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Valid from a minute back to an hour ahead, so a small clock difference during the test does
    // not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // With no issuer the certificate names itself and gets the critical CA:TRUE constraint,
    // becoming the root the stores trust; otherwise it takes the issuer's subject name.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), subject_key);
    if (issuer == nullptr) {
        X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert.get(), ca, -1);
        X509_EXTENSION_free(ca);
    }
    // EXPECT rather than ASSERT because the helper returns a value; a failed signing marks the
    // test failed and still returns the certificate.
    EXPECT_GT(X509_sign(cert.get(), issuer_key, EVP_sha256()), 0);
    return cert;
}

TEST(DeviceKey, SignaturesComeFromTheSignerAndHoldForThePublicKey) {
    Pkey real = p256_key();
    // The device key gets real's public point and a signer that forwards to real, so its
    // signatures verify with real's public half.
    const auto point = p256_public_point(real.get());
    ASSERT_TRUE(point);
    std::vector<Bytes> asked;
    Pkey device(device_key_new(*point, [&](std::span<const uint8_t> message) {
        asked.emplace_back(message.begin(), message.end());
        return sign_with(real.get(), message);
    }));
    ASSERT_TRUE(device);
    EXPECT_TRUE(EVP_PKEY_is_a(device.get(), "EC"));
    EXPECT_EQ(EVP_PKEY_get_bits(device.get()), 256);

    const Bytes message = {'h', 'e', 'l', 'l', 'o'};
    auto signature = sign_with(device.get(), message);
    ASSERT_TRUE(signature);
    // One signature asks the signer exactly once.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], message) << "the whole message reaches the signer, not a digest";

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, real.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature->data(), signature->size(), message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);

    // Other digests are not the device's: refused.
    ctx = EVP_MD_CTX_new();
    // The init with SHA-384 fails and leaves errors on OpenSSL's queue, which are cleared so they
    // do not surface in later checks.
    EXPECT_NE(EVP_DigestSignInit(ctx, nullptr, EVP_sha384(), nullptr, device.get()), 1);
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
}

TEST(DeviceKey, RefusesAPointThatIsNoUncompressedP256Point) {
    // 64 bytes is one short of an uncompressed P-256 point, and 65 bytes starting with 2 lack the
    // 4 that marks a point as uncompressed.
    EXPECT_EQ(device_key_new(Bytes(64, 4), [](auto) { return std::nullopt; }), nullptr);
    EXPECT_EQ(device_key_new(Bytes(65, 2), [](auto) { return std::nullopt; }), nullptr);
}

// A TLS 1.3 handshake in memory: the client's certificate key is the
// device key; the server requires and verifies a client certificate.
TEST(DeviceKey, ClientCertificateSignedByTheSignerIsAcceptedInMutualTls) {
    Pkey ca_key = p256_key();
    Cert ca = make_cert("Test CA", ca_key.get(), ca_key.get(), nullptr);
    Pkey server_key = p256_key();
    Cert server_cert = make_cert("server", server_key.get(), ca_key.get(), ca.get());
    Pkey real_client = p256_key();
    Cert client_cert = make_cert("device", real_client.get(), ca_key.get(), ca.get());

    int signatures = 0;
    // OpenSSL checks a private key against the certificate loaded with it, so the device key takes
    // its point from client_cert's public key.
    const auto point = p256_public_point(X509_get0_pubkey(client_cert.get()));
    ASSERT_TRUE(point);
    Pkey device(device_key_new(*point, [&](std::span<const uint8_t> message) {
        ++signatures;
        return sign_with(real_client.get(), message);
    }));

    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    // The client also verifies the server against the CA, and the server demands a client
    // certificate, so the handshake completes only if both chains hold.
    ASSERT_EQ(SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION), 1);
    ASSERT_EQ(SSL_CTX_use_certificate(client_ctx, client_cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(client_ctx, device.get()), 1) << ERR_error_string(ERR_get_error(), nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), ca.get());
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx, server_cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx, server_key.get()), 1);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(server_ctx), ca.get());
    SSL_CTX_set_verify(server_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    // The pair joins the two SSL objects in memory, each end reading what the other writes; 0 asks
    // for the default buffer size.
    ASSERT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);

    bool client_done = false;
    bool server_done = false;
    // Each side returns WANT_READ until the other has written, so the loop lets them take turns,
    // and the 50-round cap ends it if they stall.
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
        if (!client_done) {
            const int r = SSL_do_handshake(client);
            client_done = r == 1;
            ASSERT_TRUE(r == 1 || SSL_get_error(client, r) == SSL_ERROR_WANT_READ)
                << ERR_error_string(ERR_get_error(), nullptr);
        }
        if (!server_done) {
            const int r = SSL_do_handshake(server);
            server_done = r == 1;
            ASSERT_TRUE(r == 1 || SSL_get_error(server, r) == SSL_ERROR_WANT_READ)
                << ERR_error_string(ERR_get_error(), nullptr);
        }
    }
    // The server's side finishes when it reads the client's Finished; a
    // last write from the client may be needed for it.
    const char text[] = "ping";
    ASSERT_EQ(SSL_write(client, text, 4), 4);
    char received[8] = {};
    ASSERT_EQ(SSL_read(server, received, sizeof received), 4);
    EXPECT_STREQ(received, "ping");
    EXPECT_TRUE(client_done);
    EXPECT_EQ(SSL_version(client), TLS1_3_VERSION);
    // In TLS 1.3 the client signs once, in its CertificateVerify, so a single signer call shows
    // the device key did the signing.
    EXPECT_EQ(signatures, 1);
    X509* peer = SSL_get0_peer_certificate(server);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(X509_cmp(peer, client_cert.get()), 0);
    EXPECT_EQ(SSL_get_verify_result(server), X509_V_OK);

    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
}

}  // namespace
