// `wrenctl info`: the co-processor's platform info report (its build, its
// NWP's firmware and addresses, its security configuration) as a table.
//
// The device sends the report once after it boots, one property per frame
// on the SlInfo channel, as soon as the host has declared that channel
// ready. Connecting resets the chip, so every session can ask for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/link/host_link.h"
#include "host/link/sl_info_message.h"
#include "host/wrenctl/session.h"

namespace wren::host {

// The report as it comes in, on any session: open() declares the channel
// ready, feed() takes every link event (it keeps the SlInfo payloads).
class DeviceReport {
public:
    void open(Channels& link);
    // Takes one event; throws Failure for a payload the device cannot send.
    void feed(const LinkEvent& event);
    bool complete() const {
        return complete_;
    }
    const std::vector<SlInfoProperty>& properties() const {
        return properties_;
    }
    // The device's Wi-Fi MAC address, once reported (and known to it).
    std::optional<std::string> wifi_mac() const;

private:
    std::vector<SlInfoProperty> properties_;
    bool complete_ = false;
};

struct InfoCommandOptions {
    // How long the device may take, once the link is up, to send the whole
    // report (it waits for its network processor first).
    uint64_t timeout_ms = 10000;
};

// Runs the command on a session that is not connected yet: the table on
// stdout ("<key padded to 30>: <value>" a line), the device's line on
// stderr. Failures are thrown as Failure. Returns the exit status.
int run_info_command(Session& session, const InfoCommandOptions& options);

// "wrenctl: device <mac> on <where>", when the report named the MAC.
void announce_device(const DeviceReport& report, Session& session);

}  // namespace wren::host
