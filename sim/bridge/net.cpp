/*
 * Loopback-only TCP helpers and a poll wake-up descriptor. listen_loopback opens a non-blocking
 * listener and reports the port the kernel actually bound. accept_connection takes one pending
 * connection from it when poll says it is readable. send_all pushes a buffer out under one overall
 * deadline. WakeFd lets other threads break a poll() by making an eventfd readable until it is
 * drained.
 */
#include "sim/bridge/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace wren::sim::bridge {

Listener listen_loopback(uint16_t port, std::string& error) {
    Listener listener;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return listener;
    }
    const int one = 1;
    // Lets a restarted program bind the same port while connections from the previous run still
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return listener;
    }
    // Reads the bound address back: asking for port 0 yields the kernel-chosen free port here,
    // which callers need in order to report it.
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Non-blocking, so an accept after a spurious wake-up returns -1 at once instead of stalling
    // the polling loop.
    set_nonblocking(fd);
    listener.fd = fd;
    listener.port = ntohs(address.sin_port);
    return listener;
}

int accept_connection(int listen_fd) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    // Serial traffic is many small writes (a byte of echo, a modem-state
    // notification); Nagle's delay would add tens of milliseconds to each.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool send_all(int fd, std::span<const uint8_t> bytes, int timeout_ms) {
    // One deadline for the whole buffer: however many partial sends and waits occur, the total
    // wait stays within timeout_ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A full send buffer or an interrupt means wait and retry; any other error, such as a
        // closed peer, ends the send.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        // The poll result is not checked: the loop simply retries send, and the deadline above
        // ends it if no room appears.
        poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void WakeFd::notify() {
    const uint64_t one = 1;
    // A full counter (never reached) or EAGAIN still leaves it readable.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

// Reading an eventfd returns the counter and resets it to zero, so several notify() calls produce
// a single wake-up.
void WakeFd::drain() {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &value, sizeof value);
}

}  // namespace wren::sim::bridge
