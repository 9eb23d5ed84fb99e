// The key backup server: the host backs up, restores and wipes the whole
// key store (both partitions, offsets 0x0000-0x4FFF of the NWP key area)
// over link channel CryptoBackup (6).
//
// Each command runs in a short-lived thread of its own ("CryptoBackup",
// stack 2048), one at a time: the receive callback takes the access
// semaphore, waiting while a command runs (so the link's receive thread
// waits too: a host sends the next command after the last one's answer),
// copies the command and starts the thread; when the thread has stopped,
// its state callback frees it and the command and lets the next one in.
//
// Commands and answers are CryptoBackupEvents (524 bytes; this side always
// sends all of them, unset bytes zero):
//
//   Read          Ask, then the key area as 40 Read events of 512 bytes in
//                 order (address 0: the host counts them), 10 ms apart; a
//                 flash failure ends the transfer early
//   Write         programs data_size (1..512) bytes at `address` without
//                 erasing: Ask, or Nack (a flash failure, or a range that
//                 leaves the key area or the data received)
//   NwpInit/Deinit   Ask; nothing else is done
//   UserDataWipe  erases the whole key area: Ask, or Nack
//   other         Error (0xFFFFFFFF)
//
// A command shorter than its 4-byte command word is answered Error. Log
// lines use tag "CryptoBackupServer".
#pragma once

#include <cstdint>

typedef enum : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,  // acknowledge
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF,
} CryptoBackupCmd;

inline constexpr uint32_t kCryptoBackupDataSize = 512;

typedef struct __attribute__((packed)) {
    uint32_t cmd;        // CryptoBackupCmd
    uint32_t address;    // offset in the key area (Write)
    uint32_t data_size;  // valid bytes of data
    uint8_t data[kCryptoBackupDataSize];
} CryptoBackupEvent;
static_assert(sizeof(CryptoBackupEvent) == 524, "an event is 524 bytes");

// Start-up hook (row "crypto_backup_server_init"): creates the access
// semaphore and opens the channel on record "intercom" (waiting for the
// link).
void crypto_backup_server_init();
