/*
 * Models the network processor's core as a single per-process object that owns its subsystems, a
 * command table keyed by kind, and two queues (answers and events) that the kit drains. A command
 * the kit writes is counted and copied, then dispatched through the table kCommandLatency later.
 * Handlers reply through answer(), and subsystems post events and frames. deliver() appends each
 * of these to its queue and raises the NWP interrupt. Every delay goes through schedule(), which
 * stamps the timeline event with the current generation, so reset() silences everything scheduled
 * before it.
 */
#include "sim/nwp/nwp_model.h"

#include <cstring>
#include <utility>

#include "sim/engine/cpu.h"
#include "sim/nwp/sl_status.h"

namespace wren::sim::nwp {

// Declared here so kSubsystems can take their addresses.
std::unique_ptr<Subsystem> make_wifi_station(NwpModel& model);
std::unique_ptr<Subsystem> make_nwp_flash(NwpModel& model);
std::unique_ptr<Subsystem> make_nwp_device(NwpModel& model);
std::unique_ptr<Subsystem> make_crypto_engine(NwpModel& model);

namespace {

// The NWP's subsystems, in boot order.
constexpr SubsystemFactory kSubsystems[] = {
    &make_wifi_station,
    &make_nwp_flash,
    &make_nwp_device,
    &make_crypto_engine,
};

// Used until set_identity_seed is called again, so a device that never sets a seed always gets the
// same station MAC.
constexpr uint64_t kDefaultIdentitySeed = 0x917'0000'0000'0001ull;

// Scrambles the seed so that neighbouring seeds give unrelated bits. set_identity_seed keeps only
// the low 24 bits of the result.
uint64_t mix(uint64_t z) {
    z += 0x9E37'79B9'7F4A'7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return z ^ (z >> 31);
}

}  // namespace

// Built on first use. Its constructor registers the system commands and builds every subsystem.
NwpModel& nwp_model() {
    static NwpModel model;
    return model;
}

// The system kinds go into the table before the subsystems are built. A subsystem that registered
// boot or shutdown again would therefore stop the simulation in add_command.
NwpModel::NwpModel() {
    set_identity_seed(kDefaultIdentitySeed);
    add_command(kCommandBoot, [this](const Command& command) { boot(command); });
    // Shutdown completes within this one timeline event: every subsystem drops its state, and the
    // answer is delivered immediately with no delay. generation_ is left unchanged here.
    add_command(kCommandShutdown, [this](const Command& command) {
        for (auto& subsystem : subsystems_) {
            subsystem->shutdown();
        }
        booted_ = false;
        answer(command, SL_STATUS_OK);
    });
    // The table's order is the order in which subsystems are built, booted and shut down.
    for (SubsystemFactory factory : kSubsystems) {
        subsystems_.push_back(factory(*this));
    }
}

NwpModel::~NwpModel() = default;

// Only bits 0 to 23 of mix(seed) reach the address. Bits 16 to 23, 8 to 15 and 0 to 7 become its
// last three bytes, and the first three bytes are fixed.
void NwpModel::set_identity_seed(uint64_t seed) {
    const uint64_t bits = mix(seed);
    // Locally administered, unicast; "WR" marks the simulated devices.
    station_mac_ = {0x02,
                    0x57,
                    0x52,
                    static_cast<uint8_t>(bits >> 16),
                    static_cast<uint8_t>(bits >> 8),
                    static_cast<uint8_t>(bits)};
}

// Engine time is truncated to whole milliseconds. The uint32_t cast wraps after about 49.7 days of
// simulated time.
uint32_t NwpModel::clock_ms() const {
    return static_cast<uint32_t>(engine().now() / kNanosPerMilli);
}

// Linear search by name. An unknown name halts the engine instead of returning.
Subsystem& NwpModel::subsystem(std::string_view name) {
    for (auto& subsystem : subsystems_) {
        if (subsystem->name() == name) {
            return *subsystem;
        }
    }
    engine().halt("nwp: no subsystem named " + std::string(name));
}

// Counted in command(), so the totals include commands later answered NOT_SUPPORTED or
// NOT_INITIALIZED. reset() clears them.
uint64_t NwpModel::commands_received(CommandKind kind) const {
    const auto it = received_.find(kind);
    return it == received_.end() ? 0 : it->second;
}

// On a duplicate kind, emplace keeps the first handler and the engine is halted.
void NwpModel::add_command(CommandKind kind, CommandHandler handler) {
    if (!table_.emplace(kind, std::move(handler)).second) {
        engine().halt("nwp: command kind " + std::to_string(kind) + " registered twice");
    }
}

// Both checks halt the simulation rather than answer, because a full mailbox or an oversized
// payload is the kit's error. The slot taken here is freed only when deliver() passes the
// command's answer.
void NwpModel::command(CommandKind kind, uint32_t tag, std::span<const uint8_t> payload) {
    if (!command_slot_free()) {
        engine().halt("nwp: a command was written into a full mailbox");
    }
    if (payload.size() > kMaxPayload) {
        engine().halt("nwp: a command payload larger than the mailbox");
    }
    ++commands_in_flight_;
    ++received_[kind];
    Command entry{kind, tag, std::vector<uint8_t>(payload.begin(), payload.end())};
    // The payload is copied into the entry, so the caller's span need not outlive this call.
    schedule(kCommandLatency, [this, entry = std::move(entry)] { dispatch(entry); });
}

// An unknown kind is answered NOT_SUPPORTED even before boot. Before boot, only group 0x00 kinds
// reach their handlers; for example, any kind in group 0x01 is answered NOT_INITIALIZED.
void NwpModel::dispatch(const Command& command) {
    const auto it = table_.find(command.kind);
    if (it == table_.end()) {
        answer(command, SL_STATUS_NOT_SUPPORTED);
        return;
    }
    if (!booted_ && group_of(command.kind) != kGroupSystem) {
        answer(command, SL_STATUS_NOT_INITIALIZED);
        return;
    }
    it->second(command);
}

// A second boot while one is pending or done gets INVALID_STATE, and any payload other than
// exactly 56 bytes gets INVALID_PARAMETER. Subsystems boot only after kBootTime, in table order,
// before the answer goes out. A reset during that wait changes generation_, so the boot never
// completes.
void NwpModel::boot(const Command& command) {
    if (booted_ || booting_) {
        answer(command, SL_STATUS_INVALID_STATE);
        return;
    }
    if (command.payload.size() != sizeof(BootRequest)) {
        answer(command, SL_STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&boot_configuration_, command.payload.data(), sizeof boot_configuration_);
    booting_ = true;
    const uint32_t tag = command.tag;
    schedule(kBootTime, [this, tag] {
        booting_ = false;
        booted_ = true;
        for (auto& subsystem : subsystems_) {
            subsystem->boot(boot_configuration_);
        }
        answer(tag, kCommandBoot, SL_STATUS_OK);
    });
}

void NwpModel::answer(const Command& command, uint32_t status, std::span<const uint8_t> payload, Nanos after) {
    answer(command.tag, command.kind, status, payload, after);
}

// With after == 0 the answer is queued and the interrupt raised inside the caller's event.
// Otherwise the answer goes through schedule(), so a reset before it is due discards it.
void NwpModel::answer(uint32_t tag, CommandKind kind, uint32_t status, std::span<const uint8_t> payload, Nanos after) {
    Message message{kind, tag, status, std::vector<uint8_t>(payload.begin(), payload.end()), false};
    if (after == 0) {
        deliver(std::move(message), /*answer=*/true);
        return;
    }
    schedule(after, [this, message = std::move(message)]() mutable { deliver(std::move(message), true); });
}

void NwpModel::post_event(EventKind kind, std::span<const uint8_t> payload, Nanos after) {
    Message message{kind, 0, 0, std::vector<uint8_t>(payload.begin(), payload.end()), false};
    if (after == 0) {
        deliver(std::move(message), /*answer=*/false);
        return;
    }
    schedule(after, [this, message = std::move(message)]() mutable { deliver(std::move(message), false); });
}

// The buffer is claimed when the frame is posted, not when it reaches the queue, so delayed frames
// count too. Example: with 32 held, the next frame returns false and frames_dropped_ rises by one.
// pop_event frees buffers only for frame messages.
bool NwpModel::post_frame(EventKind kind, std::span<const uint8_t> frame, Nanos after) {
    if (frames_held_ >= kFrameBuffers) {
        ++frames_dropped_;
        return false;
    }
    ++frames_held_;
    Message message{kind, 0, 0, std::vector<uint8_t>(frame.begin(), frame.end()), true};
    if (after == 0) {
        deliver(std::move(message), /*answer=*/false);
    } else {
        schedule(after, [this, message = std::move(message)]() mutable { deliver(std::move(message), false); });
    }
    return true;
}

// Each message raises the interrupt once, so the kit may see several raises before it drains the
// queues.
void NwpModel::deliver(Message message, bool answer) {
    if (answer) {
        // The NWP's slot frees as it answers; the kit sees the answer now.
        --commands_in_flight_;
        answers_.push_back(std::move(message));
    } else {
        events_.push_back(std::move(message));
    }
    raise_interrupt();
}

// Popping an empty queue does nothing.
void NwpModel::pop_answer() {
    if (!answers_.empty()) {
        answers_.pop_front();
    }
}

void NwpModel::pop_event() {
    if (events_.empty()) {
        return;
    }
    if (events_.front().frame) {
        --frames_held_;
    }
    events_.pop_front();
}

// The generation is captured when the event is scheduled. Events scheduled before a reset
// therefore compare against a newer generation_ and skip their action. The returned id lets
// cancel() remove the event outright.
Engine::EventId NwpModel::schedule(Nanos after, std::function<void()> action) {
    return engine().schedule_in(after, [this, generation = generation_, action = std::move(action)] {
        if (generation == generation_) {
            action();
        }
    });
}

bool NwpModel::cancel(Engine::EventId id) {
    return engine().cancel(id);
}

// IRQ lines are numbered after the core's exception vectors.
void NwpModel::raise_interrupt() {
    engine().cpu().raise(exception::kFirstIrq + kNwpIrq);
}

// Subsystems shut down first. Anything they deliver immediately is cleared along with the queues,
// and anything they schedule carries the old generation and never runs. station_mac_ is left
// unchanged.
void NwpModel::reset() {
    for (auto& subsystem : subsystems_) {
        subsystem->shutdown();
    }
    ++generation_;
    answers_.clear();
    events_.clear();
    received_.clear();
    commands_in_flight_ = 0;
    frames_held_ = 0;
    frames_dropped_ = 0;
    booted_ = false;
    booting_ = false;
    boot_configuration_ = {};
}

}  // namespace wren::sim::nwp
