// The link service: the host link on USART0 turned into twelve logical
// channels.
//
// The service ("intercom", thread "IntercomSrv") brings the link up with the
// handshake of frame.h, publishes the link status as observable state, and
// runs a receive thread ("IntercomRxSrv") that takes each 1024-byte frame by
// DMA, checks it and calls the receive callback of the frame's channel.
// Outgoing payloads, from any thread, go through one transmit buffer sent by
// DMA, one frame at a time.
//
// Readiness. A side may send on a channel only once the other side has
// announced that channel ready on the Meta channel: opening a channel
// announces it to the host, and intercom_tx waits until the host has
// announced it. An announcement is never withdrawn.
//
// Errors are final: a failed handshake, a corrupt frame or a host that does
// not take a frame within 1000 ms stops the link for good (the status says
// which) until the host resets this processor.
//
// Users find the service through the record "intercom" (record.h), which
// publishes the Intercom object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "applications/services/intercom/frame.h"
#include "lib/kesu/core/base.h"
#include "lib/kesu/core/state.h"

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

// The link status, the one byte of the state (intercom_get_state).
typedef enum : uint8_t {
    IntercomStatusOk = 0,            // handshake done, frames flow
    IntercomStatusUnknown = 1,       // handshake not done yet
    IntercomStatusErrorSync = 2,     // the handshake failed
    IntercomStatusErrorFraming = 3,  // a corrupt frame was received
    IntercomStatusErrorTimeout = 4,  // the host did not take a frame in time
} IntercomStatus;

// Receives one payload of a channel, in the receive thread. `data` points
// into the receive buffer, which the next frame overwrites as soon as the
// callback returns: copy what you keep. Return quickly: a callback that
// blocks for 900 ms stops the system (intercom_watchdog.h).
typedef void (*IntercomRxCallback)(const void* data, size_t data_size, void* context);

// The channels' names for logs ("Input", "Wifi", "WifiData", ...); an id
// above 11 is a check failure.
extern const char* const intercom_channel_names[IntercomChannelIdMax];
const char* intercom_channel_id_name(uint8_t channel_id);

// Service entry (service table row "intercom"): creates the service,
// publishes the record "intercom" and runs its event loop for ever.
int32_t intercom_srv(void* arg);

// Opens channel `channel_id` (0..10; Meta and above are check failures):
// stores the callback (null: frames of this channel are dropped with a
// warning) and its context, then announces the channel to the host. Blocks
// until the announcement is queued, so until the link is up. Returns the
// channel, valid for the whole run. A channel is opened by one owner, once.
// Thread context.
IntercomChannel* intercom_channel_open(Intercom* intercom, uint8_t channel_id, IntercomRxCallback callback,
                                       void* context);

// Sends `data_size` (> 0) bytes of `data` (non-null) on `channel`, split
// into frames of at most 1019 bytes, waiting first until the host has
// declared the channel ready. Returns the bytes queued for sending: all of
// them, fewer when `timeout_ms` ran out part-way, 0 when the host did not
// declare the channel ready in time. KesuWaitForever waits without limit.
// Once the time-out has run out between two frames, no further frame is
// waited for: the call returns what it has queued. After a link error every
// call returns 0 once its time-out has passed (KesuWaitForever: never).
// Returns before the last frame is on the wire. Thread context.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms);

// The link status state (one IntercomStatus byte). A subscriber gets the
// current value at once and every change after it (state.h).
KesuState* intercom_get_state(Intercom* intercom);
