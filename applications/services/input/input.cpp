// The input service.
//
// Threads and contexts. Pin interrupts (input_isr_key) only raise
// InputEventFlagActivity on the service loop; the loop starts the 2 ms
// debounce timer, whose passes read every pin, count it towards its new
// level and report it once it has settled. Encoder movement arrives from
// the encoder's interrupt (input_qei_callback) and goes straight into the
// queue. The service thread takes one event per loop pass, publishes it on
// "input_events" and sends it to the host. The link-state callback runs in
// whichever thread changes the link status and only stores the status.
//
// Back-pressure. Sending waits for the host (100 ms per try, retried while
// the link is up), and a host that does not take frames holds the link for
// up to a second before the link gives up; meanwhile the loop takes nothing
// from the 32-event queue. A fast-turning encoder reports about 35 times a
// second, so it could fill the queue, and a full queue stops the system. So
// encoder events never take the last kButtonReserve slots: while the queue
// is that full, the interrupt adds its movement to `encoder_pending`
// instead, and the service thread queues the sum as one event (split at the
// 16-bit limit) as soon as a slot above the reserve is free again. The
// host then sees fewer, larger deltas and never loses a count. Movement
// stays in order (nothing from the interrupt is queued past a pending sum);
// a button or switch report may overtake movement held back this way. The
// reserve takes one report of every pin, which is the
// most a debounce pass can add between two events taken (a pin reports at
// most once in 11 passes and the loop takes an event every pass), so the
// check on a full queue for button and switch reports stays as a guard that
// does not fire.
#include "applications/services/input/input.h"

#include <atomic>

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/pubsub.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/state.h"
#include "targets/wren/kesu_hal/qei.h"

namespace {

constexpr const char* kTag = "Input";

constexpr uint32_t kInputQueueLength = 32;
constexpr uint32_t kDebouncePeriodMs = 2;
// A pin's count moves by one a pass; it is settled at either end.
constexpr uint16_t kDebounceCountMax = 10;
constexpr uint32_t kIntercomTxTimeoutMs = 100;
// Queue slots that encoder events leave free for button and switch reports.
constexpr uint32_t kButtonReserve = 8;

}  // namespace

// Custom events of the service loop.
typedef enum : uint32_t {
    InputEventFlagActivity = 1,        // a pin changed: debounce
    InputEventFlagEncoderPending = 2,  // encoder movement waits for room in the queue
} InputEventFlag;

typedef struct {
    const InputPin* pin;
    uint16_t debounce_count;  // 0..kDebounceCountMax
    bool level;               // the last reported active state
} InputKeyState;

struct Input {
    KesuPubSub* event_pubsub;
    KesuEventLoop* event_loop;
    KesuMessageQueue* input_queue;
    KesuEventLoopTimer* debounce_timer;
    InputKeyState* key_states;
    KesuState* absolute_state;
    IntercomChannel* intercom_ch;
    std::atomic<uint8_t> intercom_status;
    // Encoder movement not queued yet. Written by the encoder interrupt and,
    // inside a critical section, by the service thread.
    volatile int32_t encoder_pending;
};

namespace {

void input_queue_put(Input* instance, const InputCommonEvent* event) {
    // Never waits: the interrupt side cannot, and the service thread must
    // not block on the queue only it empties.
    kesu_check(kesu_message_queue_put(instance->input_queue, event, 0) == KesuStatusOk);
}

void input_send(Input* instance, const InputPin* pin, InputAction action) {
    InputCommonEvent event{};
    auto* state = static_cast<InputAbsoluteState*>(kesu_state_acquire(instance->absolute_state));
    if (pin->device == InputDeviceSwitch) {
        if (action != InputActionPress) {
            // Leaving a position is not news: the next one's selection is.
            kesu_state_release(instance->absolute_state);
            return;
        }
        event.device = InputDeviceSwitch;
        event.switch_position = pin->pos;
        state->switch_position = pin->pos;
    } else {
        event.device = InputDeviceButton;
        event.button_event.button = pin->button;
        event.button_event.action = action;
        const auto mask = static_cast<uint8_t>(1u << pin->button);
        if (action == InputActionPress) {
            state->buttons = static_cast<uint8_t>(state->buttons | mask);
        } else {
            state->buttons = static_cast<uint8_t>(state->buttons & ~mask);
        }
    }
    kesu_state_release(instance->absolute_state);
    input_queue_put(instance, &event);
}

int16_t clamp_to_int16(int32_t value) {
    if (value > INT16_MAX) {
        return INT16_MAX;
    }
    if (value < INT16_MIN) {
        return INT16_MIN;
    }
    return static_cast<int16_t>(value);
}

// The sum never wraps, however long the queue stays full.
int32_t saturating_add(int32_t sum, int16_t delta) {
    if (delta > 0 && sum > INT32_MAX - delta) {
        return INT32_MAX;
    }
    if (delta < 0 && sum < INT32_MIN - delta) {
        return INT32_MIN;
    }
    return sum + delta;
}

// Interrupt context (the encoder's interrupt).
void input_qei_callback(int16_t delta_pos, void* context) {
    auto* instance = static_cast<Input*>(context);
    // Movement already waiting goes first: adding to it keeps the order.
    if (instance->encoder_pending == 0 && kesu_message_queue_get_space(instance->input_queue) > kButtonReserve) {
        InputCommonEvent event{};
        event.device = InputDeviceEncoder;
        event.encoder_delta = delta_pos;
        input_queue_put(instance, &event);
        return;
    }
    instance->encoder_pending = saturating_add(instance->encoder_pending, delta_pos);
    kesu_event_loop_set_custom_event(instance->event_loop, InputEventFlagEncoderPending);
}

// Service thread: queues what the interrupt held back, while there is room
// above the reserve.
void input_flush_encoder_pending(Input* instance) {
    int32_t flushed = 0;
    {
        // The interrupt cannot add to the sum between the look and the
        // subtraction, nor queue an event in between.
        KesuCriticalScope critical;
        while (instance->encoder_pending != 0 && kesu_message_queue_get_space(instance->input_queue) > kButtonReserve) {
            InputCommonEvent event{};
            event.device = InputDeviceEncoder;
            event.encoder_delta = clamp_to_int16(instance->encoder_pending);
            input_queue_put(instance, &event);
            instance->encoder_pending = instance->encoder_pending - event.encoder_delta;
            flushed += event.encoder_delta;
        }
    }
    if (flushed != 0) {
        KESU_LOG_D(kTag, "Encoder movement %ld queued late (the queue was full)", static_cast<long>(flushed));
    }
}

void input_isr_key(void* context) {
    auto* instance = static_cast<Input*>(context);
    kesu_event_loop_set_custom_event(instance->event_loop, InputEventFlagActivity);
}

void input_custom_event_callback(uint32_t events, void* context) {
    auto* instance = static_cast<Input*>(context);
    if ((events & InputEventFlagActivity) != 0 && !kesu_event_loop_timer_is_running(instance->debounce_timer)) {
        kesu_event_loop_timer_start(instance->debounce_timer, kDebouncePeriodMs);
    }
    if ((events & InputEventFlagEncoderPending) != 0) {
        input_flush_encoder_pending(instance);
    }
}

void input_debounce_timer_callback(void* context) {
    auto* instance = static_cast<Input*>(context);
    bool is_changing = false;
    for (size_t i = 0; i < input_pins_count; ++i) {
        InputKeyState* key = &instance->key_states[i];
        const bool active = !kesu_hal_gpio_read(key->pin->gpio);
        if (active && key->debounce_count < kDebounceCountMax) {
            key->debounce_count++;
            is_changing = true;
            continue;
        }
        if (!active && key->debounce_count > 0) {
            key->debounce_count--;
            is_changing = true;
            continue;
        }
        // Settled. A pin before it that still counts holds the report back
        // to a later pass.
        if (!is_changing && active != key->level) {
            key->level = active;
            input_send(instance, key->pin, active ? InputActionPress : InputActionRelease);
        }
    }
    if (!is_changing) {
        kesu_event_loop_timer_stop(instance->debounce_timer);
    }
}

void input_send_to_intercom(Input* instance, const InputCommonEvent* event) {
    while (instance->intercom_status.load() == IntercomStatusOk) {
        if (intercom_tx(instance->intercom_ch, event, sizeof *event, kIntercomTxTimeoutMs) == sizeof *event) {
            return;
        }
    }
}

void input_queue_callback(KesuEventLoopObject* /*object*/, void* context) {
    auto* instance = static_cast<Input*>(context);
    InputCommonEvent event;
    if (kesu_message_queue_get(instance->input_queue, &event, 0) != KesuStatusOk) {
        return;
    }
    if (instance->encoder_pending != 0) {
        input_flush_encoder_pending(instance);
    }
    kesu_pubsub_publish(instance->event_pubsub, &event);
    input_send_to_intercom(instance, &event);
}

// In the thread that changed the link status, with the state locked.
void input_intercom_state_callback(const void* item, void* context) {
    auto* instance = static_cast<Input*>(context);
    instance->intercom_status.store(*static_cast<const uint8_t*>(item));
}

void input_report_active_pins(Input* instance) {
    for (size_t i = 0; i < input_pins_count; ++i) {
        if (instance->key_states[i].level) {
            input_send(instance, instance->key_states[i].pin, InputActionPress);
        }
    }
}

void input_init_intercom(Input* instance) {
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    // Blocks until the link is up.
    instance->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdInput, nullptr, nullptr);
    kesu_state_subscribe(intercom_get_state(intercom), &input_intercom_state_callback, instance);
    // The host learns the switch position and the buttons held at start.
    input_report_active_pins(instance);
}

}  // namespace

InputAbsoluteState input_get_absolute_state(Input* instance) {
    kesu_check(instance != nullptr);
    InputAbsoluteState state;
    kesu_state_get(instance->absolute_state, &state);
    return state;
}

int32_t input_srv(void* /*p*/) {
    auto* instance = static_cast<Input*>(malloc(sizeof(Input)));
    instance->intercom_status.store(IntercomStatusUnknown);
    instance->event_pubsub = kesu_pubsub_alloc();
    instance->input_queue = kesu_message_queue_alloc(kInputQueueLength, sizeof(InputCommonEvent));
    instance->event_loop = kesu_event_loop_alloc();
    instance->debounce_timer = kesu_event_loop_timer_alloc(instance->event_loop, &input_debounce_timer_callback,
                                                           KesuEventLoopTimerTypePeriodic, instance);
    instance->key_states = static_cast<InputKeyState*>(malloc(sizeof(InputKeyState) * input_pins_count));
    instance->absolute_state = kesu_state_alloc(sizeof(InputAbsoluteState));
    kesu_record_create("input", instance);
    kesu_record_create("input_events", instance->event_pubsub);

    for (size_t i = 0; i < input_pins_count; ++i) {
        InputKeyState* key = &instance->key_states[i];
        key->pin = &input_pins[i];
        key->level = !kesu_hal_gpio_read(key->pin->gpio);
        if (key->level) {
            input_send(instance, key->pin, InputActionPress);
        }
        kesu_hal_gpio_add_int_callback(key->pin->gpio, key->pin->cond, &input_isr_key, instance);
    }

    input_init_intercom(instance);

    kesu_event_loop_set_custom_event_callback(instance->event_loop, &input_custom_event_callback, instance);
    kesu_event_loop_subscribe_message_queue(instance->event_loop, instance->input_queue, KesuEventLoopEventIn,
                                            &input_queue_callback, instance);
    kesu_hal_qei_init();
    kesu_hal_qei_set_delta_pos_callback(&input_qei_callback, instance);
    kesu_event_loop_run(instance->event_loop);
    kesu_crash("InputSrv event loop ended");
}
