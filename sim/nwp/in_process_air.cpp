/*
 * Connects the world's frames to a test: frames reaching the LAN are recorded and passed to an
 * optional responder, and injected frames enter the world.
 */
#include "sim/nwp/in_process_air.h"

namespace wren::sim::nwp {

InProcessAir::InProcessAir() {
    wifi_world().attach_air(this);
}

InProcessAir::~InProcessAir() {
    wifi_world().attach_air(nullptr);
}

void InProcessAir::to_lan(std::span<const uint8_t> frame) {
    captured_.emplace_back(frame.begin(), frame.end());
    if (responder_) {
        responder_(frame);
    }
}

void InProcessAir::inject(std::span<const uint8_t> frame) {
    wifi_world().frame_from_lan(frame);
}

}  // namespace wren::sim::nwp
