// The network processor (NWP), host side: a second processor beside the M4
// core, reached only through its mailbox. The kit (the firmware-facing half,
// sl_wifi.h and the other sl_* headers) writes commands into the mailbox;
// the NWP works on them on the engine's timeline, answers each one once,
// and posts events of its own. Every answer and event raises the NWP's
// interrupt line (TASS_P2P) at the instant it reaches the M4.
//
// The NWP is built of subsystems (the Wi-Fi station now; its flash, crypto
// engine and BLE to come). Each registers the command kinds it serves in
// the NWP's command table and posts the events of its group; the core
// dispatches commands by kind, so a subsystem adds kinds without touching
// the core or any other subsystem. The core itself serves the system group
// (boot, shutdown): until the NWP has booted, every other command is
// answered SL_STATUS_NOT_INITIALIZED.
//
// Timing. A command reaches the NWP's firmware kCommandLatency after the
// kit wrote it; the subsystem's handler then answers after the time its
// operation takes (a status query tens of microseconds, a join hundreds of
// milliseconds), possibly much later from another timeline event. The NWP
// holds at most kCommandSlots commands at once; the kit keeps the rest.
//
// Received frames are events whose NWP buffers are limited: while
// kFrameBuffers of them wait for the kit, a further frame is dropped and
// counted, as a real radio drops what it has no room for.
//
// Simulation thread only. No host threads: everything happens in timeline
// events, so runs repeat exactly.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/nwp/nwp_protocol.h"

namespace wren::sim::nwp {

// A command the NWP is working on.
struct Command {
    CommandKind kind = 0;
    uint32_t tag = 0;
    std::vector<uint8_t> payload;
};

// An answer or an event waiting for the kit.
struct Message {
    uint16_t kind = 0;
    uint32_t tag = 0;     // answers: the command's tag
    uint32_t status = 0;  // answers: the command's status
    std::vector<uint8_t> payload;
    bool frame = false;  // events: holds one of the NWP's receive buffers
};

// Serves one command kind; runs in a timeline event. It must answer the
// command exactly once (now or later, with NwpModel::answer).
using CommandHandler = std::function<void(const Command& command)>;

// One part of the NWP's firmware.
class Subsystem {
public:
    virtual ~Subsystem() = default;
    // The name tests and the core use to find it.
    virtual std::string_view name() const = 0;
    // The NWP booted with this start configuration.
    virtual void boot(const BootRequest& configuration) {
        (void)configuration;
    }
    // The radio stops (shutdown or reset): drop associations, timers and
    // what the firmware handed over, without reporting anything.
    virtual void shutdown() {}
};

class NwpModel {
public:
    static constexpr Nanos kCommandLatency = 20 * kNanosPerMicro;
    // From the boot command to its answer: the NWP loads its firmware and
    // brings the radio up.
    static constexpr Nanos kBootTime = 150 * kNanosPerMilli;
    static constexpr size_t kCommandSlots = 8;
    static constexpr size_t kFrameBuffers = 32;

    NwpModel();
    ~NwpModel();
    NwpModel(const NwpModel&) = delete;
    NwpModel& operator=(const NwpModel&) = delete;

    // --- Kit side (firmware context on the simulation thread) ------------------------
    // Whether the NWP takes another command now.
    bool command_slot_free() const {
        return commands_in_flight_ < kCommandSlots;
    }
    // Writes a command into the mailbox; a slot must be free (a full
    // mailbox stops the simulation: the kit broke its contract).
    void command(CommandKind kind, uint32_t tag, std::span<const uint8_t> payload);
    // The oldest answer (event) that reached the M4, or null; pop removes it.
    const Message* front_answer() const {
        return answers_.empty() ? nullptr : &answers_.front();
    }
    void pop_answer();
    const Message* front_event() const {
        return events_.empty() ? nullptr : &events_.front();
    }
    void pop_event();

    // --- Subsystem side ---------------------------------------------------------------
    // Adds a kind to the command table; a kind registered twice stops the
    // simulation.
    void add_command(CommandKind kind, CommandHandler handler);
    // Answers a command: the answer reaches the M4 `after` from now.
    void answer(const Command& command, uint32_t status, std::span<const uint8_t> payload = {}, Nanos after = 0);
    void answer(uint32_t tag, CommandKind kind, uint32_t status, std::span<const uint8_t> payload = {},
                Nanos after = 0);
    // Posts an event that reaches the M4 `after` from now.
    void post_event(EventKind kind, std::span<const uint8_t> payload, Nanos after = 0);
    // Posts a received frame: false (and counted as dropped) when every
    // receive buffer is taken.
    bool post_frame(EventKind kind, std::span<const uint8_t> frame, Nanos after = 0);
    // Runs `action` `after` from now, unless the NWP is reset or shut down
    // first (a subsystem's own timers).
    Engine::EventId schedule(Nanos after, std::function<void()> action);
    bool cancel(Engine::EventId id);

    bool booted() const {
        return booted_;
    }
    const BootRequest& boot_configuration() const {
        return boot_configuration_;
    }
    // The NWP's clock in ms (for its reports).
    uint32_t clock_ms() const;

    // --- Identity -------------------------------------------------------------------------
    // The station's MAC address: a locally administered address derived from
    // the device's identity seed, so two simulated devices differ and one
    // keeps its address across restarts.
    std::array<uint8_t, 6> station_mac() const {
        return station_mac_;
    }
    void set_identity_seed(uint64_t seed);
    void set_station_mac(const std::array<uint8_t, 6>& mac) {
        station_mac_ = mac;
    }

    // --- Test side ----------------------------------------------------------------------
    Subsystem& subsystem(std::string_view name);
    // Commands of `kind` received since power-on.
    uint64_t commands_received(CommandKind kind) const;
    uint64_t frames_dropped() const {
        return frames_dropped_;
    }
    size_t answers_waiting() const {
        return answers_.size();
    }
    size_t events_waiting() const {
        return events_.size();
    }
    // Power-on state: not booted, mailbox and queues empty, subsystems shut
    // down. The identity stays.
    void reset();

private:
    void dispatch(const Command& command);
    void boot(const Command& command);
    void deliver(Message message, bool answer);
    void raise_interrupt();

    std::vector<std::unique_ptr<Subsystem>> subsystems_;
    std::map<CommandKind, CommandHandler> table_;
    std::map<CommandKind, uint64_t> received_;
    std::deque<Message> answers_;
    std::deque<Message> events_;
    size_t commands_in_flight_ = 0;
    size_t frames_held_ = 0;
    uint64_t frames_dropped_ = 0;
    // Timeline events of an older power cycle find a different generation
    // and do nothing.
    uint64_t generation_ = 0;
    bool booted_ = false;
    bool booting_ = false;
    BootRequest boot_configuration_{};
    std::array<uint8_t, 6> station_mac_{};
};

// The NWP of this process's chip.
NwpModel& nwp_model();

// The subsystems the NWP is built of, in boot order: one factory each. A new
// subsystem is one line in this table (nwp_model.cpp).
using SubsystemFactory = std::unique_ptr<Subsystem> (*)(NwpModel& model);

}  // namespace wren::sim::nwp
