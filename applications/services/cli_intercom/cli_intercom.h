// The remote shell: the host's debug shell on this firmware, over the
// link's Cli channel.
//
// The host opens a connection with a Spawn message; the service then makes
// a pipe, runs a CliShell (prompt "917", greeting cli_main_motd) on one end
// and moves bytes between the other end and the link: host keystrokes into
// the shell, shell output back to the host in Data messages of at most 63
// bytes. Either side ends the connection with a Disconnect message; the
// device answers a host's Disconnect with one of its own, and sends one when
// the shell ends by itself ("exit", Ctrl+D). At most one connection exists
// at a time, and a new Spawn after a Disconnect opens a fresh shell.
//
// Wire format of one message (the whole payload of one Cli frame):
//   byte 0: type << 6 | payload length (0..63); then the payload (Data only).
// A frame whose size disagrees with the length, a Spawn or Disconnect with a
// payload, and type 3 are host faults that stop the system, as is a Spawn
// while a connection is open.
//
// The service runs as "cli_intercom" (thread "CliIntercomSrv") and
// publishes the record "cli_intercom". It needs the records "cli" (the
// command registry) and "intercom" (the link).
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct CliIntercom CliIntercom;

typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,       // host to device only
    CliIntercomMessageTypeDisconnect = 1,  // both ways
    CliIntercomMessageTypeData = 2,        // both ways, 1..63 terminal bytes
    CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

// The most payload bytes of one message.
#define CLI_INTERCOM_MESSAGE_PAYLOAD_MAX 63u

// Outcome of a connection requested from inside the firmware. Such
// connections are not built in this firmware; the values are kept for the
// events that would carry them.
typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

// The status byte of a message this side sends: `type` Disconnect or Data
// (this side never sends Spawn), `length` at most 63, 0 for Disconnect.
// Anything else fails the assertion. Any context.
uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length);
// Splits a received status byte: type = status >> 6, length = status & 63.
// A Spawn or Disconnect with a non-zero length fails the assertion. Any
// context.
void cli_intercom_parse_status(uint8_t status, CliIntercomMessageType* msg_type, uint8_t* length);

// Service entry (service table row "cli_intercom"): creates the service,
// opens the Cli channel (which waits for the link to come up), publishes the
// record and runs the service's event loop.
int32_t cli_intercom_srv(void* arg);
