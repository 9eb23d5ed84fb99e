// The UART model's insides, shared by the files of the SoC model that need
// more than the UartModel interface: the firmware-facing accessors
// (uart.cpp), the µDMA (udma_model.cpp), the whole-SoC reset and flush.
// Simulation thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "sim/engine/engine.h"
#include "sim/soc/uart.h"
#include "sim/soc/uart_model.h"

namespace wren::sim::soc {

// Fixed facts of one UART of the SoC.
struct UartPortInfo {
    const char* name;
    uint32_t bus_base;   // bus address of its register block
    unsigned irq;        // its interrupt line
    int dma_rx_channel;  // µDMA channel of its receive request, -1: none
    int dma_tx_channel;  // µDMA channel of its transmit request, -1: none
    bool flow_pins;      // RTS and CTS are wired out (USART0 only)
};

class UartPort final : public UartModel {
public:
    explicit UartPort(SocUartId id);

    // --- UartModel --------------------------------------------------------------
    void attach(UartEndpoint* endpoint) override;
    void send(std::span<const uint8_t> bytes) override;
    size_t send_pending() const override;
    void discard_pending() override;
    void set_cts_input(bool high) override;
    bool cts_input() const override;
    bool rts_output() const override;
    void force_line_error(UartLineError error) override;
    uint32_t baud_rate() const override;
    size_t rx_fifo_level() const override;
    size_t tx_fifo_level() const override;
    uint64_t bytes_transmitted() const override;
    uint64_t byte_time_ns() const override;
    void reset() override;

    // --- Firmware side (uart.h forwards here) --------------------------------
    uint32_t read(SocUartRegister reg);
    void write(SocUartRegister reg, uint32_t value);
    void clock_select(uint32_t source);
    bool clock_switch_done();
    void clock_set_divider(uint32_t divider);

    // --- µDMA side --------------------------------------------------------------
    // The UART's DMA request lines: transmit while its FIFO has room, receive
    // while its FIFO holds data (and the UART is clocked).
    bool dma_tx_request() const;
    bool dma_rx_request() const;
    // Bus accesses of the controller to the data register.
    void dma_write(uint8_t byte);
    uint8_t dma_read();

    // --- Whole SoC ----------------------------------------------------------------
    // Bytes the receive FIFO can still take (0 while the port is off).
    size_t receive_room() const;
    // The chip has stopped: what the transmitter holds (the byte being
    // shifted, then the FIFO) reaches the endpoint at once, as the UART keeps
    // shifting after the core halts. A transmitter held by flow control
    // keeps its bytes.
    void flush();

    const UartPortInfo& info() const {
        return info_;
    }
    UartEndpoint* endpoint() const {
        return endpoint_;
    }

private:
    struct WireByte {
        uint8_t byte;
        std::optional<UartLineError> error;
    };
    struct RxEntry {
        uint8_t byte;
        uint32_t errors;  // LSR parity, framing and break bits of this byte
    };

    void check_bus_clock(const char* access, SocUartRegister reg) const;
    bool bus_clock_on() const;
    bool serial_clock_on() const;
    void let_status_read_cycles_pass();
    uint64_t serial_clock_hz() const;
    uint32_t divisor_64() const;
    size_t depth() const;
    size_t rx_trigger_level() const;
    bool tx_held_by_cts() const;
    bool compute_rts_high() const;
    uint32_t interrupt_id() const;

    void transmit_holding_write(uint8_t byte);
    uint8_t receive_buffer_read();
    void write_fifo_control(uint32_t value);
    void set_fifo_enabled(bool enabled);
    void reset_rx_fifo();
    void reset_tx_fifo();
    void registers_to_power_on();
    void divisor_changed();

    void start_transmitter();
    void transmitter_done();
    void start_receiver();
    void receiver_done();
    void restart_character_timeout();
    void arm_character_timeout();
    void character_timeout_fired();
    void head_errors_to_line_status();
    // After every change of state: RTS level, the µDMA's requests, the
    // interrupt line, and both engines (one may be able to start now).
    void settle();

    Engine::EventId schedule_in(Nanos delay, Engine::Action action);
    void cancel(Engine::EventId& id);
    void cancel_all_events();

    const SocUartId id_;
    const UartPortInfo& info_;
    UartEndpoint* endpoint_ = nullptr;

    // Registers.
    uint32_t ier_ = 0;
    uint32_t lcr_ = 0;
    uint32_t mcr_ = 0;
    uint32_t scr_ = 0;
    uint32_t dll_ = 0;
    uint32_t dlh_ = 0;
    uint32_t dlf_ = 0;
    bool fifo_enabled_ = false;
    uint32_t rx_trigger_ = 0;
    uint32_t clock_source_ = 0;
    uint32_t clock_divider_ = 0;
    Nanos clock_switch_done_at_ = 0;
    mutable uint64_t core_clock_hz_ = 0;
    mutable uint64_t byte_time_divisor_ = 0;
    mutable uint64_t byte_time_clocks4_ = 0;
    mutable uint64_t byte_time_ = 0;

    // Receive side.
    std::deque<RxEntry> rx_fifo_;
    uint32_t line_status_errors_ = 0;  // OE, PE, FE, BI until LSR is read
    bool character_timeout_ = false;
    uint32_t msr_delta_ = 0;
    std::deque<WireByte> wire_;
    std::optional<UartLineError> next_error_;
    bool rx_shifting_ = false;
    WireByte rx_shift_{};
    uint8_t last_received_ = 0;

    // Transmit side.
    std::deque<uint8_t> tx_fifo_;
    bool thr_empty_pending_ = false;
    bool tx_shifting_ = false;
    uint8_t tx_shift_ = 0;
    uint64_t bytes_transmitted_ = 0;

    // Lines.
    bool cts_high_ = true;  // floats high until an outside end drives it
    bool rts_high_;
    uint32_t notified_baud_ = 0;

    // Events on the timeline of `events_engine_` (0: none).
    Engine* events_engine_ = nullptr;
    Engine::EventId tx_event_ = 0;
    Engine::EventId rx_event_ = 0;
    Engine::EventId timeout_event_ = 0;
    // The character time-out: when it is due (0: not armed), the order mark
    // of its last restart, and when its one event is set to fire.
    Nanos timeout_due_ = 0;
    uint64_t timeout_order_ = 0;
    Nanos timeout_event_at_ = 0;
};

UartPort& uart_port(SocUartId id);
// The UART whose register block holds bus address `address`, or null.
UartPort* uart_port_at(uint32_t address);

}  // namespace wren::sim::soc
