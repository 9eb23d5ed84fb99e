// The host network of a session that lasts: a NetBridge (net_bridge.h) run
// inside the process that holds the link, the session holder or the
// console, so that the interface lives as long as the session and not as
// long as one command.
//
// The interface takes the device's Wi-Fi MAC, which the platform info
// report names: the owner opens SlInfo when its session starts, and `up`
// fails until the report has named it.
//
// The owner opens WifiData when its session starts and hands every event
// to on_event(); while the network is down the device's frames are counted
// and dropped. The TAP is read only while the link has room for more
// (about eight frames queued), so a host that sends faster than the link
// carries is held back by its own interface queue, not by an ever longer
// queue here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/wrenctl/net_bridge.h"
#include "host/wrenctl/session.h"

namespace wren::host {

class NetService : public NetControl {
public:
    explicit NetService(DeviceSession& session);
    ~NetService() override;
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

    // Every event of the session (WifiData payloads go to the bridge).
    void on_event(const LinkEvent& event);

    std::string up(const NetBridgeOptions& options) override;
    std::string down() override;
    std::string stats() override;

    bool is_up() const {
        return bridge_ != nullptr;
    }
    // The device's Wi-Fi MAC from its platform info report, once that has
    // come (the session opens SlInfo when it starts).
    std::optional<std::array<uint8_t, 6>> device_mac() const;

private:
    DeviceSession& session_;
    std::unique_ptr<NetBridge> bridge_;
    uint64_t dropped_while_down_ = 0;
};

}  // namespace wren::host
