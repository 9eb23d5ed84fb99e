// `wrenctl tls cert | sign | connect`: the device's TLS identity over the
// TlsCrypto channel. The private key never leaves the device: `sign` and
// the client certificate's signature of `connect` are made by it.
//
//   tls cert [--key device|intermediate] [--format pem|der] [--out FILE]
//       the stored certificate (PEM by default, on stdout by default)
//   tls sign [--key ...] [--in FILE] [--out FILE]
//       an ECDSA P-256 / SHA-256 signature (DER) of the file's bytes (at
//       most 800; stdin by default); on stdout in hex without --out
//   tls connect HOST:PORT [--key ...] [--ca FILE] [--servername NAME] [--send TEXT] [--wait MS]
//       a TLS 1.3 client with the device's certificate: the handshake, the
//       server checked against --ca (or the system's roots) and its name,
//       then TEXT sent and the server's answer shown until it closes or
//       stays silent for --wait ms
//
// TLS 1.3 only: its CertificateVerify signs 130 bytes, within the 800 the
// device signs in one request; a TLS 1.2 client signature covers the whole
// handshake, which does not fit.
#pragma once

#include <cstdint>
#include <string>

#include "host/wrenctl/session.h"

namespace wren::host {

enum class TlsAction { Cert, Sign, Connect };

struct TlsCommandOptions {
    TlsAction action = TlsAction::Cert;
    std::string key = "device";
    std::string format = "pem";
    std::string in = "-";
    std::string out = "-";
    std::string target;  // HOST:PORT
    std::string ca;
    std::string servername;
    std::string send;
    uint64_t ready_timeout_ms = 10000;
    uint64_t answer_timeout_ms = 10000;
    // Bound of every wait on the server (connect, handshake).
    uint64_t server_timeout_ms = 10000;
    // After --send: the server's answer is shown until it closes or stays
    // silent this long.
    uint64_t answer_wait_ms = 2000;
};

// Runs the command on a session that is not connected yet. Failures are
// thrown as Failure. Returns the exit status.
int run_tls_command(Session& session, const TlsCommandOptions& options);

}  // namespace wren::host
