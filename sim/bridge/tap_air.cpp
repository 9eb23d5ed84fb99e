/*
 * Bridges a Linux TAP device to the simulated Wi-Fi world. tap_open checks the name and binds a
 * non-blocking descriptor with TUNSETIFF, and each TapAir registers itself as the world's air
 * backend. Outgoing frames are written straight to the descriptor on the caller's thread. A reader
 * thread polls the descriptor together with a wake descriptor, copies each acceptable frame and
 * posts it to the engine, where frame_from_lan runs. The reader raises pending_ and each posted
 * task lowers it.
 */
#include "sim/bridge/tap_air.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/engine/engine.h"

namespace wren::sim::bridge {

int tap_open(const std::string& name, std::string& error) {
    // IFNAMSIZ counts the terminating NUL, so the name may hold at most IFNAMSIZ - 1 characters;
    // the zeroed request supplies that NUL after the memcpy.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        error = "a TAP interface name has 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
        return -1;
    }
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        const int code = errno;
        close(fd);
        error = "cannot attach to TAP interface " + name + ": " + std::strerror(code);
        if (code == EPERM) {
            error += " (run as root, or create it first: ip tuntap add dev " + name + " mode tap user $USER)";
        } else if (code == EINVAL || code == EBUSY) {
            error += " (is it a TAP interface, and free?)";
        }
        return -1;
    }
    return fd;
}

TapAir::TapAir(int fd) : fd_(fd) {
    nwp::wifi_world().attach_air(this);
    // A CPU asleep with nothing on its timeline waits for frames instead of
    // ending the run.
    engine().add_outside_source();
    reader_ = std::thread([this] { read_loop(); });
}

TapAir::~TapAir() {
    // quit_ is set before the wake signal, so the reader's loop test fails as soon as poll
    // returns; the join completes before the world is detached.
    quit_.store(true);
    wake_.notify();
    reader_.join();
    nwp::wifi_world().attach_air(nullptr);
    if (engine_exists()) {
        engine().remove_outside_source();
    }
}

void TapAir::to_lan(std::span<const uint8_t> frame) {
    // Non-blocking: a full TAP queue drops the frame, as a busy wire would.
    const ssize_t n = write(fd_, frame.data(), frame.size());
    if (n < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void TapAir::read_loop() {
    std::vector<uint8_t> buffer(65536);
    while (!quit_.load()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            wake_.drain();
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;  // the interface went away
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        for (;;) {
            const ssize_t n = read(fd_, buffer.data(), buffer.size());
            // A non-blocking read returns -1 with EAGAIN once the queue is empty; this ends the
            // burst and goes back to poll.
            if (n <= 0) {
                break;
            }
            const auto size = static_cast<size_t>(n);
            // 14 bytes is an Ethernet header (two addresses and a type), and 1514 is that header
            // plus a 1500-byte payload. Only this thread increments pending_, so the count never
            // passes kMaxPending.
            if (size < 14 || size > kMaxFrame || pending_.load() >= kMaxPending) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            pending_.fetch_add(1);
            // The frame is copied out of the reused buffer, because the next read overwrites the
            // buffer before the task runs on the simulation thread.
            engine().post([this, frame = std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)] {
                pending_.fetch_sub(1);
                nwp::wifi_world().frame_from_lan(frame);
            });
        }
    }
}

}  // namespace wren::sim::bridge
