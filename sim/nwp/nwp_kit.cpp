// The kit's driver core.
//
// A call (kit_command) builds its request on the caller's stack, links it
// at the end of the pending list and wakes the command engine, then waits
// on the request's own semaphore. The engine moves pending requests into
// the NWP's mailbox while the NWP has a free slot, remembering each by its
// tag, and completes a request when the answer with its tag arrives.
//
// Why this is safe without more locking: the engine runs above every
// caller, so a caller never runs while the engine is between taking a
// request off a list and completing it. The lists are still touched only in
// critical sections, because a caller whose wait timed out unlinks its
// request itself; after that the engine can no longer find it (a late
// answer finds an empty slot and is dropped), and a request completed in
// the instant before the caller looked is taken as completed.
//
// The NWP's interrupt wakes the engine when answers wait and the event
// thread when events wait; each thread then drains its queue completely
// before it sleeps again, so one interrupt for several items loses none.
#include "sim/nwp/nwp_kit.h"

#include <array>
#include <cstring>

#include "lib/rtos/rtos.h"
#include "sim/nwp/nwp_model.h"
#include "sim/soc/core.h"

namespace wren::sim::nwp {

namespace {

constexpr uint32_t kCommandStackWords = 256;
constexpr uint32_t kEventStackWords = 1024;
// Above the other level-10 drivers' interrupts is not needed: the handler
// only wakes the two threads. It must be allowed to call the kernel.
constexpr uint8_t kIrqPriority = 10 << 2;
constexpr uint32_t kNotifyIndex = 0;

struct Request {
    CommandKind kind = 0;
    std::span<const uint8_t> payload;
    std::span<uint8_t> response;
    size_t response_size = 0;
    sl_status_t status = SL_STATUS_FAIL;
    uint32_t tag = 0;
    bool done = false;
    Request* next = nullptr;
    rtos::Queue completed;
};

struct Slot {
    bool used = false;
    uint32_t tag = 0;
    Request* request = nullptr;  // null: its caller gave up
};

struct Kit {
    bool started = false;
    rtos::Task command_task;
    rtos::Task event_task;
    std::array<uint32_t, kCommandStackWords> command_stack{};
    std::array<uint32_t, kEventStackWords> event_stack{};
    Request* pending_head = nullptr;
    Request* pending_tail = nullptr;
    size_t pending_count = 0;
    std::array<Slot, NwpModel::kCommandSlots> slots{};
    uint32_t next_tag = 1;
    uint64_t late_answers = 0;
    std::array<KitEventRoute, kGroupCount> routes{};
    alignas(8) std::array<uint8_t, kKitBufferHeadroom + kMaxPayload + kKitBufferTailroom> buffer{};
};

Kit g_kit;

class Critical {
public:
    Critical() {
        rtos::enter_critical();
    }
    ~Critical() {
        rtos::exit_critical();
    }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;
};

void unlink_pending(Request* request) {
    Request* previous = nullptr;
    for (Request* r = g_kit.pending_head; r != nullptr; previous = r, r = r->next) {
        if (r != request) {
            continue;
        }
        (previous == nullptr ? g_kit.pending_head : previous->next) = r->next;
        if (g_kit.pending_tail == r) {
            g_kit.pending_tail = previous;
        }
        --g_kit.pending_count;
        return;
    }
}

void complete(Request* request, const Message& answer) {
    request->response_size = answer.payload.size();
    request->status = answer.status;
    const size_t copied = std::min(answer.payload.size(), request->response.size());
    if (copied > 0) {
        std::memcpy(request->response.data(), answer.payload.data(), copied);
    }
    if (answer.status == SL_STATUS_OK && answer.payload.size() > request->response.size()) {
        request->status = SL_STATUS_WOULD_OVERFLOW;
    }
    {
        Critical critical;
        request->done = true;
    }
    rtos::semaphore_give(&request->completed);
}

void serve_answers(NwpModel& model) {
    while (const Message* answer = model.front_answer()) {
        Request* request = nullptr;
        bool known = false;
        {
            Critical critical;
            for (Slot& slot : g_kit.slots) {
                if (slot.used && slot.tag == answer->tag) {
                    request = slot.request;
                    slot = Slot{};
                    known = true;
                    break;
                }
            }
        }
        if (request != nullptr) {
            complete(request, *answer);
        } else if (known) {
            ++g_kit.late_answers;
        }
        model.pop_answer();
    }
}

void serve_pending(NwpModel& model) {
    while (model.command_slot_free()) {
        Request* request = nullptr;
        {
            Critical critical;
            request = g_kit.pending_head;
            if (request == nullptr) {
                return;
            }
            g_kit.pending_head = request->next;
            if (g_kit.pending_head == nullptr) {
                g_kit.pending_tail = nullptr;
            }
            --g_kit.pending_count;
            request->next = nullptr;
            request->tag = g_kit.next_tag++;
            for (Slot& slot : g_kit.slots) {
                if (!slot.used) {
                    slot = Slot{true, request->tag, request};
                    break;
                }
            }
        }
        model.command(request->kind, request->tag, request->payload);
    }
}

void command_engine(void* /*argument*/) {
    NwpModel& model = nwp_model();
    for (;;) {
        serve_answers(model);
        serve_pending(model);
        rtos::task_notify_wait(kNotifyIndex, 0, UINT32_MAX, nullptr, rtos::kWaitForever);
    }
}

void event_thread(void* /*argument*/) {
    NwpModel& model = nwp_model();
    uint8_t* const payload = g_kit.buffer.data() + kKitBufferHeadroom;
    for (;;) {
        while (const Message* event = model.front_event()) {
            const EventKind kind = event->kind;
            const size_t size = std::min(event->payload.size(), kMaxPayload);
            std::memset(g_kit.buffer.data(), 0, kKitBufferHeadroom);
            std::memcpy(payload, event->payload.data(), size);
            std::memset(payload + size, 0, kKitBufferTailroom);
            model.pop_event();
            KitEventRoute route = nullptr;
            {
                Critical critical;
                route = g_kit.routes[group_of(kind) % kGroupCount];
            }
            if (route != nullptr) {
                route(kind, g_kit.buffer.data(), size);
            }
        }
        rtos::task_notify_wait(kNotifyIndex, 0, UINT32_MAX, nullptr, rtos::kWaitForever);
    }
}

void nwp_interrupt() {
    NwpModel& model = nwp_model();
    bool woken = false;
    if (model.front_answer() != nullptr) {
        rtos::task_notify_from_isr(&g_kit.command_task, kNotifyIndex, 1, rtos::NotifyAction::SetBits, nullptr, &woken);
    }
    if (model.front_event() != nullptr) {
        rtos::task_notify_from_isr(&g_kit.event_task, kNotifyIndex, 1, rtos::NotifyAction::SetBits, nullptr, &woken);
    }
    rtos::port_yield_from_isr(woken);
}

}  // namespace

void kit_start() {
    if (g_kit.started) {
        return;
    }
    g_kit.started = true;
    rtos::task_create_static(&command_engine, "NwpCommand", kCommandStackWords, nullptr, kKitCommandPriority,
                             g_kit.command_stack.data(), &g_kit.command_task);
    rtos::task_create_static(&event_thread, "NwpEvent", kEventStackWords, nullptr, kKitEventPriority,
                             g_kit.event_stack.data(), &g_kit.event_task);
    constexpr uint32_t kFirstIrqException = 16;
    core_vector_set(kFirstIrqException + kNwpIrq, &nwp_interrupt, "TASS_P2P");
    core_nvic_set_priority(kNwpIrq, kIrqPriority);
    core_nvic_enable(kNwpIrq);
}

bool kit_started() {
    return g_kit.started;
}

sl_status_t kit_command(CommandKind kind, std::span<const uint8_t> request, std::span<uint8_t> response,
                        size_t* response_size, uint32_t timeout_ms) {
    RTOS_ASSERT(!rtos::in_isr() && "NWP kit calls are for threads");
    if (!g_kit.started) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (request.size() > kMaxPayload) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Request r;
    r.kind = kind;
    r.payload = request;
    r.response = response;
    rtos::semaphore_create_binary_static(&r.completed);
    {
        Critical critical;
        if (g_kit.pending_tail == nullptr) {
            g_kit.pending_head = &r;
        } else {
            g_kit.pending_tail->next = &r;
        }
        g_kit.pending_tail = &r;
        ++g_kit.pending_count;
    }
    rtos::task_notify(&g_kit.command_task, kNotifyIndex, 1, rtos::NotifyAction::SetBits);

    const rtos::Tick wait = timeout_ms == kKitWaitForever ? rtos::kWaitForever : timeout_ms;
    if (!rtos::semaphore_take(&r.completed, wait)) {
        bool gave_up = false;
        {
            Critical critical;
            if (!r.done) {
                gave_up = true;
                unlink_pending(&r);
                for (Slot& slot : g_kit.slots) {
                    if (slot.used && slot.request == &r) {
                        slot.request = nullptr;
                    }
                }
            }
        }
        if (gave_up) {
            return SL_STATUS_TIMEOUT;
        }
        // Completed in the instant between the time-out and the look.
        rtos::semaphore_take(&r.completed, 0);
    }
    if (response_size != nullptr) {
        *response_size = r.response_size;
    }
    return r.status;
}

void kit_set_event_route(uint8_t group, KitEventRoute route) {
    if (group < kGroupCount) {
        Critical critical;
        g_kit.routes[group] = route;
    }
}

size_t kit_commands_queued() {
    return g_kit.pending_count;
}

uint64_t kit_late_answers() {
    return g_kit.late_answers;
}

}  // namespace wren::sim::nwp
