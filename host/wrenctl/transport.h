// The wire under a wrenctl session: a byte stream with the two control
// lines a host drives (RTS, DTR) and the one it watches (CTS). wren-sim is
// reached over RFC 2217 (rfc2217_transport.h), a board through a serial
// device (serial_transport.h).
//
// Line levels here are logical: asserted or not. DTR asserted holds the
// chip in reset; RTS asserted is our presence and our readiness to receive;
// CTS asserted is the device's readiness to receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace wren::host {

// A failure to report to the user as it stands ("wrenctl: <what()>").
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Transport {
public:
    virtual ~Transport() = default;
    // What the transport reaches, for messages ("wren-sim at 127.0.0.1:7017").
    virtual std::string describe() const = 0;
    // Connects or opens. Throws Failure.
    virtual void open() = 0;
    // Waits up to `timeout_ms` for input and appends the serial data that
    // arrived to `out`. Returns false at the end of the stream (the other
    // end closed). Throws Failure on an error.
    virtual bool read(std::vector<uint8_t>& out, int timeout_ms) = 0;
    // Writes all of `bytes`. Throws Failure.
    virtual void write(std::span<const uint8_t> bytes) = 0;
    virtual void set_rts(bool asserted) = 0;
    virtual void set_dtr(bool asserted) = 0;
    // CTS as last known; nothing until the other end has told.
    virtual std::optional<bool> cts_asserted() = 0;
    // Bytes written but not on the wire yet, where the transport can tell
    // (0 otherwise).
    virtual size_t tx_backlog() = 0;
    // The descriptor to poll for input once open (a session watches it
    // together with other descriptors).
    virtual int poll_fd() const = 0;
};

}  // namespace wren::host
