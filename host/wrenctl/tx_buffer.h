// Bytes on their way into a descriptor that may not take them at once (a
// socket whose peer stops reading, a serial device held by flow control):
// kept here, bounded, and moved on without blocking, so that a device that
// holds the line back never blocks wrenctl inside a write, and the link's
// own stall detection sees the bytes as pending.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/wrenctl/transport.h"

namespace wren::host {

class TxBuffer {
public:
    // Data a transport takes beyond what its descriptor has taken.
    static constexpr size_t kCapacity = 64 * 1024;

    size_t size() const {
        return bytes_.size();
    }
    size_t room() const {
        return bytes_.size() < kCapacity ? kCapacity - bytes_.size() : 0;
    }
    void append(std::span<const uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }

    // Moves what `fd` takes now. Throws Failure("<what> failed (<error>)").
    void push(int fd, bool socket, const std::string& what) {
        while (!bytes_.empty()) {
            const ssize_t n = socket ? ::send(fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::write(fd, bytes_.data(), bytes_.size());
            if (n > 0) {
                bytes_.erase(bytes_.begin(), bytes_.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            throw Failure(what + " failed (" + error_text(errno) + ")");
        }
    }

    // Waits until `fd` could take more, at most `timeout_ms` (the caller
    // pushes again).
    static void wait_writable(int fd, int timeout_ms) {
        if (timeout_ms <= 0) {
            return;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, timeout_ms);
    }

    static std::string error_text(int error) {
        std::string text = std::strerror(error);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
            text[0] = static_cast<char>(text[0] - 'A' + 'a');
        }
        return text;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Milliseconds left until `deadline` (0 once passed).
inline int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace wren::host
