// The CryptoBackup channel's events: backup, restore and wipe of the
// device's key store (the NWP key area, offsets 0x0000-0x4FFF).
//
// One event, both ways, 524 bytes (little-endian; the device always sends
// all of them):
//
//   offset  size  field
//   0       4     command: 0 Read, 1 Write, 2 NwpInit, 3 NwpDeinit,
//                 4 UserDataWipe, 5 Ask (acknowledge), 6 Nack,
//                 0xFFFFFFFF Error
//   4       4     address: offset in the key area (Write)
//   8       4     data size: valid bytes of data
//   12      512   data
//
// Read is answered with Ask, then the key area as 40 Read events of 512
// bytes in order (offset 0x0000 first); Write (at most 512 bytes at an
// offset, programmed without erasing) with Ask or Nack; UserDataWipe
// (erases the whole area) with Ask or Nack; NwpInit and NwpDeinit with Ask;
// anything else with Error. One command at a time: the device takes the
// next only after the last one's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wren::host {

enum class CryptoBackupCmd : uint32_t {
    Read = 0,
    Write = 1,
    NwpInit = 2,
    NwpDeinit = 3,
    UserDataWipe = 4,
    Ask = 5,
    Nack = 6,
    Error = 0xFFFFFFFF,
};

inline constexpr size_t kCryptoBackupEventSize = 524;
inline constexpr size_t kCryptoBackupDataMax = 512;
// The key area the Read streams: 40 blocks of 512 bytes.
inline constexpr size_t kCryptoBackupAreaSize = 0x5000;
inline constexpr size_t kCryptoBackupBlocks = kCryptoBackupAreaSize / kCryptoBackupDataMax;

struct CryptoBackupEvent {
    uint32_t cmd = 0;  // a CryptoBackupCmd, or any value for tests of the device
    uint32_t address = 0;
    std::vector<uint8_t> data;  // at most 512 bytes
};

// The 524-byte payload of an event (data beyond 512 bytes is a caller's
// error: nothing encoded).
std::optional<std::vector<uint8_t>> crypto_backup_encode(const CryptoBackupEvent& event);
// Decodes one event from the device. Nothing when it is not one: another
// size or a data size beyond 512; `error` (when given) says which.
std::optional<CryptoBackupEvent> crypto_backup_decode(std::span<const uint8_t> payload, std::string* error = nullptr);

}  // namespace wren::host
