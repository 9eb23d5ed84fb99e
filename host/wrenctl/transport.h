// The wire under a wrenctl session: a byte stream with the two control
// lines a host drives (RTS, DTR) and the one it watches (CTS). wren-sim is
// reached over RFC 2217 (rfc2217_transport.h), a board through a serial
// device (serial_transport.h).
//
// Line levels here are logical: asserted or not. Asserting DTR resets the
// chip (a board's automatic reset, and wren-sim's, takes the edge as one
// pulse); RTS asserted is our presence and our readiness to receive; CTS
// asserted is the device's readiness to receive.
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

// A bad argument, found before anything was done (exit status 2, as for a
// bad option).
class UsageError : public Failure {
public:
    using Failure::Failure;
};

class Transport {
public:
    virtual ~Transport() = default;
    // What the transport reaches, for messages ("wren-sim at 127.0.0.1:7017").
    virtual std::string describe() const = 0;
    // Connects or opens. Throws Failure.
    virtual void open() = 0;
    // Waits up to `timeout_ms` for input and appends the serial data that
    // arrived to `out`; moves on what waits to go out meanwhile. Returns
    // false at the end of the stream (the other end closed). Throws Failure
    // on an error.
    virtual bool read(std::vector<uint8_t>& out, int timeout_ms) = 0;
    // Takes what it has room for of `bytes`, waiting at most `timeout_ms`
    // for room (0: only what it takes at once), and returns how many it
    // took; they go out as the line takes them (see read()). Never blocks
    // longer: a device that holds the line back must not hold wrenctl.
    // Throws Failure.
    virtual size_t write(std::span<const uint8_t> bytes, int timeout_ms) = 0;
    virtual void set_rts(bool asserted) = 0;
    virtual void set_dtr(bool asserted) = 0;
    // CTS as last known; nothing until the other end has told.
    virtual std::optional<bool> cts_asserted() = 0;
    // Bytes written but not on the wire yet: those the transport still
    // holds, and those the system's driver holds where it can tell.
    virtual size_t tx_backlog() = 0;
    // The descriptor to poll for input once open (a session watches it
    // together with other descriptors).
    virtual int poll_fd() const = 0;
};

}  // namespace wren::host
