/*
 * Collects the device's platform info report from SlInfo frames and prints it. run_info_command
 * installs a handler that feeds every link event into a DeviceReport and connects. It opens the
 * channel, then drives the session until the report's last property arrives or the timeout passes.
 * After that it announces the device and prints the table.
 */
#include "host/wrenctl/info_command.h"

#include <cstdio>

namespace wren::host {

void DeviceReport::open(Channels& link) {
    link.open_channel(ChannelId::SlInfo);
}

void DeviceReport::feed(const LinkEvent& event) {
    const auto* data = std::get_if<ChannelData>(&event);
    // Frames after the last property are ignored, so a report is never extended once complete.
    if (data == nullptr || data->channel != ChannelId::SlInfo || complete_) {
        return;
    }
    std::string error;
    auto property = sl_info_decode(data->payload, &error);
    if (!property) {
        throw Failure("the device sent a bad SlInfo message: " + error);
    }
    // The property that carries `last` is still kept, so the final property is always in the
    // table.
    complete_ = property->last;
    properties_.push_back(std::move(*property));
}

std::optional<std::string> DeviceReport::wifi_mac() const {
    for (const SlInfoProperty& property : properties_) {
        // A MAC the device reports as "unknown" counts as not reported. The first other value for
        // that key wins.
        if (property.key == "sl_wifi_mac" && property.value != "unknown") {
            return property.value;
        }
    }
    return std::nullopt;
}

void announce_device(const DeviceReport& report, Session& session) {
    if (const auto mac = report.wifi_mac()) {
        std::fprintf(stderr, "wrenctl: device %s on %s\n", mac->c_str(), session.describe().c_str());
    }
}

int run_info_command(Session& session, const InfoCommandOptions& options) {
    DeviceReport report;
    // The handler is set before connecting so that no frame sent during connection is missed.
    session.set_event_handler([&report](const LinkEvent& event) { report.feed(event); });
    session.connect();
    report.open(session.link());
    // The predicate ends the wait as soon as the report is complete, not at the timeout.
    session.run_for(options.timeout_ms, [&report] { return report.complete(); });
    if (!report.complete()) {
        throw Failure("the device did not send its platform info report within " + std::to_string(options.timeout_ms) +
                      " ms (" + std::to_string(report.properties().size()) + " properties came)");
    }
    announce_device(report, session);
    for (const SlInfoProperty& property : report.properties()) {
        std::printf("%-30s: %s\n", property.key.c_str(), property.value.c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace wren::host
