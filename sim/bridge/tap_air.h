// A Linux TAP interface as the Wi-Fi access points' LAN: real hosts (the
// Linux stack itself, or a network namespace that the interface was moved
// into) share the LAN with the simulated station.
//
// The TAP is opened once by wren-sim's first process (tap_open), so that the
// interface outlives every chip reset; each chip process attaches a TapAir
// to it. Frames the station sends through its access point are written to
// the TAP; frames read from the TAP are handed to the Wi-Fi world, which
// passes those addressed to the station (or to a group) on while it is
// associated.
//
// Threads. One reader thread per TapAir polls the TAP and posts each frame
// to the engine's inbox; it never touches a model. Writes happen on the
// simulation thread (a TAP write does not block: a frame the kernel has no
// room for is dropped, as on a busy wire). At most kMaxPending frames wait
// in the inbox; more are dropped and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "sim/bridge/net.h"
#include "sim/nwp/wifi_world.h"

namespace wren::sim::bridge {

// Opens TAP interface `name` (IFF_TAP, no packet information), creating it
// when it does not exist and the process may (CAP_NET_ADMIN); an interface
// made beforehand for this user (ip tuntap add ... user U) is attached as
// it is. Returns the descriptor (non-blocking), or -1 with `error` set.
// An interface this call created disappears with the last descriptor.
int tap_open(const std::string& name, std::string& error);

class TapAir : public nwp::AirBackend {
public:
    static constexpr size_t kMaxPending = 256;
    static constexpr size_t kMaxFrame = 1514;

    // Attaches to `fd` (not owned) and to the world; starts the reader. The
    // engine must exist.
    explicit TapAir(int fd);
    ~TapAir() override;
    TapAir(const TapAir&) = delete;
    TapAir& operator=(const TapAir&) = delete;

    void to_lan(std::span<const uint8_t> frame) override;

    uint64_t frames_dropped() const {
        return dropped_.load(std::memory_order_relaxed);
    }

private:
    void read_loop();

    const int fd_;
    WakeFd wake_;
    std::atomic<bool> quit_{false};
    std::atomic<size_t> pending_{0};
    std::atomic<uint64_t> dropped_{0};
    std::thread reader_;
};

}  // namespace wren::sim::bridge
