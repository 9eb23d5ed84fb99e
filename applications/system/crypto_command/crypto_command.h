// The shell command `crypto`: lists, reads, writes, generates and wipes the
// key store's keys (crypto_storage.h), dumps the raw key area and generates
// a device key with its certificate signing request.
//
//   crypto wipe <partition>
//   crypto dump
//   crypto read <partition> <type> <id: in HEX>
//   crypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte>
//   crypto gen <partition> <type> <id: in HEX> <flags: in HEX>
//   crypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name>
//   crypto list <partition>
//
// Partitions 0 (main) and 1 (user); types as KesuHalCryptoKeyType; `data`
// as one word of 2 x size hexadecimal digits. Every run ends with "RET: 0"
// (success) or "RET: 1". The command holds record "wifi" (the NWP must be
// running) for its whole run. Its output shows keys only where that is its
// job (read, dump); nothing of a key goes to the log.
#pragma once

struct PipeSide;
typedef struct KesuString KesuString;

// Command body (command table row "crypto", stack 4096, default flags).
void crypto_command(PipeSide* pipe, KesuString* args, void* context);
