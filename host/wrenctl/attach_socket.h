// The session holder's local socket: where it lives, and one connection
// over it (either end) with its messages (attach_protocol.h).
//
// The socket lives in a folder of the user's own: $XDG_RUNTIME_DIR/wrenctl
// when that is set, /tmp/wrenctl-<uid> otherwise, created with mode 0700
// and refused when another user owns it or others may enter it. The
// holder also checks every peer's user (SO_PEERCRED): only the user who
// holds the session may use it. One socket per device: wren-sim's address
// and port, or the serial device's path, name it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/wrenctl/attach_protocol.h"

namespace wren::host {

// The socket's path for a session with `target` (an address and port such
// as "127.0.0.1:7017", or a device path). Creates the folder when missing.
// Throws Failure when the folder cannot be made or is not the user's own.
std::string session_socket_path(const std::string& target);

// Connects to the holder at `path`; -1 when no holder listens there.
// Throws Failure for anything else.
int connect_session_socket(const std::string& path);

// One end of a holder connection: messages out through a buffer that is
// written as the socket takes it (never blocking), messages in through a
// Reader. The descriptor is owned.
class AttachConnection {
public:
    explicit AttachConnection(int fd);
    ~AttachConnection();
    AttachConnection(const AttachConnection&) = delete;
    AttachConnection& operator=(const AttachConnection&) = delete;

    int fd() const {
        return fd_;
    }
    // Queues a message and writes what the socket takes now.
    void queue(const attach::Message& message);
    // Writes what waits, as far as the socket takes it. False once the
    // connection has failed.
    bool flush();
    size_t pending_out() const {
        return out_.size();
    }
    // Reads what the socket has (without waiting) into messages. False at
    // the end of the stream or on an error (then error() says which).
    bool read_available();
    std::optional<attach::Message> next() {
        return reader_.next();
    }
    const std::string& error() const {
        return error_;
    }

private:
    int fd_;
    std::vector<uint8_t> out_;
    attach::Reader reader_;
    std::string error_;
};

}  // namespace wren::host
