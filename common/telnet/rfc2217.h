// RFC 2217's COM-PORT-OPTION codes: the commands a client sends (the server
// answers and notifies with the same number plus kServerOffset), the values
// of SET-CONTROL and PURGE-DATA, and the bits of the line and modem states.
// What each end does with them is its own: wren-sim's server
// (sim/bridge/rfc2217.h) and wrenctl's client (host/wrenctl/rfc2217.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wren::telnet::rfc2217 {

// Client-to-server command codes.
enum Command : uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
inline constexpr size_t kCommandCount = 13;
inline constexpr uint8_t kServerOffset = 100;

// SET-PARITY and SET-STOPSIZE values used here.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopSizeOne = 1;

// SET-CONTROL values.
enum Control : uint8_t {
    kControlRequestFlowOut = 0,
    kControlFlowOutNone = 1,
    kControlFlowOutXonXoff = 2,
    kControlFlowOutHardware = 3,
    kControlRequestBreak = 4,
    kControlBreakOn = 5,
    kControlBreakOff = 6,
    kControlRequestDtr = 7,
    kControlDtrOn = 8,
    kControlDtrOff = 9,
    kControlRequestRts = 10,
    kControlRtsOn = 11,
    kControlRtsOff = 12,
    kControlRequestFlowIn = 13,
    kControlFlowInNone = 14,
    kControlFlowInXonXoff = 15,
    kControlFlowInHardware = 16,
    kControlFlowDcd = 17,
    kControlFlowDtr = 18,
    kControlFlowDsr = 19,
};

// PURGE-DATA values. The server's receive buffer holds what came from the
// serial line for the client; its transmit buffer what waits to go out on
// the line.
enum Purge : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

// Modem-state bits (NOTIFY-MODEMSTATE).
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemDeltaCts = 0x01;

}  // namespace wren::telnet::rfc2217
