// The kit's driver core: the firmware-facing half of the NWP that the sl_*
// calls are built on. Kit files only (sl_wifi.cpp, sl_net.cpp and the
// flash, crypto and BLE calls to come); firmware includes the sl_*.h
// headers, never this one.
//
// Two threads of the RTOS run the driver, above every firmware priority:
//
// - the command engine ("NwpCommand", priority 31) writes the commands of
//   calling threads into the NWP's mailbox as the NWP has room for them
//   (kit_command), and hands each answer to the thread that waits for it;
// - the event thread ("NwpEvent", priority 30) takes the NWP's events one
//   at a time, copies each into the kit's receive buffer and hands it to the
//   route registered for its group (kit_set_event_route); routes run the
//   firmware's callbacks, so every callback runs on this thread.
//
// The NWP's interrupt (TASS_P2P) only wakes the two threads; nothing of the
// firmware runs in it.
//
// Adding a subsystem's calls: declare its command and event kinds in a
// protocol header of the model (nwp_wifi_protocol.h is the pattern), build
// each call on kit_command (it blocks the caller until the NWP answers), and
// register one event route for the group at the subsystem's start. Neither
// this core nor the other subsystems change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/nwp/nwp_protocol.h"
#include "sim/nwp/sl_status.h"

namespace wren::sim::nwp {

inline constexpr unsigned kKitCommandPriority = 31;
inline constexpr unsigned kKitEventPriority = 30;
// The time-out of a call that does not give its own.
inline constexpr uint32_t kKitDefaultTimeoutMs = 5000;
// Waits without limit.
inline constexpr uint32_t kKitWaitForever = 0xFFFFFFFFu;

// Starts the two threads and enables the NWP's interrupt, once; later calls
// do nothing. Thread context with the scheduler running.
void kit_start();
bool kit_started();

// Sends one command and blocks the calling thread until the NWP answers it
// or `timeout_ms` passes (SL_STATUS_TIMEOUT; a late answer is then dropped).
// The answer's payload is copied into `response` (up to its size;
// *response_size, when given, gets the answer's full size, and an answer
// larger than `response` returns SL_STATUS_WOULD_OVERFLOW). Returns the
// NWP's status, or SL_STATUS_NOT_INITIALIZED before kit_start. Thread
// context; any number of threads may wait at once.
sl_status_t kit_command(CommandKind kind, std::span<const uint8_t> request, std::span<uint8_t> response = {},
                        size_t* response_size = nullptr, uint32_t timeout_ms = kKitDefaultTimeoutMs);

template <typename Request>
std::span<const uint8_t> kit_bytes(const Request& request) {
    return {reinterpret_cast<const uint8_t*>(&request), sizeof request};
}
template <typename Response>
std::span<uint8_t> kit_buffer(Response& response) {
    return {reinterpret_cast<uint8_t*>(&response), sizeof response};
}

// Receives one event of a group on the event thread. `data` is the kit's
// receive buffer: kKitBufferHeadroom free bytes, then the event's payload
// at data + kKitBufferHeadroom (`size` bytes), then at least
// kKitBufferTailroom zero bytes; the route may use the headroom and the
// tail (a frame's descriptor, a short frame's padding). Valid until the
// route returns.
inline constexpr size_t kKitBufferHeadroom = 16;
inline constexpr size_t kKitBufferTailroom = 64;
using KitEventRoute = void (*)(EventKind kind, uint8_t* data, size_t size);
// Sets the route of group `group` (null: its events are dropped). Any
// thread, at any time: the event thread uses the old route or the new one,
// never half of a change.
void kit_set_event_route(uint8_t group, KitEventRoute route);

// Test side: commands waiting in the kit for room in the NWP's mailbox, and
// answers that arrived after their caller gave up.
size_t kit_commands_queued();
uint64_t kit_late_answers();

}  // namespace wren::sim::nwp
