/*
 * Lets the device's stored TLS keys be used from the host over the TlsCrypto channel: fetch a
 * key's certificate, have the device sign a message, or open a TLS 1.3 client connection in which
 * OpenSSL's private-key signing is passed to the device. run_tls_command checks every option and
 * input first, then connects the channel and hands one TlsClient to cert, sign or connect_tls.
 * TlsClient numbers each request and keeps receiving until the response with that number arrives,
 * so one request is outstanding at a time. connect_tls wraps the certificate's P-256 point in an
 * OpenSSL key whose signing callback calls TlsClient::sign.
 */
#include "host/wrenctl/tls_command.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "host/link/tls_crypto_message.h"
#include "host/wrenctl/channel_client.h"
#include "host/wrenctl/device_key.h"

namespace wren::host {

namespace {

using Bytes = std::vector<uint8_t>;

// ERR_get_error takes the earliest queued error; the rest of the queue is cleared so a later
// message does not pick up stale entries. An empty queue gives "no detail".
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no detail";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Any name but the two known ones throws; run_tls_command calls this only for that check, before
// the chip is reset.
TlsCryptoKeyId key_id(const std::string& name) {
    if (name == "device") {
        return TlsCryptoKeyId::Device;
    }
    if (name == "intermediate") {
        return TlsCryptoKeyId::Intermediate;
    }
    throw Failure("--key must be device or intermediate, not \"" + name + "\"");
}

// The device's TLS keys over the TlsCrypto channel, one request at a time.
class TlsClient {
public:
    // options_ keeps a reference, so the options must outlive the client.
    TlsClient(Session& session, const TlsCommandOptions& options)
        : channel_(session, ChannelId::TlsCrypto), options_(options), key_(key_id(options.key)) {}

    void connect() {
        channel_.connect(options_.ready_timeout_ms);
    }

    // Any status but Ok throws; the status number is put in the message.
    Bytes certificate() {
        const auto response = ask(tls_crypto_encode_get_certificate(next_id_, key_), "the certificate");
        if (response.status != TlsCryptoStatus::Ok) {
            throw Failure("the device has no certificate for its " + options_.key + " key (status " +
                          std::to_string(static_cast<int>(response.status)) + ")");
        }
        return response.data;
    }

    // The device's signature, or nothing when it could not sign.
    std::optional<Bytes> sign(std::span<const uint8_t> message) {
        // The encoder gives nothing when the message is longer than kTlsCryptoMessageMax;
        // run_tls_command checks this earlier for sign, so it matters for messages from OpenSSL.
        auto request = tls_crypto_encode_sign(next_id_, key_, message);
        if (!request) {
            throw Failure("the device signs at most " + std::to_string(kTlsCryptoMessageMax) + " bytes, not " +
                          std::to_string(message.size()));
        }
        const auto response = ask(*request, "the signature");
        if (response.status != TlsCryptoStatus::Ok) {
            return std::nullopt;
        }
        return response.data;
    }

private:
    // The request was encoded with next_id_ before this call, and the id taken here is that same
    // value: the first request carries id 1 and leaves next_id_ at 2. The id wraps from 65535 to
    // 0. Each receive gets the full answer timeout again, so answers with other ids extend the
    // wait.
    TlsCryptoResponse ask(const Bytes& request, const std::string& what) {
        const uint16_t id = next_id_++;
        channel_.send(request);
        for (;;) {
            const Bytes payload = channel_.receive(options_.answer_timeout_ms, what);
            std::string error;
            auto response = tls_crypto_decode_response(payload, &error);
            if (!response) {
                throw Failure("the device sent a bad TlsCrypto response: " + error);
            }
            // An answer to an earlier request that we gave up on is not this one.
            if (response->id == id) {
                return *response;
            }
        }
    }

    ChannelClient channel_;
    const TlsCommandOptions& options_;
    TlsCryptoKeyId key_;
    // Starts at 1 and grows by one per request.
    uint16_t next_id_ = 1;
};

// "-" reads standard input to its end; a file is read in binary, and failure to open it throws
// with the errno text.
Bytes read_input(const std::string& path) {
    Bytes bytes;
    if (path == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw Failure("cannot read " + path + ": " + std::strerror(errno));
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}

// "-" writes to standard output and flushes at once; a file is truncated first, and the stream
// state after the write covers both a failed open and a failed write.
void write_output(const std::string& path, const Bytes& bytes) {
    if (path == "-") {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw Failure("cannot write " + path + ": " + std::strerror(errno));
    }
}

struct X509Free {
    void operator()(X509* p) const {
        X509_free(p);
    }
};
using Cert = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves p past the bytes it parsed; p not reaching the end means trailing bytes, which
// are rejected like a parse failure.
Cert parse_certificate(const Bytes& der) {
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        throw Failure("the device's certificate is no DER X.509 certificate (" + openssl_error() + ")");
    }
    return cert;
}

// The subject in OpenSSL's one-line form, cut to 255 characters.
std::string subject_of(X509* cert) {
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    return text;
}

// The format is already checked to be pem or der; der writes the device's bytes as received, pem
// parses them and re-encodes through a memory BIO.
int cert(TlsClient& client, const TlsCommandOptions& options) {
    const Bytes der = client.certificate();
    if (options.format == "der") {
        write_output(options.out, der);
        return 0;
    }
    Cert parsed = parse_certificate(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, parsed.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    write_output(options.out, Bytes(data, data + size));
    BIO_free(bio);
    return 0;
}

// A refusal from the device throws; to standard output the signature is printed as hex, to a file
// it is written as raw bytes.
int sign(TlsClient& client, const TlsCommandOptions& options, const Bytes& message) {
    const auto signature = client.sign(message);
    if (!signature) {
        throw Failure("the device could not sign with its " + options.key + " key (is it stored?)");
    }
    if (options.out == "-") {
        // Plain lower-case digits, as `xxd -p` writes and reads them.
        for (uint8_t byte : *signature) {
            std::printf("%02x", byte);
        }
        std::printf("\n");
    } else {
        write_output(options.out, *signature);
    }
    return 0;
}

// --- connect ---------------------------------------------------------------------------------

class Socket {
public:
    // Tries each resolved address in turn until one connects; reason keeps the error of the last
    // failed connect, or "no address" when none was tried.
    Socket(const std::string& host, const std::string& port, uint64_t timeout_ms) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
            throw Failure("cannot resolve " + host + ": " + gai_strerror(error));
        }
        std::string reason = "no address";
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd < 0) {
                continue;
            }
            // Milliseconds split for timeval: 2500 ms gives 2 s and 500000 µs.
            timeval timeout{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
            } else {
                reason = std::strerror(errno);
                ::close(fd);
            }
        }
        freeaddrinfo(found);
        if (fd_ < 0) {
            throw Failure("cannot connect to " + host + ":" + port + ": " + reason);
        }
    }
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const {
        return fd_;
    }

private:
    int fd_ = -1;
};

// A 16-byte buffer holds an IPv6 address, the larger of the two forms.
bool is_ip_address(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The device's signatures are counted so the summary can say how many the handshake and session
// needed.
int connect_tls(TlsClient& client, const TlsCommandOptions& options, const std::string& host, const std::string& port) {
    Cert certificate = parse_certificate(client.certificate());
    const auto point = p256_public_point(X509_get0_pubkey(certificate.get()));
    if (!point) {
        throw Failure("the device's certificate does not hold a P-256 key");
    }
    int signatures = 0;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(device_key_new(*point,
                                                                           [&](std::span<const uint8_t> message) {
                                                                               ++signatures;
                                                                               return client.sign(message);
                                                                           }),
                                                            &EVP_PKEY_free);
    if (!key) {
        throw Failure("cannot make the device's key known to OpenSSL (" + openssl_error() + ")");
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    // Only TLS 1.3 is offered, which the note before SSL_shutdown relies on.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    if (SSL_CTX_use_certificate(ctx.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        throw Failure("the device's certificate does not match its key (" + openssl_error() + ")");
    }
    // A --ca file replaces the default trust store; it is not added to it.
    if (!options.ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), options.ca.c_str(), nullptr) != 1) {
            throw Failure("cannot load the trusted certificates of " + options.ca + " (" + openssl_error() + ")");
        }
    } else {
        SSL_CTX_set_default_verify_paths(ctx.get());
    }
    // With no callback, a server certificate that fails verification fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    Socket socket(host, port, options.server_timeout_ms);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), socket.fd());
    // --servername overrides the host for both SNI and name checking. An IP literal is checked
    // against the certificate's addresses and sent without SNI, which carries only host names; a
    // name is sent as SNI and matched against the certificate.
    const std::string name = options.servername.empty() ? host : options.servername;
    if (is_ip_address(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), name.c_str());
        SSL_set1_host(ssl.get(), name.c_str());
    }
    // A failed verification is reported in place of the OpenSSL error queue, since it names the
    // cause more plainly.
    if (SSL_connect(ssl.get()) != 1) {
        const long verify = SSL_get_verify_result(ssl.get());
        std::string detail = openssl_error();
        if (verify != X509_V_OK) {
            detail = std::string("the server's certificate: ") + X509_verify_cert_error_string(verify);
        }
        throw Failure("TLS handshake with " + host + ":" + port + " failed: " + detail);
    }
    X509* server = SSL_get0_peer_certificate(ssl.get());
    std::fprintf(stderr, "wrenctl: connected to %s:%s with %s (%s)\n", host.c_str(), port.c_str(),
                 SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get()));
    std::fprintf(stderr, "wrenctl: server %s\n", server != nullptr ? subject_of(server).c_str() : "(none)");
    std::fprintf(stderr, "wrenctl: client certificate %s, its key on the device\n",
                 subject_of(certificate.get()).c_str());

    // Only with --send: one line is written, then the receive timeout is replaced by
    // answer_wait_ms and output is copied to standard output until SSL_read returns 0 or less
    // (close, error or that silence).
    if (!options.send.empty()) {
        const std::string line = options.send + "\n";
        if (SSL_write(ssl.get(), line.data(), static_cast<int>(line.size())) <= 0) {
            throw Failure("sending to the server failed (" + openssl_error() + ")");
        }
        // The server's answer, until it closes or stays silent for --wait.
        timeval quiet{static_cast<time_t>(options.answer_wait_ms / 1000),
                      static_cast<suseconds_t>(options.answer_wait_ms % 1000 * 1000)};
        setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        char buffer[4096];
        for (;;) {
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
        }
    }
    // A server that asked for the client's certificate has seen the
    // device's signature by now (TLS 1.3 sends it before our first data).
    SSL_shutdown(ssl.get());
    // Gives "1 signature" or "N signatures".
    std::fprintf(stderr, "wrenctl: %d signature%s made by the device\n", signatures, signatures == 1 ? "" : "s");
    return 0;
}

}  // namespace

// Every option and input is checked before the channel connects, so a bad argument never resets
// the chip.
int run_tls_command(Session& session, const TlsCommandOptions& options) {
    // Everything the user gave is checked before the chip is reset.
    key_id(options.key);
    if (options.format != "pem" && options.format != "der") {
        throw Failure("--format must be pem or der, not \"" + options.format + "\"");
    }
    Bytes message;
    std::string host;
    std::string port;
    if (options.action == TlsAction::Sign) {
        message = read_input(options.in);
        // The size limit is enforced here, before connecting, and again in TlsClient::sign.
        if (message.size() > kTlsCryptoMessageMax) {
            throw Failure("the device signs at most " + std::to_string(kTlsCryptoMessageMax) + " bytes; " + options.in +
                          " has " + std::to_string(message.size()));
        }
    }
    if (options.action == TlsAction::Connect) {
        // The last colon splits host from port, so "[::1]:443" gives "[::1]" and "443"; an empty
        // host, an empty port or no colon is rejected.
        const auto colon = options.target.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == options.target.size()) {
            throw Failure("connect needs HOST:PORT, not \"" + options.target + "\"");
        }
        host = options.target.substr(0, colon);
        port = options.target.substr(colon + 1);
        // Brackets around an IPv6 host are dropped: "[::1]" becomes "::1". Size above 2 keeps "[]"
        // as it is rather than leaving an empty host.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    TlsClient client(session, options);
    client.connect();
    switch (options.action) {
        case TlsAction::Cert:
            return cert(client, options);
        case TlsAction::Sign:
            return sign(client, options, message);
        case TlsAction::Connect:
            return connect_tls(client, options, host, port);
    }
    // Reached only for an action value outside the three handled above.
    return 1;
}

}  // namespace wren::host
