// `wrenctl keys backup FILE | restore FILE | wipe`: the device's key store
// (the NWP key area, 0x0000-0x4FFF) over the CryptoBackup channel.
//
// A backup file is the key area as it is, 20480 bytes (keys in it stay as
// the device stored them, wrapped ones wrapped), written with permissions
// 0600. A restore wipes the key area, writes the file's non-empty blocks
// and reads the whole area back: it succeeds only when the device holds
// exactly the file.
#pragma once

#include <cstdint>
#include <string>

#include "host/wrenctl/session.h"

namespace wren::host {

enum class KeysAction { Backup, Restore, Wipe };

struct KeysCommandOptions {
    KeysAction action = KeysAction::Backup;
    std::string file;
    // How long the device may take to open its channel, and to answer one
    // event (a wipe erases five flash sectors).
    uint64_t ready_timeout_ms = 10000;
    uint64_t answer_timeout_ms = 10000;
};

// Runs the command on a session that is not connected yet. Progress goes
// to stderr, the result to stdout; failures are thrown as Failure. Returns
// the exit status.
int run_keys_command(Session& session, const KeysCommandOptions& options);

}  // namespace wren::host
