// The in-process air backend for tests: the access points' LAN as a list
// of captured frames and a way to inject frames, in virtual time.
//
//   InProcessAir air;                     // attaches itself to the world
//   ... the station sends ...
//   EXPECT_EQ(air.captured().size(), 1u);
//   air.inject(frame);                    // a frame from a LAN host
//
// A responder, when set, sees every captured frame at the instant it
// reaches the LAN and may inject answers (a LAN host in a test).
// Simulation thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/nwp/wifi_world.h"

namespace wren::sim::nwp {

class InProcessAir : public AirBackend {
public:
    using Responder = std::function<void(std::span<const uint8_t> frame)>;

    // Attaches to wifi_world() for its lifetime.
    InProcessAir();
    ~InProcessAir() override;
    InProcessAir(const InProcessAir&) = delete;
    InProcessAir& operator=(const InProcessAir&) = delete;

    void to_lan(std::span<const uint8_t> frame) override;

    // A frame from a LAN host, now.
    void inject(std::span<const uint8_t> frame);
    void set_responder(Responder responder) {
        responder_ = std::move(responder);
    }
    // Every frame that reached the LAN, in order.
    const std::vector<std::vector<uint8_t>>& captured() const {
        return captured_;
    }
    void clear() {
        captured_.clear();
    }

private:
    std::vector<std::vector<uint8_t>> captured_;
    Responder responder_;
};

}  // namespace wren::sim::nwp
