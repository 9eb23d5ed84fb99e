// Short names for telnet's command and option bytes, and a hex rendering,
// so that byte tables in the telnet and RFC 2217 tests read like the wire.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/telnet/telnet.h"

namespace wren::telnet_bytes {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t IAC = telnet::kIac;
inline constexpr uint8_t SB = telnet::kSb;
inline constexpr uint8_t SE = telnet::kSe;
inline constexpr uint8_t WILL = telnet::kWill;
inline constexpr uint8_t WONT = telnet::kWont;
inline constexpr uint8_t DO = telnet::kDo;
inline constexpr uint8_t DONT = telnet::kDont;
inline constexpr uint8_t NOP = telnet::kNop;
inline constexpr uint8_t BINARY = telnet::kOptionBinary;
inline constexpr uint8_t ECHO = telnet::kOptionEcho;
inline constexpr uint8_t SGA = telnet::kOptionSuppressGoAhead;
inline constexpr uint8_t COM = telnet::kOptionComPort;

// Lower-case hex, two digits a byte, no separators.
inline std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

}  // namespace wren::telnet_bytes
