// Small POSIX socket helpers for the process's outside interfaces. Every
// listening socket is bound to the loopback address only: the simulated
// chip's ports are for programs on this machine, never for the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wren::sim::bridge {

struct Listener {
    int fd = -1;
    uint16_t port = 0;  // the port actually bound (the kernel's pick for 0)
};

// A TCP socket listening on 127.0.0.1:`port` (0: any free port). On
// failure returns fd -1 and sets `error`.
Listener listen_loopback(uint16_t port, std::string& error);

// Accepts one pending connection (non-blocking listener): the new socket,
// with TCP_NODELAY set, or -1.
int accept_connection(int listen_fd);

void set_nonblocking(int fd);

// Sends all of `bytes` on a non-blocking socket, waiting for room at most
// `timeout_ms` in all. Returns false if the peer is gone or time ran out.
bool send_all(int fd, std::span<const uint8_t> bytes, int timeout_ms);

// A file descriptor that other threads make readable to wake a poll().
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    int fd() const {
        return fd_;
    }
    // Any thread.
    void notify();
    // The polling thread, once woken.
    void drain();

private:
    int fd_ = -1;
};

}  // namespace wren::sim::bridge
