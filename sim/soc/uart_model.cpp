/*
 * Models the three UARTs behind the register API. Register reads and writes go through `read` and
 * `write`, which check the bus clock gates, decode the register against the divisor latch bit and
 * change the port's state. Transmit FIFO bytes move one at a time into a shift register and reach
 * the attached endpoint one byte time later through an engine event. Bytes from the outside end
 * queue on `wire_` and are shifted into the receive FIFO the same way. Almost every state change
 * ends in `settle`, which recomputes RTS, restarts both shifters, tells the µDMA and raises the
 * interrupt while a cause is pending.
 */
#include <array>
#include <cstdio>
#include <string>

#include "sim/engine/engine.h"
#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "sim/soc/log_uart.h"
#include "sim/soc/pads.h"
#include "sim/soc/uart_model_impl.h"
#include "sim/soc/udma_model.h"

namespace wren::sim::soc {

namespace {

// Each port's name, bus base address, interrupt and µDMA numbers, and whether it has RTS/CTS pins.
// `uart_port_at` matches addresses against these bases.
constexpr std::array<UartPortInfo, SocUartCount> kPorts = {{
    {"USART0", 0x4400'0000u, 38, 24, 25, /*flow_pins=*/true},
    {"UART1", 0x4400'1000u, 39, 26, 27, /*flow_pins=*/false},
    {"ULP UART", 0x2404'1000u, 12, -1, -1, /*flow_pins=*/false},
}};

// The block spans this much of the bus.
constexpr uint32_t kBlockSize = 0x100;

// USART0's CTS input is HP pad 56.
constexpr unsigned kUsart0CtsPad = 56;

// This is the serial clock whenever `clock_source_` is 0, whatever the core clock.
constexpr uint64_t kReferenceHz = 40'000'000;
// One start bit, eight data bits and one stop bit.
constexpr uint32_t kBitsPerByte = 10;
// Cycles that pass on a status read (the peripheral bus crossing).
constexpr uint64_t kStatusReadCycles = 8;
// Cycles the serial clock multiplexer takes to switch.
constexpr uint64_t kClockSwitchCycles = 20;
// The receiver reports a character time-out after this many byte times
// without a byte coming in or being read.
constexpr uint64_t kCharacterTimeoutBytes = 4;

// These are the only LSR bits that raise the line status interrupt. Data ready and the FIFO error
// bit do not raise it.
constexpr uint32_t kLineStatusErrors = kSocUartLsrOverrun | kSocUartLsrParity | kSocUartLsrFraming | kSocUartLsrBreak;

// Gate bits (clock manager banks) of each UART.
struct Gate {
    // The clock model register whose bits are tested.
    SocClockRegister bank;
    // Zero marks an unused entry, which `gate_on` treats as on.
    uint32_t bit;
    const char* name;
};
// Bits of M4 gate set 1. USART0 is gated by the USART1 bits and UART1 by the USART2 bits.
constexpr uint32_t kGate1Usart1Pclk = 1u << 0;
constexpr uint32_t kGate1Usart1Sclk = 1u << 1;
constexpr uint32_t kGate1Usart2Pclk = 1u << 2;
constexpr uint32_t kGate1Usart2Sclk = 1u << 3;
constexpr uint32_t kGate1UlpssClk = 1u << 28;
// Bits of the ULP domain's gate register.
constexpr uint32_t kUlpGateSclkUart = 1u << 19;
constexpr uint32_t kUlpGatePclkUart = 1u << 20;

// `bus` gates register access. The serial engine needs both `bus` gates and `serial` on.
struct PortGates {
    std::array<Gate, 2> bus;  // both needed for register accesses ({} entries unused)
    Gate serial;
};
// Indexed by SocUartId. Only the ULP UART has a second bus gate; the other two pad it with bit 0.
const std::array<PortGates, SocUartCount> kGates = {{
    {{{{SocClockRegisterM4GateSet1, kGate1Usart1Pclk, "USART1_PCLK"}, {SocClockRegisterM4GateSet1, 0, nullptr}}},
     {SocClockRegisterM4GateSet1, kGate1Usart1Sclk, "USART1_SCLK"}},
    {{{{SocClockRegisterM4GateSet1, kGate1Usart2Pclk, "USART2_PCLK"}, {SocClockRegisterM4GateSet1, 0, nullptr}}},
     {SocClockRegisterM4GateSet1, kGate1Usart2Sclk, "USART2_SCLK"}},
    {{{{SocClockRegisterM4GateSet1, kGate1UlpssClk, "ULPSS_CLK"},
       {SocClockRegisterUlpGate, kUlpGatePclkUart, "ULP PCLK_UART"}}},
     {SocClockRegisterUlpGate, kUlpGateSclkUart, "ULP SCLK_UART"}},
}};

// A zero bit counts as on, so the padding entries never block an access.
bool gate_on(const Gate& gate) {
    return gate.bit == 0 || (clock_model().gates(gate.bank) & gate.bit) != 0;
}

// Eight hex digits, "0x" and the terminator take 11 of the 16 bytes.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Maps a forced wire error to its LSR bit, for example Break to kSocUartLsrBreak. No error gives
// 0.
uint32_t line_error_bits(const std::optional<UartLineError>& error) {
    if (!error) {
        return 0;
    }
    switch (*error) {
        case UartLineError::Framing:
            return kSocUartLsrFraming;
        case UartLineError::Parity:
            return kSocUartLsrParity;
        case UartLineError::Break:
            return kSocUartLsrBreak;
    }
    // Reached only for a value outside the listed enumerators.
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

UartPort& uart_port(SocUartId id) {
    // Built on the first call and kept for the whole process, across chips. `reset` clears the
    // state between runs.
    static std::array<UartPort, SocUartCount> ports = {UartPort(SocUartUsart0), UartPort(SocUartUart1),
                                                       UartPort(SocUartUlp)};
    // An id of SocUartCount or higher halts the chip.
    if (id >= SocUartCount) {
        engine().halt("uart: no UART with id " + std::to_string(id));
    }
    return ports[id];
}

UartModel& uart_model(SocUartId id) {
    // The same port object, seen through its UartModel interface.
    return uart_port(id);
}

// Matches when the address lies in a block's 0x100 bytes. Testing `>=` first keeps the subtraction
// from wrapping. For example, 0x4400'1084 is UART1's RFL. Any other address gives nullptr.
UartPort* uart_port_at(uint32_t address) {
    for (unsigned id = 0; id < SocUartCount; ++id) {
        if (address >= kPorts[id].bus_base && address - kPorts[id].bus_base < kBlockSize) {
            return &uart_port(static_cast<SocUartId>(id));
        }
    }
    return nullptr;
}

// Ports with flow pins start with RTS high, which is what `compute_rts_high` gives for MCR 0.
UartPort::UartPort(SocUartId id) : id_(id), info_(kPorts[id]), rts_high_(kPorts[id].flow_pins) {
    // The log's sink listens on the low-power UART unless someone else
    // attaches there.
    if (id == SocUartUlp) {
        // `attach` can replace this endpoint later.
        endpoint_ = &log_uart_endpoint();
    }
}

// ---------------------------------------------------------------------------
// Timeline
// ---------------------------------------------------------------------------

Engine::EventId UartPort::schedule_in(Nanos delay, Engine::Action action) {
    // Remembers the engine that owns the events, so `cancel` can tell whether they still exist.
    events_engine_ = &engine();
    return engine().schedule_in(delay, std::move(action));
}

// Always zeroes the id, so 0 means "no event" again even when the owning engine is gone.
void UartPort::cancel(Engine::EventId& id) {
    // An event of an earlier chip of this process is gone with its engine.
    if (id != 0 && engine_exists() && events_engine_ == &engine()) {
        engine().cancel(id);
    }
    id = 0;
}

void UartPort::cancel_all_events() {
    cancel(tx_event_);
    cancel(rx_event_);
    cancel(timeout_event_);
}

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

bool UartPort::bus_clock_on() const {
    // Only the register-access gates. The serial gate is not needed here.
    const PortGates& gates = kGates[id_];
    return gate_on(gates.bus[0]) && gate_on(gates.bus[1]);
}

bool UartPort::serial_clock_on() const {
    // Asked several times for every byte: the gate banks are read once.
    const PortGates& gates = kGates[id_];
    // Same test as `gate_on`, but sharing one `clock_model()` lookup across the three gates.
    ClockModel& clocks = clock_model();
    auto on = [&clocks](const Gate& gate) { return gate.bit == 0 || (clocks.gates(gate.bank) & gate.bit) != 0; };
    return on(gates.bus[0]) && on(gates.bus[1]) && on(gates.serial);
}

// Halts on the first bus gate found off and names that gate in the message.
void UartPort::check_bus_clock(const char* access, SocUartRegister reg) const {
    for (const Gate& gate : kGates[id_].bus) {
        if (!gate_on(gate)) {
            engine().halt(std::string("uart: ") + access + " of " + info_.name + " register " +
                          hex(static_cast<uint32_t>(reg)) + " with its clock gate " + gate.name + " off");
        }
    }
}

// Waits, in nanoseconds, until the time of the cycle eight cycles ahead. Events due before then
// fire during the wait.
void UartPort::let_status_read_cycles_pass() {
    Engine& chip = engine();
    chip.busy_wait_ns(chip.time_of_cycle(chip.cycles() + kStatusReadCycles) - chip.now());
}

// `core_clock_hz_` is refreshed whenever an engine exists. For example, source 1 with an 80 MHz
// core and divider 2 gives 40 MHz; divider 0 or 1 gives 80 MHz.
uint64_t UartPort::serial_clock_hz() const {
    // The test side asks for the rate after the chip's engine is gone: the
    // core clock is then the one it last ran at.
    if (engine_exists()) {
        core_clock_hz_ = engine().core_clock_hz();
    }
    const uint64_t source_hz = clock_source_ == 0 ? kReferenceHz : core_clock_hz_;
    return clock_divider_ > 1 ? source_hz / clock_divider_ : source_hz;
}

// DLH:DLL:DLF in 1/64 units. For 115200 baud from 40 MHz: 160e6/115200 ≈ 1389 = 21×64 + 45, so
// DLL=21 and DLF=45.
uint32_t UartPort::divisor_64() const {
    return (dlh_ << 14) | (dll_ << 6) | dlf_;
}

// Truncating division: 160,000,000/1389 gives 115190. An unset divisor gives 0.
uint32_t UartPort::baud_rate() const {
    const uint32_t divisor = divisor_64();
    if (divisor == 0) {
        return 0;
    }
    return static_cast<uint32_t>(serial_clock_hz() * 4 / divisor);
}

// A zero divisor gives 0, and both shifters treat that as "do not start".
uint64_t UartPort::byte_time_ns() const {
    const uint64_t divisor = divisor_64();
    if (divisor == 0) {
        return 0;
    }
    // 10 bits of 16 x divisor/64 serial clocks each, rounded to the nearest
    // nanosecond. Asked several times for every byte: the last answer is
    // kept for as long as the divisor and the serial clock stay.
    const uint64_t clocks4 = 4 * serial_clock_hz();
    // Example: 10 × 1389 × 1e9 / 160e6 = 86812.5, and adding half the denominator rounds it to
    // 86813 ns.
    if (divisor != byte_time_divisor_ || clocks4 != byte_time_clocks4_) {
        byte_time_divisor_ = divisor;
        byte_time_clocks4_ = clocks4;
        byte_time_ = (kBitsPerByte * divisor * kNanosPerSecond + clocks4 / 2) / clocks4;
    }
    return byte_time_;
}

// Source 0 is valid on every UART. Otherwise the ULP UART accepts only 6 and the others only 1.
void UartPort::clock_select(uint32_t source) {
    const bool known = source == 0 || (id_ == SocUartUlp ? source == kSocUlpUartClockSourceSocClock
                                                         : source == kSocUsartClockSourceSocPll);
    if (!known) {
        engine().halt(std::string("uart: ") + info_.name + " has no serial clock source " + std::to_string(source));
    }
    // The rate changes at once. Only the done status waits for `clock_switch_done_at_`.
    clock_source_ = source;
    Engine& chip = engine();
    // Twenty cycles from now, converted to a time.
    clock_switch_done_at_ = chip.time_of_cycle(chip.cycles() + kClockSwitchCycles);
    divisor_changed();
}

// Each poll first lets 8 cycles pass. With nothing else taking time, the third poll after a select
// (24 ≥ 20 cycles) returns true.
bool UartPort::clock_switch_done() {
    let_status_read_cycles_pass();
    return engine().now() >= clock_switch_done_at_;
}

void UartPort::clock_set_divider(uint32_t divider) {
    // Ten bits are kept, so 0x401 becomes 1, which means undivided.
    clock_divider_ = divider & 0x3FF;
    divisor_changed();
}

// ---------------------------------------------------------------------------
// Registers
// ---------------------------------------------------------------------------

size_t UartPort::receive_room() const {
    // No room while the serial engine is stopped. In non-FIFO mode the room is at most 1.
    if (!serial_clock_on()) {
        return 0;
    }
    return depth() > rx_fifo_.size() ? depth() - rx_fifo_.size() : 0;
}

size_t UartPort::depth() const {
    // Single-character mode behaves as a FIFO of one.
    return fifo_enabled_ ? kUartFifoDepth : 1;
}

size_t UartPort::rx_trigger_level() const {
    if (!fifo_enabled_) {
        return 1;
    }
    // With 16 entries the levels are 1, 4, 8 and 14.
    constexpr size_t kLevels[4] = {1, kUartFifoDepth / 4, kUartFifoDepth / 2, kUartFifoDepth - 2};
    return kLevels[rx_trigger_ & 3];
}

// Priority order: line status, received data, character time-out, THR empty. Example: ERBFI set,
// trigger 8, 5 bytes held and no time-out: the result is THR empty if that is enabled and pending,
// otherwise none.
uint32_t UartPort::interrupt_id() const {
    if ((ier_ & kSocUartIerElsi) != 0 && (line_status_errors_ & kLineStatusErrors) != 0) {
        return kSocUartIirLineStatus;
    }
    if ((ier_ & kSocUartIerErbfi) != 0) {
        if (rx_fifo_.size() >= rx_trigger_level()) {
            return kSocUartIirDataAvailable;
        }
        if (character_timeout_) {
            return kSocUartIirCharacterTimeout;
        }
    }
    if ((ier_ & kSocUartIerEtbei) != 0 && thr_empty_pending_) {
        return kSocUartIirThrEmpty;
    }
    return kSocUartIirNone;
}

uint32_t UartPort::read(SocUartRegister reg) {
    // The clock check comes first, so an access with the gate off halts before any state changes.
    check_bus_clock("read", reg);
    // The engines may have been waiting for a clock gate that is on again.
    start_transmitter();
    start_receiver();
    // The latch bit redirects offsets 0x00 and 0x04 to DLL and DLH.
    const bool dlab = (lcr_ & kSocUartLcrDlab) != 0;
    switch (reg) {
        case SocUartRegisterData:
            return dlab ? dll_ : receive_buffer_read();
        case SocUartRegisterIer:
            return dlab ? dlh_ : ier_;
        case SocUartRegisterIirFcr: {
            let_status_read_cycles_pass();
            const uint32_t id = interrupt_id();
            // If a higher-priority cause is reported instead, the THR-empty cause stays pending.
            if (id == kSocUartIirThrEmpty) {
                // Reading the identification that reports it clears it.
                thr_empty_pending_ = false;
            }
            return id | (fifo_enabled_ ? kSocUartIirFifosEnabled : 0);
        }
        case SocUartRegisterLcr:
            return lcr_;
        case SocUartRegisterMcr:
            return mcr_;
        case SocUartRegisterLsr: {
            let_status_read_cycles_pass();
            // The error bits are returned once. Clearing them lets the next head byte's bits show
            // on a later read.
            uint32_t value = line_status_errors_;
            if (!rx_fifo_.empty()) {
                value |= kSocUartLsrDataReady;
            }
            if (tx_fifo_.empty()) {
                value |= kSocUartLsrThrEmpty;
                if (!tx_shifting_) {
                    value |= kSocUartLsrTransmitterEmpty;
                }
            }
            // FIFO error is set if any held byte, not just the head, carries an error.
            for (const RxEntry& entry : rx_fifo_) {
                if (entry.errors != 0) {
                    value |= kSocUartLsrRxFifoError;
                    break;
                }
            }
            line_status_errors_ = 0;
            // Clearing the errors can drop the line status cause.
            settle();
            return value;
        }
        case SocUartRegisterMsr: {
            let_status_read_cycles_pass();
            uint32_t value = msr_delta_;
            // Ports without pins never report CTS.
            if (info_.flow_pins && !cts_high_) {
                value |= kSocUartMsrCts;
            }
            msr_delta_ = 0;
            return value;
        }
        case SocUartRegisterScr:
            return scr_;
        case SocUartRegisterUsr: {
            let_status_read_cycles_pass();
            uint32_t value = 0;
            // Busy counts queued transmit bytes and either shift register.
            if (tx_shifting_ || rx_shifting_ || !tx_fifo_.empty()) {
                value |= kSocUartUsrBusy;
            }
            if (tx_fifo_.size() < depth()) {
                value |= kSocUartUsrTxFifoNotFull;
            }
            if (tx_fifo_.empty()) {
                value |= kSocUartUsrTxFifoEmpty;
            }
            if (!rx_fifo_.empty()) {
                value |= kSocUartUsrRxFifoNotEmpty;
            }
            if (rx_fifo_.size() >= depth()) {
                value |= kSocUartUsrRxFifoFull;
            }
            return value;
        }
        case SocUartRegisterTfl:
            let_status_read_cycles_pass();
            return static_cast<uint32_t>(tx_fifo_.size());
        case SocUartRegisterRfl:
            let_status_read_cycles_pass();
            return static_cast<uint32_t>(rx_fifo_.size());
        case SocUartRegisterSrr:
            return 0;
        case SocUartRegisterSfe:
            return fifo_enabled_ ? kSocUartSfeFifoEnable : 0;
        case SocUartRegisterDlf:
            return dlf_;
    }
    // Reached for any offset not handled above.
    engine().halt(std::string("uart: ") + info_.name + " has no register at offset " + hex(static_cast<uint32_t>(reg)));
}

void UartPort::write(SocUartRegister reg, uint32_t value) {
    check_bus_clock("write", reg);
    start_transmitter();
    start_receiver();
    const bool dlab = (lcr_ & kSocUartLcrDlab) != 0;
    switch (reg) {
        case SocUartRegisterData:
            if (dlab) {
                dll_ = value & 0xFF;
                divisor_changed();
            } else {
                transmit_holding_write(static_cast<uint8_t>(value));
            }
            return;
        case SocUartRegisterIer:
            if (dlab) {
                dlh_ = value & 0xFF;
                divisor_changed();
                return;
            }
            // Only switching ETBEI from off to on with an empty transmit FIFO raises the THR-empty
            // cause at once.
            if ((ier_ & kSocUartIerEtbei) == 0 && (value & kSocUartIerEtbei) != 0 && tx_fifo_.empty()) {
                thr_empty_pending_ = true;
            }
            ier_ = value & (kSocUartIerErbfi | kSocUartIerEtbei | kSocUartIerElsi | kSocUartIerEdssi);
            settle();
            return;
        case SocUartRegisterIirFcr:
            write_fifo_control(value);
            return;
        case SocUartRegisterLcr:
            // Clearing the latch bit here is what publishes a new divisor to the endpoint.
            lcr_ = value & 0xFF;
            divisor_changed();
            return;
        case SocUartRegisterMcr:
            // A new RTS or AFCE setting takes effect on the RTS pin in `settle`.
            mcr_ = value & 0x3F;
            settle();
            return;
        case SocUartRegisterScr:
            scr_ = value & 0xFF;
            return;
        case SocUartRegisterSrr:
            // A full reset ignores the FIFO reset bits in the same write.
            if ((value & kSocUartSrrUartReset) != 0) {
                registers_to_power_on();
                return;
            }
            if ((value & kSocUartSrrRxFifoReset) != 0) {
                reset_rx_fifo();
            }
            if ((value & kSocUartSrrTxFifoReset) != 0) {
                reset_tx_fifo();
            }
            settle();
            return;
        case SocUartRegisterSfe:
            set_fifo_enabled((value & kSocUartSfeFifoEnable) != 0);
            settle();
            return;
        case SocUartRegisterDlf:
            // Six fractional bits, matching the low field of `divisor_64`.
            dlf_ = value & 0x3F;
            divisor_changed();
            return;
        // Writes to the read-only registers are ignored.
        case SocUartRegisterLsr:
        case SocUartRegisterMsr:
        case SocUartRegisterUsr:
        case SocUartRegisterTfl:
        case SocUartRegisterRfl:
            return;  // read-only
    }
    engine().halt(std::string("uart: ") + info_.name + " has no register at offset " + hex(static_cast<uint32_t>(reg)));
}

// Every FCR write also rewrites the trigger level. A change of the enable bit empties both FIFOs
// before the reset bits are applied.
void UartPort::write_fifo_control(uint32_t value) {
    set_fifo_enabled((value & kSocUartFcrFifoEnable) != 0);
    if ((value & kSocUartFcrRxReset) != 0) {
        reset_rx_fifo();
    }
    if ((value & kSocUartFcrTxReset) != 0) {
        reset_tx_fifo();
    }
    rx_trigger_ = (value >> kSocUartFcrRxTriggerShift) & 3;
    settle();
}

void UartPort::set_fifo_enabled(bool enabled) {
    if (enabled != fifo_enabled_) {
        // Switching between FIFO and single-character mode empties both.
        fifo_enabled_ = enabled;
        reset_rx_fifo();
        reset_tx_fifo();
    }
}

// Emptying the FIFO also drops any pending or reported character time-out.
void UartPort::reset_rx_fifo() {
    rx_fifo_.clear();
    character_timeout_ = false;
    timeout_due_ = 0;
    cancel(timeout_event_);
}

// The byte already in the shift register is kept. THR empty is raised only if bytes were actually
// thrown away.
void UartPort::reset_tx_fifo() {
    const bool was_empty = tx_fifo_.empty();
    tx_fifo_.clear();
    if (!was_empty) {
        thr_empty_pending_ = true;
    }
}

// Leaves the serial clock selection, the wire, both shift registers and the endpoint untouched.
void UartPort::registers_to_power_on() {
    ier_ = 0;
    lcr_ = 0;
    mcr_ = 0;
    scr_ = 0;
    dll_ = dlh_ = dlf_ = 0;
    fifo_enabled_ = false;
    rx_trigger_ = 0;
    reset_rx_fifo();
    reset_tx_fifo();
    line_status_errors_ = 0;
    thr_empty_pending_ = false;
    msr_delta_ = 0;
    // With LCR now 0, an endpoint that saw a nonzero rate is told 0.
    divisor_changed();
}

// Example: DLL then DLH written with the latch open send no notification. The LCR write that
// closes the latch sends one.
void UartPort::divisor_changed() {
    // The rate the outside end sees changes once the latch is closed again:
    // the divisor bytes are written one by one with the latch open.
    if ((lcr_ & kSocUartLcrDlab) == 0) {
        const uint32_t baud = baud_rate();
        if (baud != notified_baud_) {
            notified_baud_ = baud;
            if (endpoint_ != nullptr) {
                endpoint_->on_baud_rate(baud);
            }
        }
    }
    settle();
}

// ---------------------------------------------------------------------------
// Data path
// ---------------------------------------------------------------------------

void UartPort::transmit_holding_write(uint8_t byte) {
    // A write to a full FIFO is lost, as on the chip.
    if (tx_fifo_.size() < depth()) {
        tx_fifo_.push_back(byte);
    }
    // Cleared even when the byte was dropped.
    thr_empty_pending_ = false;
    settle();
}

// On an empty FIFO this returns the last byte read again and changes nothing.
uint8_t UartPort::receive_buffer_read() {
    if (rx_fifo_.empty()) {
        return last_received_;
    }
    last_received_ = rx_fifo_.front().byte;
    rx_fifo_.pop_front();
    // The new head's error bits join LSR.
    head_errors_to_line_status();
    character_timeout_ = false;
    restart_character_timeout();
    settle();
    return last_received_;
}

// The µDMA goes through the same path as firmware writes and reads.
void UartPort::dma_write(uint8_t byte) {
    transmit_holding_write(byte);
}

uint8_t UartPort::dma_read() {
    return receive_buffer_read();
}

// Both requests stay low while the serial engine is stopped.
bool UartPort::dma_tx_request() const {
    return serial_clock_on() && tx_fifo_.size() < depth();
}

bool UartPort::dma_rx_request() const {
    return serial_clock_on() && !rx_fifo_.empty();
}

void UartPort::head_errors_to_line_status() {
    // The parity, framing and break bits describe the byte at the head of
    // the FIFO: they appear when it gets there.
    if (!rx_fifo_.empty()) {
        line_status_errors_ |= rx_fifo_.front().errors;
    }
}

// Transmission pauses only with automatic flow control on and the CTS input high.
bool UartPort::tx_held_by_cts() const {
    return info_.flow_pins && (mcr_ & kSocUartMcrAfce) != 0 && cts_high_;
}

// RTS is high when MCR's RTS bit is clear. With AFCE it is also high while the receive FIFO is
// full, which is 16 bytes in FIFO mode or 1 otherwise.
bool UartPort::compute_rts_high() const {
    if (!info_.flow_pins) {
        return false;
    }
    if ((mcr_ & kSocUartMcrRts) == 0) {
        return true;
    }
    return (mcr_ & kSocUartMcrAfce) != 0 && rx_fifo_.size() >= depth();
}

void UartPort::start_transmitter() {
    // Each of these conditions is rechecked on every register access and in `settle`, so a stalled
    // transmitter resumes once the cause goes.
    if (tx_shifting_ || tx_fifo_.empty() || !serial_clock_on() || tx_held_by_cts()) {
        return;
    }
    const uint64_t byte_time = byte_time_ns();
    if (byte_time == 0) {
        return;
    }
    tx_shift_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    tx_shifting_ = true;
    // THR empty is signalled when the FIFO drains, not when the last bit leaves. LSR's
    // transmitter-empty bit covers that case.
    if (tx_fifo_.empty()) {
        thr_empty_pending_ = true;
    }
    tx_event_ = schedule_in(byte_time, [this] { transmitter_done(); });
}

// Delivers the byte to the endpoint, then `settle` starts the next one.
void UartPort::transmitter_done() {
    tx_event_ = 0;
    tx_shifting_ = false;
    ++bytes_transmitted_;
    if (endpoint_ != nullptr) {
        endpoint_->on_byte(tx_shift_);
    }
    settle();
}

void UartPort::start_receiver() {
    // While RTS is high, bytes wait on the wire. A byte already shifting still completes.
    if (rx_shifting_ || wire_.empty() || !serial_clock_on() || rts_high_) {
        return;
    }
    const uint64_t byte_time = byte_time_ns();
    if (byte_time == 0) {
        return;
    }
    rx_shift_ = wire_.front();
    wire_.pop_front();
    rx_shifting_ = true;
    rx_event_ = schedule_in(byte_time, [this] { receiver_done(); });
}

void UartPort::receiver_done() {
    rx_event_ = 0;
    rx_shifting_ = false;
    const uint32_t errors = line_error_bits(rx_shift_.error);
    // A break is a character of zeros held past its stop bit.
    const uint8_t byte = (errors & kSocUartLsrBreak) != 0 ? 0 : rx_shift_.byte;
    // On overrun the new character is lost and the bytes already held are kept.
    if (rx_fifo_.size() >= depth()) {
        // The FIFO keeps what it holds; the new character is lost.
        line_status_errors_ |= kSocUartLsrOverrun;
    } else {
        rx_fifo_.push_back(RxEntry{byte, errors});
        // A byte's error bits reach LSR only when it becomes the head.
        if (rx_fifo_.size() == 1) {
            head_errors_to_line_status();
        }
    }
    restart_character_timeout();
    settle();
}

// Example: at 86813 ns per byte the time-out is due 347252 ns after the last byte. The event is
// rescheduled only if none exists or the existing one is not earlier than the new due time.
void UartPort::restart_character_timeout() {
    // Called for every byte that arrives or is read: rather than cancel and
    // schedule an event each time, one event stays on the timeline and is
    // moved on when it fires early. It takes an order mark here, so that it
    // sorts among the events of its instant as an event scheduled now would.
    const uint64_t byte_time = byte_time_ns();
    if (rx_fifo_.empty() || byte_time == 0) {
        timeout_due_ = 0;
        return;
    }
    Engine& chip = engine();
    timeout_due_ = chip.now() + kCharacterTimeoutBytes * byte_time;
    timeout_order_ = chip.take_order_mark();
    // A later existing event would fire past the due time, so it is replaced.
    if (timeout_event_ == 0 || timeout_event_at_ >= timeout_due_) {
        arm_character_timeout();
    }
}

void UartPort::arm_character_timeout() {
    cancel(timeout_event_);
    events_engine_ = &engine();
    timeout_event_at_ = timeout_due_;
    timeout_event_ = engine().schedule_at_marked(
        timeout_due_, [this] { character_timeout_fired(); }, timeout_order_);
}

// Fires possibly early. If so it reschedules itself for the current due time.
void UartPort::character_timeout_fired() {
    timeout_event_ = 0;
    if (timeout_due_ == 0) {
        return;  // the FIFO was emptied meanwhile
    }
    if (engine().now() < timeout_due_) {
        arm_character_timeout();  // bytes moved since: the time-out moved on
        return;
    }
    timeout_due_ = 0;
    if (!rx_fifo_.empty()) {
        character_timeout_ = true;
        settle();
    }
}

// RTS is updated first so that `start_receiver` sees it. Ports with a negative µDMA receive number
// never notify the µDMA.
void UartPort::settle() {
    const bool rts_high = compute_rts_high();
    if (rts_high != rts_high_) {
        rts_high_ = rts_high;
        if (endpoint_ != nullptr) {
            endpoint_->on_rts(rts_high);
        }
    }
    start_transmitter();
    start_receiver();
    if (info_.dma_rx_channel >= 0 && (dma_rx_request() || dma_tx_request())) {
        udma_model().request_changed();
    }
    if (interrupt_id() != kSocUartIirNone) {
        // The line stays asserted while a cause is pending: a handler that
        // returns without clearing it is entered again.
        engine().cpu().raise(exception::kFirstIrq + info_.irq);
    }
}

// Delivers the byte in flight and every queued byte at once, without byte times. It stops at a CTS
// hold, and it neither raises THR empty nor calls `settle`.
void UartPort::flush() {
    if (tx_shifting_) {
        cancel(tx_event_);
        tx_shifting_ = false;
        ++bytes_transmitted_;
        if (endpoint_ != nullptr) {
            endpoint_->on_byte(tx_shift_);
        }
    }
    // With the serial engine stopped or no divisor, only the byte in flight is delivered.
    if (!serial_clock_on() || divisor_64() == 0) {
        return;
    }
    while (!tx_fifo_.empty() && !tx_held_by_cts()) {
        const uint8_t byte = tx_fifo_.front();
        tx_fifo_.pop_front();
        ++bytes_transmitted_;
        if (endpoint_ != nullptr) {
            endpoint_->on_byte(byte);
        }
    }
}

// ---------------------------------------------------------------------------
// Outside end and test side
// ---------------------------------------------------------------------------

void UartPort::attach(UartEndpoint* endpoint) {
    endpoint_ = endpoint;
}

// A forced error goes only to the first byte of the next call. For example, Parity then three
// bytes: only the first byte carries it.
void UartPort::send(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        wire_.push_back(WireByte{byte, next_error_});
        next_error_.reset();
    }
    // Without an engine the bytes wait until a register access or `settle` starts the receiver.
    if (engine_exists()) {
        start_receiver();
    }
}

// Includes the byte in the receive shift register.
size_t UartPort::send_pending() const {
    return wire_.size() + (rx_shifting_ ? 1 : 0);
}

// A byte already shifting still arrives.
void UartPort::discard_pending() {
    wire_.clear();
}

// The CTS delta bit is set even on ports without pins, but only ports with pins drive the CTS pad.
void UartPort::set_cts_input(bool high) {
    if (high == cts_high_) {
        return;
    }
    cts_high_ = high;
    msr_delta_ |= kSocUartMsrDeltaCts;
    if (info_.flow_pins) {
        pad_drive(PinKind::Hp, kUsart0CtsPad, high);
    }
    if (engine_exists()) {
        start_transmitter();
    }
}

bool UartPort::cts_input() const {
    return cts_high_;
}

bool UartPort::rts_output() const {
    return rts_high_;
}

void UartPort::force_line_error(UartLineError error) {
    next_error_ = error;
}

size_t UartPort::rx_fifo_level() const {
    return rx_fifo_.size();
}

size_t UartPort::tx_fifo_level() const {
    return tx_fifo_.size();
}

uint64_t UartPort::bytes_transmitted() const {
    return bytes_transmitted_;
}

// Returns the port to its power-on state for a new chip, including the clock selection and any
// pending events. The endpoint is kept and no notifications are sent.
void UartPort::reset() {
    cancel_all_events();
    ier_ = lcr_ = mcr_ = scr_ = 0;
    dll_ = dlh_ = dlf_ = 0;
    fifo_enabled_ = false;
    rx_trigger_ = 0;
    clock_source_ = 0;
    clock_divider_ = 0;
    clock_switch_done_at_ = 0;
    rx_fifo_.clear();
    line_status_errors_ = 0;
    character_timeout_ = false;
    timeout_due_ = 0;
    msr_delta_ = 0;
    wire_.clear();
    next_error_.reset();
    rx_shifting_ = false;
    last_received_ = 0;
    tx_fifo_.clear();
    thr_empty_pending_ = false;
    tx_shifting_ = false;
    bytes_transmitted_ = 0;
    rts_high_ = info_.flow_pins;
    notified_baud_ = 0;
    // Nulled after the cancels, which needed the old engine pointer.
    events_engine_ = nullptr;
}

}  // namespace wren::sim::soc
