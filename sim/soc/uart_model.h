// The SoC's three UARTs (USART0, UART1 and the low-power UART), host side:
// the state behind the registers of uart.h, the wire, and the outside end
// that a host (the in-process host peer, the RFC 2217 bridge, a log sink)
// attaches to.
//
// The wire carries 10 bits a byte (start, 8 data, stop) at the baud rate the
// firmware programmed (core clock x 4 / divisor_64). Each direction moves one
// byte at a time on the timeline:
// - firmware to outside: a byte leaves the transmit FIFO when the previous
//   one has finished and, with automatic flow control on, only while the
//   CTS input is low; it reaches the endpoint one byte time later;
// - outside to firmware: bytes the outside end sends wait in the wire queue
//   (unbounded, host memory) and enter the receive FIFO one byte time apart,
//   held back while the firmware's RTS output is high (automatic flow
//   control raises it while the receive FIFO is full). So with flow control
//   no byte is ever lost; without it a byte arriving at a full FIFO is an
//   overrun.
//
// Line levels are the pins' electrical levels: low = asserted. The outside
// end's RTS drives the firmware's CTS input pin, the firmware's RTS output is
// the outside end's CTS.
//
// Everything here runs on the simulation thread (an outside I/O thread hands
// its work over with engine().post()). Endpoint callbacks run on the
// simulation thread at the simulated time of the event and must not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/soc/uart.h"

namespace wren::sim::soc {

// Depth of each direction's FIFO.
inline constexpr size_t kUartFifoDepth = 16;

// Line errors the outside end can force on the next byte it sends.
enum class UartLineError : uint8_t { Framing, Parity, Break };

class UartEndpoint {
public:
    virtual ~UartEndpoint() = default;
    // A byte the firmware transmitted has fully arrived at this end.
    virtual void on_byte(uint8_t byte) = 0;
    // The firmware's RTS output changed (true = high, i.e. "hold off").
    virtual void on_rts(bool high) {
        (void)high;
    }
    // The firmware reprogrammed the baud rate (0 while the port has no
    // divisor programmed).
    virtual void on_baud_rate(uint32_t baud) {
        (void)baud;
    }
};

class UartModel {
public:
    virtual ~UartModel() = default;

    // --- Outside end ----------------------------------------------------------
    // Attaches the endpoint (null detaches). One endpoint at a time.
    virtual void attach(UartEndpoint* endpoint) = 0;
    // Queues bytes on the wire towards the firmware.
    virtual void send(std::span<const uint8_t> bytes) = 0;
    // Bytes queued by send() that have not entered the receive FIFO yet.
    virtual size_t send_pending() const = 0;
    // Drops the bytes queued by send() that have not started on the wire.
    virtual void discard_pending() = 0;
    // The outside end's RTS: drives the firmware's CTS input (true = high).
    // The line floats high (pulled up) until an end drives it.
    virtual void set_cts_input(bool high) = 0;
    virtual bool cts_input() const = 0;
    // The firmware's RTS output level (true = high).
    virtual bool rts_output() const = 0;
    // The next byte send()s enters the FIFO with this error.
    virtual void force_line_error(UartLineError error) = 0;

    // --- Test side ----------------------------------------------------------
    // The programmed baud rate (0 before the divisor is set).
    virtual uint32_t baud_rate() const = 0;
    virtual size_t rx_fifo_level() const = 0;
    virtual size_t tx_fifo_level() const = 0;
    // Bytes the firmware has put on the wire since reset.
    virtual uint64_t bytes_transmitted() const = 0;
    // Time one byte takes on the wire at the current rate (ns; 0 before the
    // divisor is set).
    virtual uint64_t byte_time_ns() const = 0;

    // Power-on state: port off, FIFOs empty, wire queue empty. The endpoint
    // stays attached.
    virtual void reset() = 0;
};

// The UART of this process's chip.
UartModel& uart_model(SocUartId id);

}  // namespace wren::sim::soc
