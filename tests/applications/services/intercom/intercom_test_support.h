// Helpers of the link's tests: boot the link's services as the service
// table does, read the status, find a thread's scheduler state by name,
// and frames as raw bytes for a host to put on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "applications/services/intercom/intercom.h"
#include "host/link/channel.h"
#include "lib/rtos/rtos.h"

namespace intercom_test {

// Starts "IntercomWatchdogSrv" and "IntercomSrv" (and "LinkEchoSrv" with
// `echo`) as the boot does: service threads with their application ids, in
// table order. Returns at once; the link comes up on its own.
void start_link_services(bool echo = false);

// The record "intercom" (waits until the service has published it).
Intercom* open_intercom();

IntercomStatus link_status(Intercom* intercom);

// The scheduler state of the task named `name`, if there is one.
std::optional<rtos::TaskState> task_state_of(const std::string& name);

// A frame with `payload` on `channel` as bytes on the wire, built by the
// firmware's own frame code.
std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& payload);

// The host's name of a firmware channel id.
inline wren::host::ChannelId host_channel(IntercomChannelId id) {
    return static_cast<wren::host::ChannelId>(id);
}

// Bytes with a recognisable pattern.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 0);

}  // namespace intercom_test
