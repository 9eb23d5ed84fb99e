// The link service: status handling and the transmit path in the service
// thread, channels and the Meta readiness protocol, and the receive thread.
//
// Who runs what:
// - the service thread ("IntercomSrv") runs the event loop: the handshake,
//   every status change, and the start of each DMA transmit with its guard
//   timer;
// - senders build their frame in tx_frame in their own thread, under the
//   transmit semaphore, and hand it to the loop with a custom event;
// - the receive thread ("IntercomRxSrv") takes frames by DMA, checks them
//   and runs the channels' callbacks;
// - interrupts (DMA completions) only raise a custom event or set a thread
//   flag.
#include "applications/services/intercom/intercom.h"

#include "applications/services/intercom/intercom_i.h"
#include "applications/services/intercom/intercom_watchdog.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/record.h"
#include "targets/wren/kesu_hal/serial_control.h"

namespace {

constexpr const char* kSrvTag = "IntercomSrv";
constexpr const char* kChannelTag = "IntercomChannel";

constexpr uint32_t kBaudRate = 11250000;
// A frame takes about 0.91 ms on the wire; a host that holds us back for a
// whole second is not coming back.
constexpr uint32_t kTxGuardMs = 1000;
constexpr uint32_t kRxThreadStackBytes = 2048;

IntercomStatus current_status(Intercom* intercom) {
    uint8_t status = 0;
    kesu_state_get(intercom->state, &status);
    return static_cast<IntercomStatus>(status);
}

IntercomChannel* meta_channel(Intercom* intercom) {
    return &intercom->channels[IntercomChannelIdMeta];
}

uint8_t channel_id_of(const IntercomChannel* channel) {
    return static_cast<uint8_t>(channel - channel->intercom->channels);
}

}  // namespace

const char* const intercom_channel_names[IntercomChannelIdMax] = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug", "Meta",
};

const char* intercom_channel_id_name(uint8_t channel_id) {
    kesu_check(channel_id < IntercomChannelIdMax);
    const char* name = intercom_channel_names[channel_id];
    return name != nullptr ? name : "Unknown";
}

// --- Service ------------------------------------------------------------------

Intercom* intercom_alloc() {
    auto* intercom = static_cast<Intercom*>(malloc(sizeof(Intercom)));  // zero-filled
    intercom->event_loop = kesu_event_loop_alloc();
    // No token until the link is up: a sender (the ready announcement of a
    // channel opened early included) waits here until then.
    intercom->tx_semaphore = kesu_semaphore_alloc(1, 0);
    intercom->tx_timer = kesu_event_loop_timer_alloc(intercom->event_loop, &intercom_tx_timer_callback,
                                                     KesuEventLoopTimerTypeOnce, intercom);

    intercom->serial = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
    kesu_check(intercom->serial != nullptr);
    intercom->state = kesu_state_alloc(sizeof(uint8_t));

    kesu_event_loop_set_custom_event_callback(intercom->event_loop, &intercom_custom_event_callback, intercom);

    kesu_hal_serial_init(intercom->serial, kBaudRate);
    kesu_hal_serial_set_hw_flow_control(intercom->serial, KesuHalSerialHwFlowControlRtsCts);

    intercom_init_channels(intercom);

    intercom_set_status(intercom, IntercomStatusUnknown);
    // The subscription delivers the current value at once: the first
    // StatusChanged, which starts the handshake from the loop.
    kesu_state_subscribe(intercom->state, &intercom_state_callback, intercom);

    kesu_record_create("intercom", intercom);
    return intercom;
}

int32_t intercom_srv(void* /*arg*/) {
    Intercom* intercom = intercom_alloc();
    kesu_event_loop_run(intercom->event_loop);
    kesu_crash("IntercomSrv event loop ended");
}

KesuState* intercom_get_state(Intercom* intercom) {
    kesu_check(intercom != nullptr);
    return intercom->state;
}

void intercom_set_status(Intercom* intercom, IntercomStatus status) {
    auto* value = static_cast<uint8_t*>(kesu_state_acquire(intercom->state));
    *value = status;
    kesu_state_release(intercom->state);
}

void intercom_state_callback(const void* /*item*/, void* context) {
    // Runs in whichever thread changed the status; the loop acts on the
    // status it reads then, so changes that pile up collapse into one.
    auto* intercom = static_cast<Intercom*>(context);
    kesu_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventStatusChanged);
}

void intercom_startup_sequence(Intercom* intercom) {
    const bool synced = intercom_sync_serial(intercom->serial);
    intercom_set_status(intercom, synced ? IntercomStatusOk : IntercomStatusErrorSync);
}

void intercom_begin_operation(Intercom* intercom) {
    kesu_hal_serial_set_tx_callback(intercom->serial, &intercom_serial_tx_callback, intercom);
    kesu_hal_serial_dma_init(intercom->serial);
    intercom_start_rx_thread(intercom);
    // The first token: from here on senders take turns with tx_frame.
    kesu_check(kesu_semaphore_release(intercom->tx_semaphore) == KesuStatusOk);
}

void intercom_unrecoverable_error(Intercom* intercom) {
    KESU_LOG_E(kSrvTag, "Unrecoverable error encountered. Suspending service...");
    // The transmit token goes with the service: when the error left it free
    // (a corrupt frame arrived between two sends), the next sender would
    // otherwise queue a frame that nobody sends and be told it went out.
    // So every send from now on runs into its own time-out. A sender that
    // holds the token already is as a frame in flight when the link died.
    (void)kesu_semaphore_acquire(intercom->tx_semaphore, 0);
    // Never resumed: the host's reset is the way out.
    kesu_thread_suspend(kesu_thread_get_current_id());
}

void intercom_custom_event_callback(uint32_t events, void* context) {
    auto* intercom = static_cast<Intercom*>(context);

    if ((events & IntercomCustomEventStatusChanged) != 0) {
        switch (current_status(intercom)) {
            case IntercomStatusUnknown:
                intercom_startup_sequence(intercom);
                break;
            case IntercomStatusOk:
                intercom_begin_operation(intercom);
                break;
            case IntercomStatusErrorSync:
                KESU_LOG_E(kSrvTag, "Failed to sync with the other side");
                intercom_unrecoverable_error(intercom);
                break;
            case IntercomStatusErrorFraming:
                KESU_LOG_E(kSrvTag, "Corrupt frame received");
                intercom_unrecoverable_error(intercom);
                break;
            case IntercomStatusErrorTimeout:
                KESU_LOG_E(kSrvTag, "Other side is not responding");
                intercom_unrecoverable_error(intercom);
                break;
            default:
                kesu_crash("Invalid IntercomStatus value");
        }
    }

    if ((events & IntercomCustomEventFrameSent) != 0) {
        kesu_event_loop_timer_stop(intercom->tx_timer);
        kesu_semaphore_release(intercom->tx_semaphore);
    }

    if ((events & IntercomCustomEventDataAvailable) != 0) {
        kesu_event_loop_timer_start(intercom->tx_timer, kTxGuardMs);
        kesu_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                               INTERCOM_FRAME_SIZE);
    }
}

void intercom_serial_tx_callback(KesuHalSerialHandle* /*handle*/, KesuHalSerialTxEvent event, void* context) {
    kesu_assert(context != nullptr);
    if (event == KesuHalSerialTxEventComplete) {
        auto* intercom = static_cast<Intercom*>(context);
        kesu_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
    }
}

void intercom_tx_timer_callback(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    intercom_set_status(intercom, IntercomStatusErrorTimeout);
}

// --- Transmit -------------------------------------------------------------------

size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const void* data, size_t data_size,
                            uint32_t timeout_ticks) {
    if (kesu_semaphore_acquire(intercom->tx_semaphore, timeout_ticks) != KesuStatusOk) {
        return 0;
    }
    // The token makes tx_frame ours until the loop has sent it and given the
    // token back, so it is built here, in the sender's thread.
    const size_t n = intercom_build_frame(&intercom->tx_frame, channel_id, data, data_size);
    kesu_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
    return n;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    kesu_check(channel != nullptr);
    kesu_check(data != nullptr);
    kesu_check(data_size > 0);
    Intercom* intercom = channel->intercom;
    const uint8_t channel_id = channel_id_of(channel);

    const uint32_t timeout_ticks = kesu_ms_to_ticks(timeout_ms);
    const uint32_t start_tick = kesu_get_tick();
    if (!intercom_channel_await_peer_ready(channel, timeout_ticks)) {
        return 0;
    }

    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < data_size) {
        // The time left of the caller's time-out. Once it has run out between
        // two frames it is 0, not the unsigned remainder (which would be a
        // wait of weeks): a late frame still goes if the transmit buffer is
        // free at once, otherwise the call returns what it has queued.
        uint32_t left = KesuWaitForever;
        if (timeout_ms != KesuWaitForever) {
            const uint32_t elapsed = kesu_get_tick() - start_tick;
            left = elapsed >= timeout_ticks ? 0 : timeout_ticks - elapsed;
        }
        const size_t n = intercom_tx_internal(intercom, channel_id, bytes + sent, data_size - sent, left);
        if (n == 0) {
            break;
        }
        sent += n;
    }
    return sent;
}

// --- Channels and the Meta protocol -----------------------------------------------

void intercom_channel_init(IntercomChannel* channel, Intercom* intercom) {
    channel->intercom = intercom;
    channel->flags = kesu_event_flag_alloc();
    channel->rx_callback = nullptr;
    channel->callback_context = nullptr;
}

void intercom_init_channels(Intercom* intercom) {
    for (auto& channel : intercom->channels) {
        intercom_channel_init(&channel, intercom);
    }
    intercom_channel_set_callback(meta_channel(intercom), &intercom_meta_channel_data, intercom);
}

void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context) {
    KesuCriticalScope critical;
    channel->rx_callback = callback;
    channel->callback_context = context;
}

void intercom_channel_send_ready(IntercomChannel* channel) {
    Intercom* intercom = channel->intercom;
    const uint8_t channel_id = channel_id_of(channel);
    IntercomMetaFrame meta{};
    meta.type = IntercomMetaTypeChannelReady;
    meta.channel_ready.channel_id = channel_id;
    // Waits for the transmit token, so before the handshake it waits for the
    // link to come up: the announcement is then the first frame it sends.
    kesu_check(intercom_tx_internal(intercom, IntercomChannelIdMeta, &meta, sizeof(meta), KesuWaitForever) ==
               sizeof(meta));
    KESU_LOG_D(kChannelTag, "THIS side ready: %s", intercom_channel_id_name(channel_id));
}

IntercomChannel* intercom_channel_open(Intercom* intercom, uint8_t channel_id, IntercomRxCallback callback,
                                       void* context) {
    kesu_check(intercom != nullptr);
    kesu_check(channel_id < IntercomChannelIdMeta);
    IntercomChannel* channel = &intercom->channels[channel_id];
    intercom_channel_set_callback(channel, callback, context);
    intercom_channel_send_ready(channel);
    return channel;
}

bool intercom_channel_await_peer_ready(IntercomChannel* channel, uint32_t timeout_ticks) {
    kesu_check(channel != meta_channel(channel->intercom));
    const uint32_t flags = kesu_event_flag_wait(channel->flags, IntercomChannelFlagPeerReady,
                                                KesuFlagWaitAll | KesuFlagNoClear, timeout_ticks);
    if (flags == KesuFlagErrorTimeout || (flags == KesuFlagErrorResource && timeout_ticks == 0)) {
        return false;
    }
    kesu_check((flags & KesuFlagError) == 0);
    return true;
}

void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t data_size) {
    IntercomRxCallback callback = nullptr;
    void* context = nullptr;
    {
        KesuCriticalScope critical;
        callback = channel->rx_callback;
        context = channel->callback_context;
    }
    if (callback == nullptr) {
        KESU_LOG_W(kChannelTag, "rx_callback==NULL, other side sent data");
        return;
    }
    callback(data, data_size, context);
}

void intercom_meta_channel_ready(Intercom* intercom, uint8_t channel_id) {
    kesu_check(channel_id < IntercomChannelIdMeta);
    KESU_LOG_D(kChannelTag, "OTHER side ready: %s", intercom_channel_id_name(channel_id));
    kesu_event_flag_set(intercom->channels[channel_id].flags, IntercomChannelFlagPeerReady);
}

void intercom_meta_channel_data(const void* data, size_t data_size, void* context) {
    // Both ends come from the same revision, so a malformed Meta message is
    // a broken invariant, not line noise (which the checksum catches).
    kesu_check(data_size == sizeof(IntercomMetaFrame));
    auto* intercom = static_cast<Intercom*>(context);
    IntercomMetaFrame meta{};
    memcpy(&meta, data, sizeof(meta));
    switch (meta.type) {
        case IntercomMetaTypeChannelReady:
            intercom_meta_channel_ready(intercom, meta.channel_ready.channel_id);
            break;
        case IntercomMetaTypeMax:
            kesu_crash("Invalid IntercomMetaType value");
        default:
            // Later revisions may add types; this one has none beyond Max.
            break;
    }
}

// --- Receive thread -----------------------------------------------------------------

void intercom_start_rx_thread(Intercom* intercom) {
    KesuThread* thread = kesu_thread_alloc_service("IntercomRxSrv", kRxThreadStackBytes, &intercom_rx_thread, intercom);
    intercom->rx_thread = thread;
    // Subscribed before the thread starts, and the status is Ok now, so the
    // immediate delivery sets nothing on a thread that does not run yet.
    kesu_state_subscribe(intercom->state, &intercom_rx_state_callback, thread);
    kesu_thread_start(thread);
}

void intercom_rx_state_callback(const void* item, void* context) {
    const uint8_t status = *static_cast<const uint8_t*>(item);
    if (status != IntercomStatusOk) {
        auto* thread = static_cast<KesuThread*>(context);
        kesu_thread_flags_set(kesu_thread_get_id(thread), IntercomRxThreadFlagErrorOccurred);
    }
}

void intercom_serial_rx_callback(KesuHalSerialHandle* /*handle*/, KesuHalSerialRxEvent event, void* context) {
    kesu_assert(context != nullptr);
    if ((event & KesuHalSerialRxEventData) != 0) {
        kesu_thread_flags_set(context, IntercomRxThreadFlagFrameReceived);
    }
}

void intercom_rx_init_serial(Intercom* intercom, IntercomRxWatchdogCtx* ctx) {
    ctx->serial = intercom->serial;
    kesu_hal_serial_set_rx_callback(ctx->serial, &intercom_serial_rx_callback, kesu_thread_get_current_id());
    ctx->watchdog = static_cast<IntercomWatchdog*>(kesu_record_open("intercom_watchdog"));
}

uint32_t intercom_rx_wait_for_data(Intercom* /*intercom*/) {
    const uint32_t flags = kesu_thread_flags_wait(IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred,
                                                  KesuFlagWaitAny, KesuWaitForever);
    kesu_check((flags & KesuFlagError) == 0);
    return flags;
}

int32_t intercom_rx_thread(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    IntercomRxWatchdogCtx ctx{};
    intercom_rx_init_serial(intercom, &ctx);
    const IntercomFrame* frame = &intercom->rx_frame;

    for (;;) {
        kesu_hal_serial_dma_rx_start(ctx.serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame), INTERCOM_FRAME_SIZE);
        const uint32_t flags = intercom_rx_wait_for_data(intercom);
        if ((flags & IntercomRxThreadFlagErrorOccurred) != 0) {
            kesu_thread_suspend(kesu_thread_get_current_id());
        }

        // From here until the frame is dispatched, a stall (a callback that
        // does not return) stops the system.
        intercom_watchdog_arm(ctx.watchdog);

        // A frame that passes the checksum but names no channel cannot come
        // from a peer of the same revision: it is treated as corrupt, like a
        // bad checksum, rather than guessed at.
        if (intercom_frame_is_valid(frame) && frame->channel_id < IntercomChannelIdMax) {
            intercom_channel_call_callback(&intercom->channels[frame->channel_id], frame->data, frame->data_size);
        } else {
            // A corrupt frame is a link error, which stays local: the
            // watchdog armed for this frame is called off first, so the
            // system does not stop 900 ms later over a frame that did
            // arrive whole (its dump follows here, with the real cause).
            intercom_watchdog_disarm(ctx.watchdog);
            intercom_set_status(intercom, IntercomStatusErrorFraming);
            intercom_dump_frame(frame);
            kesu_thread_suspend(kesu_thread_get_current_id());
        }

        // Bytes already waiting in the UART are the start of the next frame:
        // keep the watchdog running (from now) so that a frame that stops
        // half-way stops the system. An idle line disarms it.
        if (kesu_hal_serial_rx_available(ctx.serial)) {
            intercom_watchdog_arm(ctx.watchdog);
        } else {
            intercom_watchdog_disarm(ctx.watchdog);
        }
    }
}
