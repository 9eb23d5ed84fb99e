// Inside the link service: its objects and internal operations, shared by
// the service and the link watchdog (which dumps the receive buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "applications/services/intercom/frame.h"
#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/event_flag.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/state.h"
#include "lib/kesu/core/thread.h"
#include "targets/wren/kesu_hal/serial.h"

// Bits of a channel's flags.
typedef enum : uint32_t {
    IntercomChannelFlagPeerReady = 1,  // the host has declared the channel ready; never cleared
} IntercomChannelFlag;

// Custom events of the service's loop.
typedef enum : uint32_t {
    IntercomCustomEventStatusChanged = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
} IntercomCustomEvent;

// Thread flags of the receive thread.
typedef enum : uint32_t {
    IntercomRxThreadFlagFrameReceived = 1,
    IntercomRxThreadFlagErrorOccurred = 2,
} IntercomRxThreadFlag;

// The Meta channel's message types.
typedef enum : uint8_t {
    IntercomMetaTypeChannelReady = 0,
    IntercomMetaTypeMax = 1,
} IntercomMetaType;

typedef struct [[gnu::packed]] {
    uint8_t channel_id;
} IntercomMetaFrameChannelReady;

// The Meta channel's payload: exactly 2 bytes.
typedef struct [[gnu::packed]] {
    uint8_t type;  // IntercomMetaType
    union [[gnu::packed]] {
        IntercomMetaFrameChannelReady channel_ready;
    };
} IntercomMetaFrame;

static_assert(sizeof(IntercomMetaFrame) == 2, "a Meta payload is 2 bytes");

struct IntercomChannel {
    Intercom* intercom;  // the channel's id is its index in intercom->channels
    KesuEventFlag* flags;
    // Written by the opener, read by the receive thread: both sides touch
    // the pair only inside a critical section, so a frame never sees a new
    // callback with the old context.
    IntercomRxCallback rx_callback;
    void* callback_context;
};

typedef struct IntercomWatchdog IntercomWatchdog;

// What the receive thread keeps.
typedef struct {
    IntercomWatchdog* watchdog;
    KesuHalSerialHandle* serial;
} IntercomRxWatchdogCtx;

struct Intercom {
    KesuEventLoop* event_loop;
    // The token of tx_frame: taken by a sender from the moment it builds a
    // frame, given back when the frame has left (FrameSent). Released for
    // the first time once the link is up.
    KesuSemaphore* tx_semaphore;
    KesuEventLoopTimer* tx_timer;  // guards one transmission
    KesuHalSerialHandle* serial;
    KesuState* state;  // one IntercomStatus byte
    IntercomChannel channels[IntercomChannelIdMax];
    KesuThread* rx_thread;
    // DMA buffers: inside this heap object, so in RAM the µDMA reaches.
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
};

Intercom* intercom_alloc();
void intercom_init_channels(Intercom* intercom);
void intercom_set_status(Intercom* intercom, IntercomStatus status);
void intercom_startup_sequence(Intercom* intercom);
void intercom_begin_operation(Intercom* intercom);
void intercom_unrecoverable_error(Intercom* intercom);
size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const void* data, size_t data_size,
                            uint32_t timeout_ticks);

void intercom_state_callback(const void* item, void* context);
void intercom_custom_event_callback(uint32_t events, void* context);
void intercom_serial_tx_callback(KesuHalSerialHandle* handle, KesuHalSerialTxEvent event, void* context);
void intercom_tx_timer_callback(void* context);

void intercom_channel_init(IntercomChannel* channel, Intercom* intercom);
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context);
void intercom_channel_send_ready(IntercomChannel* channel);
bool intercom_channel_await_peer_ready(IntercomChannel* channel, uint32_t timeout_ticks);
void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t data_size);
void intercom_meta_channel_data(const void* data, size_t data_size, void* context);
void intercom_meta_channel_ready(Intercom* intercom, uint8_t channel_id);

void intercom_start_rx_thread(Intercom* intercom);
int32_t intercom_rx_thread(void* context);
void intercom_rx_init_serial(Intercom* intercom, IntercomRxWatchdogCtx* ctx);
uint32_t intercom_rx_wait_for_data(Intercom* intercom);
void intercom_serial_rx_callback(KesuHalSerialHandle* handle, KesuHalSerialRxEvent event, void* context);
void intercom_rx_state_callback(const void* item, void* context);
