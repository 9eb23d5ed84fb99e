// The remote shell service.
//
// Threads. The link's receive thread runs the channel callback: it checks
// each message and appends it, whole, to the input stream. The service
// thread reads the stream in order and acts on it: a Spawn opens a
// connection, a Disconnect ends it, Data goes into the shell's pipe. The
// transmit worker ("CliIntercomTx") moves the shell's output from the pipe
// to the link. The shell runs its own thread on the other end of the pipe.
//
// Order. Spawn, Disconnect and Data travel through the one stream, so the
// service sees them in the order the host sent them: keystrokes typed right
// after a Spawn reach the new shell, and keystrokes sent after a Disconnect
// and a new Spawn are never thrown away with the connection that ended.
// (Posting Spawn and Disconnect as events beside the stream would let a
// Disconnect that is handled late empty the stream of the next
// connection's input.) Only the service thread reads the stream and only
// the receive thread writes it.
//
// A full input stream (a command that does not read while the host keeps
// typing). The receive callback runs under the link watchdog, which stops
// the system when a callback takes 900 ms, and while it waits the link
// holds the host back on every channel. So a message waits for room at
// most kRxWaitLimitMs; one that still does not fit is refused whole and
// counted, and the system goes on. Once one has been refused, the shell is
// known not to keep up: further Data that does not fit at once is refused
// without waiting, so that one stuck command costs the other channels one
// wait, not one per frame, until Data fits again; the episode is logged
// when it starts and, with its totals, when it ends. What entered the
// stream is delivered to the shell, except what the host itself abandoned
// by disconnecting. The last kRxControlReserve bytes of the stream are kept
// for Spawn and Disconnect, so a Disconnect gets in even when typed input
// fills the stream; once one is announced, the service drops the input
// ahead of it (the host has left that connection) instead of waiting for
// the shell to read it, so the stream drains.
//
// The event queue. The host's messages never go through it (see above), so
// it only carries the service's own requests to end a connection: a failed
// transmission (at most one per connection) and a link error (the link's
// errors are final, so one or two per run). If it were full anyway, a
// request is not dropped: it is folded into one pending "end connection N"
// request, raised as a custom event. Only the current connection can be
// ended, so keeping the highest connection number asked for loses nothing.
#include "applications/services/cli_intercom/cli_intercom.h"

#include <atomic>

#include "applications/services/cli_si917/cli_si917.h"
#include "applications/services/intercom/intercom.h"
#include "lib/cli/cli_registry.h"
#include "lib/cli/shell/cli_shell.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_flag.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/state.h"
#include "lib/kesu/core/stream_buffer.h"
#include "lib/kesu/core/thread.h"

namespace {

constexpr const char* kTag = "CliIntercom";

constexpr uint32_t kEventQueueLength = 4;
constexpr size_t kRxStreamSize = 4096;
constexpr size_t kPipeCapacity = 1024;
constexpr size_t kPipeTriggerLevel = 1;
// Host input is fed to the shell in pieces of at most this many bytes.
constexpr size_t kRxChunkMax = 126;
// Room in the input stream that Data may not take, kept for Spawn and
// Disconnect (one byte each).
constexpr size_t kRxControlReserve = 64;
// The longest a message waits for room in the input stream: well under the
// link watchdog's 900 ms and the host's 1000 ms transmit limit.
constexpr uint32_t kRxWaitLimitMs = 500;

constexpr uint32_t kTxWakeUpMs = 100;
constexpr uint32_t kTxDataTimeoutMs = 2000;
constexpr uint32_t kTxDisconnectTimeoutMs = 100;
constexpr uint32_t kTxThreadStack = 1024;

constexpr const char* kPrompt = "917";

// Custom events of the service loop.
constexpr uint32_t kCustomEventEndRequested = 1u << 0;  // see end_request
constexpr uint32_t kCustomEventRxBlocked = 1u << 1;     // the receive callback waits for room

// end_request: no request, or every connection.
constexpr uint32_t kEndRequestNone = 0;
constexpr uint32_t kEndRequestAny = UINT32_MAX;

}  // namespace

typedef enum : uint32_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    KesuEventFlag* api_lock;
    // The connection the event is about (ProtocolDisconnect from the
    // transmit worker); kEndRequestAny for all of them.
    uint32_t connection;
    union {
        struct {
            PipeSide* pipe;
            CliIntercomSpawnStatus* spawn_status;
            bool close_pipe_on_detach;
        } spawn;
    };
} CliIntercomInternalEvent;

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    KesuMessageQueue* msg_queue;
    // Host messages not handled yet, whole, in arrival order. Written by the
    // link's receive thread, read by the service thread.
    KesuStreamBuffer* intercom_rx_stream;
    KesuEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    KesuThread* tx_thread;
    KesuSemaphore* tx_data_available;
    std::atomic<bool> tx_shutdown;
    KesuEventFlag* join_lock;

    // Released by the service thread whenever it has taken bytes out of the
    // input stream; the receive callback waits on it for room.
    KesuSemaphore* rx_space_freed;
    // Disconnect messages in the stream (or about to enter it) that the
    // service thread has not reached yet.
    std::atomic<uint32_t> rx_disconnects_pending;
    // Service thread: payload bytes of the Data message being delivered.
    size_t rx_data_remaining;
    // Service thread: number of the current (or last) connection; 0 before
    // the first.
    uint32_t connection;
    // The folded end requests of a full event queue (kEndRequestNone: none).
    std::atomic<uint32_t> end_request;
    // Receive thread: Data is being refused, and how much so far.
    bool rx_overflowing;
    uint32_t rx_refused_messages;
    uint32_t rx_refused_bytes;
};

// --- Status byte ---------------------------------------------------------------------------

uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length) {
    kesu_assert(type == CliIntercomMessageTypeDisconnect || type == CliIntercomMessageTypeData);
    kesu_assert(length <= CLI_INTERCOM_MESSAGE_PAYLOAD_MAX);
    kesu_assert(type != CliIntercomMessageTypeDisconnect || length == 0);
    return static_cast<uint8_t>((type << 6) | length);
}

void cli_intercom_parse_status(uint8_t status, CliIntercomMessageType* msg_type, uint8_t* length) {
    kesu_assert(msg_type != nullptr && length != nullptr);
    *msg_type = static_cast<CliIntercomMessageType>(status >> 6);
    *length = status & CLI_INTERCOM_MESSAGE_PAYLOAD_MAX;
    kesu_assert((*msg_type != CliIntercomMessageTypeSpawn && *msg_type != CliIntercomMessageTypeDisconnect) ||
                *length == 0);
}

namespace {

// --- Sending -------------------------------------------------------------------------------

// True when all of it was queued on the link. A time-out of 0 waits for
// ever.
bool cli_intercom_send_protocol(CliIntercom* cli_intercom, const void* data, size_t size, uint32_t timeout) {
    const uint32_t wait = timeout == 0 ? KesuWaitForever : timeout;
    return intercom_tx(cli_intercom->intercom_ch, data, size, wait) == size;
}

bool cli_intercom_send_protocol_status(CliIntercom* cli_intercom, CliIntercomMessageType type, uint32_t timeout) {
    const uint8_t status = cli_intercom_construct_status(type, 0);
    return cli_intercom_send_protocol(cli_intercom, &status, 1, timeout);
}

bool cli_intercom_send_protocol_payload(CliIntercom* cli_intercom, CliIntercomMessageType type, const uint8_t* payload,
                                        size_t size, uint32_t timeout) {
    kesu_assert(size <= CLI_INTERCOM_MESSAGE_PAYLOAD_MAX);
    uint8_t message[1 + CLI_INTERCOM_MESSAGE_PAYLOAD_MAX];
    message[0] = cli_intercom_construct_status(type, static_cast<uint8_t>(size));
    memcpy(&message[1], payload, size);
    return cli_intercom_send_protocol(cli_intercom, message, 1 + size, timeout);
}

// --- Events ---------------------------------------------------------------------------------

// Never waits (any thread). A full queue folds the request into end_request
// (see the top of the file); every event posted here asks to end a
// connection.
void cli_intercom_send_simple_event(CliIntercom* cli_intercom, CliIntercomInternalEventType type, uint32_t connection) {
    CliIntercomInternalEvent event{};
    event.type = type;
    event.connection = connection;
    if (kesu_message_queue_put(cli_intercom->msg_queue, &event, 0) == KesuStatusOk) {
        return;
    }
    uint32_t pending = cli_intercom->end_request.load();
    while (pending < connection && !cli_intercom->end_request.compare_exchange_weak(pending, connection)) {
    }
    kesu_event_loop_set_custom_event(cli_intercom->event_loop, kCustomEventEndRequested);
}

// --- Receive thread of the link ----------------------------------------------------------------

// Appends one whole message to the input stream, waiting at most
// `wait_limit_ms` for room. Data may not use the control reserve. False
// when the message did not fit: it is refused, nothing of it was written.
bool cli_intercom_rx_enqueue(CliIntercom* cli_intercom, const uint8_t* message, size_t size, bool control,
                             uint32_t wait_limit_ms) {
    KesuStreamBuffer* stream = cli_intercom->intercom_rx_stream;
    const size_t needed = size + (control ? 0 : kRxControlReserve);
    const uint32_t start = kesu_get_tick();
    bool woke_service = false;
    // This thread is the stream's only writer, so room seen here stays
    // room until the write below. A release by the reader between the check
    // and the wait stays in the semaphore, so no wake-up is lost; a stale
    // one only costs another look.
    while (kesu_stream_buffer_spaces_available(stream) < needed) {
        const uint32_t waited = kesu_get_tick() - start;
        if (waited >= wait_limit_ms) {
            return false;
        }
        if (!woke_service) {
            // The service may be waiting for the shell to read; let it look
            // again (a Disconnect now pending lets it drop input).
            kesu_event_loop_set_custom_event(cli_intercom->event_loop, kCustomEventRxBlocked);
            woke_service = true;
        }
        kesu_semaphore_acquire(cli_intercom->rx_space_freed, wait_limit_ms - waited);
    }
    kesu_check(kesu_stream_buffer_send(stream, message, size, 0) == size);
    return true;
}

bool cli_intercom_rx_enqueue_control(CliIntercom* cli_intercom, const uint8_t* message) {
    if (cli_intercom_rx_enqueue(cli_intercom, message, 1, /*control=*/true, kRxWaitLimitMs)) {
        return true;
    }
    kesu_log_print_format(KesuLogLevelError, kTag, "Input overflow: %s refused",
                          (message[0] >> 6) == CliIntercomMessageTypeSpawn ? "Spawn" : "Disconnect");
    return false;
}

void cli_intercom_rx_enqueue_data(CliIntercom* cli_intercom, const uint8_t* message, size_t size) {
    const uint32_t wait_limit_ms = cli_intercom->rx_overflowing ? 0 : kRxWaitLimitMs;
    if (cli_intercom_rx_enqueue(cli_intercom, message, size, /*control=*/false, wait_limit_ms)) {
        if (cli_intercom->rx_overflowing) {
            kesu_log_print_format(KesuLogLevelWarn, kTag, "Input overflow over: %lu messages (%lu bytes) refused",
                                  static_cast<unsigned long>(cli_intercom->rx_refused_messages),
                                  static_cast<unsigned long>(cli_intercom->rx_refused_bytes));
            cli_intercom->rx_overflowing = false;
        }
        return;
    }
    if (!cli_intercom->rx_overflowing) {
        kesu_log_print_format(KesuLogLevelWarn, kTag, "Input overflow: the shell is not reading, refusing input");
        cli_intercom->rx_overflowing = true;
        cli_intercom->rx_refused_messages = 0;
        cli_intercom->rx_refused_bytes = 0;
    }
    cli_intercom->rx_refused_messages++;
    cli_intercom->rx_refused_bytes += static_cast<uint32_t>(size - 1);
}

void cli_intercom_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    auto* cli_intercom = static_cast<CliIntercom*>(context);
    kesu_check(data_size >= 1);
    const auto* message = static_cast<const uint8_t*>(data);
    CliIntercomMessageType type = CliIntercomMessageTypeSpawn;
    uint8_t length = 0;
    cli_intercom_parse_status(message[0], &type, &length);
    kesu_check(data_size == 1u + length);

    switch (type) {
        case CliIntercomMessageTypeSpawn:
            cli_intercom_rx_enqueue_control(cli_intercom, message);
            break;
        case CliIntercomMessageTypeDisconnect:
            // Counted before it is written, so that the service starts
            // dropping the input ahead of it while this thread waits.
            cli_intercom->rx_disconnects_pending.fetch_add(1);
            if (!cli_intercom_rx_enqueue_control(cli_intercom, message)) {
                cli_intercom->rx_disconnects_pending.fetch_sub(1);
            }
            break;
        case CliIntercomMessageTypeData:
            // An empty Data message carries nothing to deliver.
            if (length > 0) {
                cli_intercom_rx_enqueue_data(cli_intercom, message, data_size);
            }
            break;
        default:
            kesu_crash("Invalid CliIntercom message type");
    }
}

// In whichever thread changed the link status, with the state locked: only
// posts.
void cli_intercom_intercom_state_callback(const void* item, void* context) {
    auto* cli_intercom = static_cast<CliIntercom*>(context);
    const auto status = static_cast<IntercomStatus>(*static_cast<const uint8_t*>(item));
    if (status == IntercomStatusOk || status == IntercomStatusUnknown) {
        return;
    }
    kesu_log_print_format(KesuLogLevelWarn, kTag, "Intercom lost sync, signaling death");
    cli_intercom_send_simple_event(cli_intercom, CliIntercomInternalEventTypeIntercomDesync, kEndRequestAny);
}

// --- Transmit worker -------------------------------------------------------------------------

// Sends up to 63 bytes of shell output as one Data message. Returns the
// bytes sent, 0 when the link did not take them.
size_t cli_intercom_tx_chunk(CliIntercom* cli_intercom, PipeSide* pipe, size_t available) {
    uint8_t payload[CLI_INTERCOM_MESSAGE_PAYLOAD_MAX];
    const size_t size = available < sizeof(payload) ? available : sizeof(payload);
    // The bytes are already there: the read returns at once.
    kesu_check(pipe_receive(pipe, payload, size) == size);
    if (!cli_intercom_send_protocol_payload(cli_intercom, CliIntercomMessageTypeData, payload, size,
                                            kTxDataTimeoutMs)) {
        return 0;
    }
    return size;
}

int32_t cli_intercom_tx_worker(void* context) {
    auto* cli_intercom = static_cast<CliIntercom*>(context);
    // Both are fixed for the worker's life: the service joins the worker
    // before it lets go of the pipe or opens another connection.
    PipeSide* pipe = cli_intercom->own_pipe;
    const uint32_t connection = cli_intercom->connection;

    while (!cli_intercom->tx_shutdown.load()) {
        kesu_semaphore_acquire(cli_intercom->tx_data_available, kTxWakeUpMs);
        size_t available = 0;
        while (!cli_intercom->tx_shutdown.load() && (available = pipe_bytes_available(pipe)) > 0) {
            if (cli_intercom_tx_chunk(cli_intercom, pipe, available) == 0) {
                if (!cli_intercom->tx_shutdown.load()) {
                    kesu_log_print_format(KesuLogLevelError, kTag, "TX failed, disconnecting");
                    cli_intercom_send_simple_event(cli_intercom, CliIntercomInternalEventTypeProtocolDisconnect,
                                                   connection);
                }
                return 0;
            }
        }
    }
    // A shell that has ended (its end freed: the pipe is broken) has
    // written everything it ever will; its last words ("^D", the echo of
    // "exit") go out before the Disconnect. A shell that still runs is being
    // left by the host, which wants nothing more from it.
    if (pipe_state(pipe) == PipeStateBroken) {
        size_t left = pipe_bytes_available(pipe);
        while (left > 0) {
            const size_t sent = cli_intercom_tx_chunk(cli_intercom, pipe, left);
            if (sent == 0) {
                break;
            }
            left -= sent;
        }
    }
    cli_intercom_send_protocol_status(cli_intercom, CliIntercomMessageTypeDisconnect, kTxDisconnectTimeoutMs);
    return 0;
}

// --- Service thread ------------------------------------------------------------------------------

void cli_intercom_drain_rx_to_pipe(CliIntercom* cli_intercom);

void cli_intercom_pend_drain(void* context) {
    cli_intercom_drain_rx_to_pipe(static_cast<CliIntercom*>(context));
}

// Ends the current connection, if any; the host receives one Disconnect
// from the transmit worker.
void cli_intercom_handle_disconnect(CliIntercom* cli_intercom) {
    if (cli_intercom->tx_thread != nullptr) {
        cli_intercom->tx_shutdown.store(true);
        kesu_semaphore_release(cli_intercom->tx_data_available);
        kesu_thread_join(cli_intercom->tx_thread);
        kesu_thread_free(cli_intercom->tx_thread);
        cli_intercom->tx_thread = nullptr;
    }
    if (cli_intercom->own_pipe != nullptr) {
        // The shell's end becomes broken: the shell ends once it has read
        // what is left for it (a running command sees it first).
        pipe_detach_from_event_loop(cli_intercom->own_pipe);
        if (cli_intercom->close_pipe_on_detach) {
            pipe_free(cli_intercom->own_pipe);
        }
        cli_intercom->own_pipe = nullptr;
    }
    // Input of the connection that ended is not thrown away here: the
    // stream also holds whatever the host sent after it, for the next
    // connection. Data read while no connection is open is dropped as it is
    // read.
    if (cli_intercom->join_lock != nullptr) {
        kesu_event_flag_set(cli_intercom->join_lock, 1);
        cli_intercom->join_lock = nullptr;
    }
    if (cli_intercom->cli_shell != nullptr) {
        cli_shell_join(cli_intercom->cli_shell);
        cli_shell_free(cli_intercom->cli_shell);
        cli_intercom->cli_shell = nullptr;
    }
}

// Outside the drain itself: end the connection, then go on with whatever
// waits in the stream (a Spawn may be there already).
void cli_intercom_disconnect_and_continue(CliIntercom* cli_intercom) {
    cli_intercom_handle_disconnect(cli_intercom);
    kesu_event_loop_pend_callback(cli_intercom->event_loop, cli_intercom_pend_drain, cli_intercom);
}

void cli_intercom_pipe_data_arrived(PipeSide* /*pipe*/, void* context) {
    kesu_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}

void cli_intercom_pipe_space_freed(PipeSide* /*pipe*/, void* context) {
    cli_intercom_drain_rx_to_pipe(static_cast<CliIntercom*>(context));
}

// The shell has ended ("exit", Ctrl+D) and freed its end.
void cli_intercom_pipe_broken(PipeSide* /*pipe*/, void* context) {
    cli_intercom_disconnect_and_continue(static_cast<CliIntercom*>(context));
}

void cli_intercom_attach_pipe(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach) {
    cli_intercom->own_pipe = pipe;
    cli_intercom->close_pipe_on_detach = close_pipe_on_detach;
    pipe_attach_to_event_loop(pipe, cli_intercom->event_loop);
    pipe_set_callback_context(pipe, cli_intercom);
    pipe_set_data_arrived_callback(pipe, cli_intercom_pipe_data_arrived, KesuEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, cli_intercom_pipe_space_freed, KesuEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, cli_intercom_pipe_broken, KesuEventLoopEventFlagEdge);

    cli_intercom->tx_shutdown.store(false);
    cli_intercom->tx_thread =
        kesu_thread_alloc_ex("CliIntercomTx", kTxThreadStack, cli_intercom_tx_worker, cli_intercom);
    kesu_thread_start(cli_intercom->tx_thread);
    kesu_semaphore_release(cli_intercom->tx_data_available);
}

void cli_intercom_handle_spawn(CliIntercom* cli_intercom) {
    kesu_log_print_format(KesuLogLevelDebug, kTag, "ProtocolSpawn");
    kesu_check(cli_intercom->own_pipe == nullptr && cli_intercom->cli_shell == nullptr);
    cli_intercom->connection++;
    const PipeSideBundle bundle = pipe_alloc(kPipeCapacity, kPipeTriggerLevel);
    cli_intercom_attach_pipe(cli_intercom, bundle.alices_side, /*close_pipe_on_detach=*/true);
    CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, bundle.bobs_side, cli_intercom->registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_set_prompt(shell, kPrompt);
    cli_intercom->cli_shell = shell;
    cli_shell_start(shell);
}

// Acts on the input stream in order until it is empty or the shell's pipe
// is full (its space-freed callback brings us back). Service thread.
void cli_intercom_drain_rx_to_pipe(CliIntercom* cli_intercom) {
    KesuStreamBuffer* stream = cli_intercom->intercom_rx_stream;
    uint8_t chunk[kRxChunkMax];
    while (true) {
        if (cli_intercom->rx_data_remaining == 0) {
            uint8_t status = 0;
            if (kesu_stream_buffer_receive(stream, &status, 1, 0) == 0) {
                return;
            }
            kesu_semaphore_release(cli_intercom->rx_space_freed);
            CliIntercomMessageType type = CliIntercomMessageTypeSpawn;
            uint8_t length = 0;
            cli_intercom_parse_status(status, &type, &length);
            if (type == CliIntercomMessageTypeSpawn) {
                cli_intercom_handle_spawn(cli_intercom);
            } else if (type == CliIntercomMessageTypeDisconnect) {
                cli_intercom->rx_disconnects_pending.fetch_sub(1);
                kesu_log_print_format(KesuLogLevelDebug, kTag, "ProtocolDisconnect");
                cli_intercom_handle_disconnect(cli_intercom);
            } else {
                // The receive callback lets only non-empty Data through.
                cli_intercom->rx_data_remaining = length;
            }
            continue;
        }

        // The whole message went in at once, so its payload is all there.
        size_t size = cli_intercom->rx_data_remaining < kRxChunkMax ? cli_intercom->rx_data_remaining : kRxChunkMax;
        // Input for no connection, or for one the host is leaving, is
        // dropped rather than left to block what follows it.
        const bool drop = cli_intercom->own_pipe == nullptr || cli_intercom->rx_disconnects_pending.load() > 0;
        if (!drop) {
            const size_t space = pipe_spaces_available(cli_intercom->own_pipe);
            if (space == 0) {
                return;
            }
            size = size < space ? size : space;
        }
        kesu_check(kesu_stream_buffer_receive(stream, chunk, size, 0) == size);
        kesu_semaphore_release(cli_intercom->rx_space_freed);
        cli_intercom->rx_data_remaining -= size;
        if (!drop) {
            // There is room for all of it: this does not wait.
            pipe_send(cli_intercom->own_pipe, chunk, size);
        }
    }
}

void cli_intercom_intercom_rx_handler(KesuEventLoopObject* /*object*/, void* context) {
    cli_intercom_drain_rx_to_pipe(static_cast<CliIntercom*>(context));
}

void cli_intercom_msg_handler(KesuEventLoopObject* /*object*/, void* context) {
    auto* cli_intercom = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event{};
    if (kesu_message_queue_get(cli_intercom->msg_queue, &event, 0) != KesuStatusOk) {
        return;
    }
    switch (event.type) {
        case CliIntercomInternalEventTypeProtocolSpawn:
            cli_intercom_handle_spawn(cli_intercom);
            break;
        case CliIntercomInternalEventTypeProtocolDisconnect:
            // A request about a connection that has ended already is stale.
            if (event.connection == kEndRequestAny || event.connection == cli_intercom->connection) {
                kesu_log_print_format(KesuLogLevelDebug, kTag, "ProtocolDisconnect");
                cli_intercom_disconnect_and_continue(cli_intercom);
            }
            break;
        case CliIntercomInternalEventTypeApiSpawn:
            kesu_log_print_format(KesuLogLevelDebug, kTag, "ApiSpawn");
            kesu_crash(nullptr);
        case CliIntercomInternalEventTypeApiJoin:
            kesu_log_print_format(KesuLogLevelDebug, kTag, "ApiJoin");
            kesu_crash(nullptr);
        case CliIntercomInternalEventTypeIntercomDesync:
            cli_intercom_disconnect_and_continue(cli_intercom);
            break;
        default:
            break;
    }
}

void cli_intercom_custom_event_callback(uint32_t events, void* context) {
    auto* cli_intercom = static_cast<CliIntercom*>(context);
    if ((events & kCustomEventEndRequested) != 0) {
        const uint32_t request = cli_intercom->end_request.exchange(kEndRequestNone);
        if (request == kEndRequestAny || (request != kEndRequestNone && request == cli_intercom->connection)) {
            cli_intercom_disconnect_and_continue(cli_intercom);
        }
    }
    if ((events & kCustomEventRxBlocked) != 0) {
        cli_intercom_drain_rx_to_pipe(cli_intercom);
    }
}

CliIntercom* cli_intercom_alloc() {
    auto* cli_intercom = new (calloc(1, sizeof(CliIntercom))) CliIntercom{};
    // Everything the receive callback touches exists before the channel is
    // opened: the callback may run as soon as it is.
    cli_intercom->event_loop = kesu_event_loop_alloc();
    cli_intercom->msg_queue = kesu_message_queue_alloc(kEventQueueLength, sizeof(CliIntercomInternalEvent));
    kesu_event_loop_subscribe_message_queue(cli_intercom->event_loop, cli_intercom->msg_queue, KesuEventLoopEventIn,
                                            cli_intercom_msg_handler, cli_intercom);
    cli_intercom->intercom_rx_stream = kesu_stream_buffer_alloc(kRxStreamSize, 1);
    kesu_event_loop_subscribe_stream_buffer(cli_intercom->event_loop, cli_intercom->intercom_rx_stream,
                                            KesuEventLoopEventIn | KesuEventLoopEventFlagEdge,
                                            cli_intercom_intercom_rx_handler, cli_intercom);
    cli_intercom->tx_data_available = kesu_semaphore_alloc(1, 0);
    cli_intercom->rx_space_freed = kesu_semaphore_alloc(1, 0);
    kesu_event_loop_set_custom_event_callback(cli_intercom->event_loop, cli_intercom_custom_event_callback,
                                              cli_intercom);

    cli_intercom->registry = static_cast<CliRegistry*>(kesu_record_open("cli"));
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    cli_intercom->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_intercom_rx_callback, cli_intercom);
    kesu_state_subscribe(intercom_get_state(intercom), cli_intercom_intercom_state_callback, cli_intercom);
    kesu_record_create("cli_intercom", cli_intercom);
    return cli_intercom;
}

}  // namespace

int32_t cli_intercom_srv(void* /*arg*/) {
    CliIntercom* cli_intercom = cli_intercom_alloc();
    kesu_event_loop_run(cli_intercom->event_loop);
    return 0;
}
