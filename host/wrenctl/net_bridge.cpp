/*
 * Bridges a Linux TAP interface and the device's WifiData channel. The constructor attaches to or
 * creates the TAP, sets its MAC, MTU and up state, and opens an optional pcap capture.
 * on_tap_readable reads host frames and sends them through the send callback. on_device_payload
 * reassembles device payloads into frames and writes them back to the TAP. Frames crossing either
 * way pass through capture(), every outcome is counted in stats_, and stats_text renders those
 * counts; the descriptor is non-blocking, so the caller decides when to read.
 */
#include "host/wrenctl/net_bridge.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/pcap/pcap.h"
#include "host/link/wifi_message.h"
#include "host/wrenctl/transport.h"

namespace wren::host {

namespace {

// Room for any frame the kernel may hand us, so that a too large one is
// read whole (and refused) rather than cut.
constexpr size_t kTapReadMax = 65536;

// Wall-clock time, because pcap records carry timestamps since the Unix epoch; uptime uses the
// steady clock below instead, which does not go backwards.
uint64_t unix_now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

uint64_t steady_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sets the interface's MAC address and MTU and brings it up; the reason
// when any of it fails.
std::string configure_interface(const std::string& name, const std::optional<std::array<uint8_t, 6>>& mac) {
    // Any socket serves as a handle for the interface ioctls; the TAP descriptor is not used for
    // them.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return std::string("cannot configure it: ") + std::strerror(errno);
    }
    std::string problem;
    ifreq request{};
    // Copies at most IFNAMSIZ - 1 bytes, so the zeroed request keeps a terminating NUL even for a
    // name that is too long.
    std::memcpy(request.ifr_name, name.c_str(), std::min(name.size(), sizeof request.ifr_name - 1));
    if (mac) {
        request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(request.ifr_hwaddr.sa_data, mac->data(), mac->size());
        if (ioctl(sock, SIOCSIFHWADDR, &request) < 0) {
            problem = "its MAC address could not be set to the device's " + format_mac(*mac) + " (" +
                      std::strerror(errno) + ")";
        }
    }
    // The MTU is set even when the MAC failed, and each failure is appended after "; " so the user
    // sees all of them.
    request.ifr_mtu = static_cast<int>(kWifiDataMtu);
    if (ioctl(sock, SIOCSIFMTU, &request) < 0) {
        problem += (problem.empty() ? "" : "; ") + std::string("its MTU could not be set to ") +
                   std::to_string(kWifiDataMtu) + " (" + std::strerror(errno) + ")";
    }
    // Brought up only when the flags can be read and IFF_UP is clear; an interface that is already
    // up is left alone.
    if (ioctl(sock, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &request) < 0) {
            problem += (problem.empty() ? "" : "; ") + std::string("it could not be brought up (") +
                       std::strerror(errno) + ")";
        }
    }
    close(sock);
    // A non-empty reason ends with one command that does every step by hand: "ip link set NAME
    // [address MAC] mtu MTU up".
    if (!problem.empty()) {
        problem += ": ip link set " + name + (mac ? " address " + format_mac(*mac) : std::string()) + " mtu " +
                   std::to_string(kWifiDataMtu) + " up";
    }
    return problem;
}

// Singular only for exactly one frame: (1, 60) gives "1 frame, 60 bytes" and (2, 120) gives "2
// frames, 120 bytes".
std::string count_text(uint64_t frames, uint64_t bytes) {
    return std::to_string(frames) + (frames == 1 ? " frame, " : " frames, ") + std::to_string(bytes) + " bytes";
}

}  // namespace

NetBridge::NetBridge(const NetBridgeOptions& options, SendToDevice send)
    : send_(std::move(send)), started_ms_(steady_ms()) {
    // The name plus its NUL must fit ifr_name, so with the usual IFNAMSIZ of 16 a name has 1 to 15
    // characters; this check also bounds the memcpy below.
    if (options.tap.empty() || options.tap.size() >= IFNAMSIZ) {
        throw Failure("a TAP interface name has 1 to " + std::to_string(IFNAMSIZ - 1) + " characters");
    }
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        throw Failure(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    }
    ifreq request{};
    // IFF_NO_PI drops the packet-information header, so each read and write on fd_ is exactly one
    // Ethernet frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(request.ifr_name, options.tap.c_str(), options.tap.size());
    if (ioctl(fd_, TUNSETIFF, &request) < 0) {
        const int code = errno;
        // A throwing constructor runs no destructor, so every failure after the open closes fd_
        // itself.
        close(fd_);
        std::string message = "cannot attach to TAP interface " + options.tap + ": " + std::strerror(code);
        if (code == EPERM) {
            message += " (run as root, or create it first: ip tuntap add dev " + options.tap + " mode tap user $USER)";
        }
        throw Failure(message);
    }
    // TUNSETIFF writes the actual name back into the request, with any "%d" replaced by a number.
    name_ = request.ifr_name;
    // Configuration failures do not throw: the TAP still works, and the reason is kept for the
    // caller to show.
    setup_warning_ = configure_interface(name_, options.mac);
    if (!options.pcap.empty()) {
        pcap_ = std::fopen(options.pcap.c_str(), "wb");
        if (pcap_ == nullptr) {
            const int code = errno;
            close(fd_);
            throw Failure("cannot open the capture file " + options.pcap + ": " + std::strerror(code));
        }
        // The file header is written once, before any record, and flushed so the file is valid
        // pcap even while it holds no frames.
        const auto header = pcap::file_header();
        std::fwrite(header.data(), 1, header.size(), pcap_);
        std::fflush(pcap_);
        pcap_path_ = options.pcap;
    }
}

NetBridge::~NetBridge() {
    if (pcap_ != nullptr) {
        std::fclose(pcap_);
    }
    close(fd_);
}

// Called for frames in both directions; a failed write or flush counts the frame as lost to the
// capture but never stops the bridge.
void NetBridge::capture(std::span<const uint8_t> frame) {
    if (pcap_ == nullptr) {
        return;
    }
    const auto record = pcap::record(unix_now_ns(), frame);
    // Flushed a record at a time, so that a reader sees every frame so far.
    if (std::fwrite(record.data(), 1, record.size(), pcap_) != record.size() || std::fflush(pcap_) != 0) {
        ++stats_.capture_failures;
    }
}

void NetBridge::on_tap_readable(size_t max_frames) {
    // Resized to the largest possible read; after the first call the size is already right and
    // this does nothing.
    buffer_.resize(kTapReadMax);
    for (size_t i = 0; i < max_frames; ++i) {
        // The descriptor is non-blocking, so an empty queue returns -1 with EAGAIN instead of
        // waiting.
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n <= 0) {
            return;  // nothing more now (EAGAIN), or the interface went away
        }
        const auto frame = std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n));
        if (frame.size() > kWifiDataHostFrameMax) {
            // The post-increment counts every refused frame, but only the first one (when the
            // count was still 0) prints a message.
            if (stats_.refused_too_large++ == 0) {
                std::fprintf(stderr,
                             "wrenctl: net: a frame of %zu bytes from %s is larger than the link carries (%zu): "
                             "dropped, and so are the next ones (see net stats)\n",
                             frame.size(), name_.c_str(), kWifiDataHostFrameMax);
            }
            continue;
        }
        // A refused send ends the batch, and the frame already read is neither counted nor
        // captured.
        if (!send_(frame)) {
            return;  // the link has ended; the session reports why
        }
        ++stats_.to_device_frames;
        stats_.to_device_bytes += frame.size();
        capture(frame);
    }
}

void NetBridge::on_device_payload(std::span<const uint8_t> payload) {
    // Each payload completes at most one frame; the reassembly's counters are copied every time,
    // so stats_ stays current even when no frame results.
    auto frame = reassembly_.feed(payload);
    stats_.to_host = reassembly_.stats();
    if (!frame) {
        return;
    }
    // Captured before the write, so the capture shows the frame even if the TAP then refuses it.
    capture(*frame);
    // A short or failed write counts as one TAP write failure, and the frame is not retried.
    if (write(fd_, frame->data(), frame->size()) != static_cast<ssize_t>(frame->size())) {
        ++stats_.tap_write_failures;
    }
}

std::string NetBridge::stats_text() const {
    const NetStats& s = stats_;
    // Uptime is in whole seconds, truncated: 59999 ms shows as 59 s.
    std::string text = "net: " + name_ + " up " + std::to_string((steady_ms() - started_ms_) / 1000) + " s, MTU " +
                       std::to_string(kWifiDataMtu) +
                       (pcap_path_.empty() ? std::string() : ", capture in " + pcap_path_) + "\n";
    text += "to device: " + count_text(s.to_device_frames, s.to_device_bytes) +
            "; dropped: " + std::to_string(s.refused_too_large) + " larger than " +
            std::to_string(kWifiDataHostFrameMax) + " bytes\n";
    text += "to host:   " + count_text(s.to_host.frames, s.to_host.bytes) + " in " +
            std::to_string(s.to_host.payloads) + " payloads; dropped: " + std::to_string(s.to_host.incomplete) +
            " incomplete, " + std::to_string(s.to_host.malformed) + " malformed, " +
            std::to_string(s.tap_write_failures) + " not taken by the TAP";
    if (s.capture_failures > 0) {
        text += "\ncapture: " + std::to_string(s.capture_failures) + " frames could not be written";
    }
    return text;
}

}  // namespace wren::host
