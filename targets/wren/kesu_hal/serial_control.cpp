// Serial control: one driver thread owns the port handles and the log's
// route, and every request is a message to it.
//
// Because only the driver thread changes `in_use`, `log_serial` and the
// log's handler registration, acquisition, release and log routing need no
// lock: the queue orders them. Callers block on a per-request api lock
// until their message has been handled, so the answer they read in
// `output` is written before they look at it.
#include "targets/wren/kesu_hal/serial_control.h"

#include "lib/kesu/core/api_lock.h"
#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/thread.h"

typedef struct {
    KesuHalSerialControlMessageType type;
    KesuApiLock api_lock;  // set once handled; may be null
    const void* input;
    void* output;
} KesuHalSerialControlMessage;

typedef struct {
    KesuHalSerialId id;
    uint32_t baud_rate;
} KesuHalSerialControlMessageInputLogging;

typedef struct {
    KesuHalSerialHandle handles[KesuHalSerialIdMax];  // handles[i].id == i
    KesuMessageQueue* queue;
    KesuThread* thread;
    KesuHalSerialId log_config_serial_id;  // KesuHalSerialIdMax: the log goes nowhere
    uint32_t log_config_serial_baud_rate;
    KesuLogHandler log_handler;
    KesuHalSerialHandle* log_serial;  // the port the log writes to now, or null
} KesuHalSerialControl;

namespace {

constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kThreadStackBytes = 512;
// How long detaching the log waits for its last bytes to leave the port:
// far more than the 16-byte FIFO takes at the lowest rate the log accepts.
constexpr uint32_t kLogDrainTimeoutMs = 100;

KesuHalSerialControl* kesu_hal_serial_control = nullptr;

// Runs on whichever thread logs, and with interrupts masked for the crash
// report: polled, without time-out, so no byte of the log is ever dropped.
void log_write(const uint8_t* data, size_t size, void* context) {
    if (size == 0) {
        return;
    }
    kesu_hal_serial_tx(static_cast<KesuHalSerialHandle*>(context), data, size, KesuWaitForever);
}

// Moves the log from the port it writes to (if any) to `handle` (null: to
// no port). A port the log leaves is drained first, so the end of the last
// line is not cut off by the deinit.
void log_set_handle(KesuHalSerialControl* control, KesuHalSerialHandle* handle) {
    if (control->log_serial != nullptr) {
        kesu_log_remove_handler(control->log_handler);
        kesu_hal_serial_tx_wait_complete(control->log_serial, kLogDrainTimeoutMs);
        kesu_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if (handle != nullptr) {
        control->log_serial = handle;
        kesu_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_handler = KesuLogHandler{.callback = &log_write, .context = handle};
        kesu_log_add_handler(control->log_handler);
    }
}

bool handle_stop(KesuHalSerialControl* /*control*/, KesuHalSerialControlMessage* /*message*/) {
    return false;
}

bool handle_acquire(KesuHalSerialControl* control, KesuHalSerialControlMessage* message) {
    const KesuHalSerialId id = *static_cast<const KesuHalSerialId*>(message->input);
    KesuHalSerialHandle** output = static_cast<KesuHalSerialHandle**>(message->output);
    KesuHalSerialHandle* handle = &control->handles[id];
    if (handle->in_use) {
        *output = nullptr;
        return true;
    }
    if (control->log_config_serial_id == id) {
        log_set_handle(control, nullptr);
    }
    handle->in_use = true;
    *output = handle;
    return true;
}

bool handle_release(KesuHalSerialControl* control, KesuHalSerialControlMessage* message) {
    KesuHalSerialHandle* handle = static_cast<KesuHalSerialHandle*>(const_cast<void*>(message->input));
    kesu_check(handle->in_use);
    // A user that gave the port back before initialising it leaves nothing
    // to undo.
    if (kesu_hal_serial[handle->id].handle != nullptr) {
        kesu_hal_serial_deinit(handle);
    }
    handle->in_use = false;
    if (control->log_config_serial_id == handle->id) {
        log_set_handle(control, handle);
    }
    return true;
}

bool handle_is_busy(KesuHalSerialControl* control, KesuHalSerialControlMessage* message) {
    const KesuHalSerialId id = *static_cast<const KesuHalSerialId*>(message->input);
    *static_cast<bool*>(message->output) = control->handles[id].in_use;
    return true;
}

bool handle_logging(KesuHalSerialControl* control, KesuHalSerialControlMessage* message) {
    const auto* input = static_cast<const KesuHalSerialControlMessageInputLogging*>(message->input);
    control->log_config_serial_id = input->id;
    control->log_config_serial_baud_rate = input->baud_rate;
    if (input->id < KesuHalSerialIdMax && !control->handles[input->id].in_use) {
        log_set_handle(control, &control->handles[input->id]);
    } else {
        log_set_handle(control, nullptr);
    }
    return true;
}

// Indexed by KesuHalSerialControlMessageType.
constexpr bool (*kHandlers[])(KesuHalSerialControl*, KesuHalSerialControlMessage*) = {
    &handle_stop, &handle_acquire, &handle_release, &handle_is_busy, &handle_logging,
};

int32_t serial_control_thread(void* context) {
    auto* control = static_cast<KesuHalSerialControl*>(context);
    bool running = true;
    while (running || kesu_message_queue_get_count(control->queue) > 0) {
        KesuHalSerialControlMessage message;
        kesu_check(kesu_message_queue_get(control->queue, &message, KesuWaitForever) == KesuStatusOk);
        kesu_check(message.type <= KesuHalSerialControlMessageTypeLogging);
        if (!kHandlers[message.type](control, &message)) {
            running = false;
        }
        if (message.api_lock != nullptr) {
            kesu_api_lock_unlock(message.api_lock);
        }
    }
    return 0;
}

// Hands the request to the driver thread and waits until it is handled.
void request(KesuHalSerialControlMessageType type, const void* input, void* output) {
    KesuHalSerialControl* control = kesu_hal_serial_control;
    KesuHalSerialControlMessage message = {
        .type = type,
        .api_lock = kesu_api_lock_alloc(),
        .input = input,
        .output = output,
    };
    kesu_check(kesu_message_queue_put(control->queue, &message, KesuWaitForever) == KesuStatusOk);
    kesu_api_lock_wait(message.api_lock);
    kesu_api_lock_free(message.api_lock);
}

}  // namespace

void kesu_hal_serial_control_init() {
    kesu_check(kesu_hal_serial_control == nullptr);
    auto* control = static_cast<KesuHalSerialControl*>(kesu_malloc(sizeof(KesuHalSerialControl)));
    for (uint8_t id = 0; id < KesuHalSerialIdMax; ++id) {
        control->handles[id].id = static_cast<KesuHalSerialId>(id);
    }
    control->queue = kesu_message_queue_alloc(kQueueLength, sizeof(KesuHalSerialControlMessage));
    control->thread =
        kesu_thread_alloc_service("SerialControlDriver", kThreadStackBytes, &serial_control_thread, control);
    kesu_thread_set_priority(control->thread, KesuThreadPriorityHighest);
    control->log_config_serial_id = KesuHalSerialIdMax;
    kesu_hal_serial_control = control;
    kesu_thread_start(control->thread);
}

KesuHalSerialHandle* kesu_hal_serial_control_acquire(KesuHalSerialId id) {
    kesu_check(kesu_hal_serial_control != nullptr);
    kesu_check(id < KesuHalSerialIdMax);
    KesuHalSerialHandle* handle = nullptr;
    request(KesuHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void kesu_hal_serial_control_release(KesuHalSerialHandle* handle) {
    kesu_check(kesu_hal_serial_control != nullptr);
    kesu_check(handle != nullptr);
    kesu_check(handle->id < KesuHalSerialIdMax && handle == &kesu_hal_serial_control->handles[handle->id]);
    request(KesuHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool kesu_hal_serial_control_is_busy(KesuHalSerialId id) {
    kesu_check(kesu_hal_serial_control != nullptr);
    kesu_check(id < KesuHalSerialIdMax);
    bool busy = false;
    request(KesuHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void kesu_hal_serial_control_set_logging_config(KesuHalSerialId id, uint32_t baud) {
    kesu_check(id <= KesuHalSerialIdMax);
    kesu_check(baud >= KESU_HAL_SERIAL_CONTROL_LOG_BAUD_MIN && baud <= KESU_HAL_SERIAL_CONTROL_LOG_BAUD_MAX);
    KesuHalSerialControl* control = kesu_hal_serial_control;
    if (control == nullptr) {
        return;
    }
    kesu_check(kesu_hal_serial_is_baud_rate_supported(&control->handles[0], baud));
    const KesuHalSerialControlMessageInputLogging input = {.id = id, .baud_rate = baud};
    request(KesuHalSerialControlMessageTypeLogging, &input, nullptr);
}
