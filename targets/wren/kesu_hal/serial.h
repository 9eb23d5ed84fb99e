// The SoC's three UART ports: polled transmit and receive, DMA transmit and
// receive with completion callbacks, hardware RTS/CTS flow control.
//
// Every port runs 8 data bits, no parity, 1 stop bit. A port is used through
// its handle, which serial control owns and hands out
// (kesu_hal_serial_control_acquire, serial_control.h); the owner then
// initialises the port itself with kesu_hal_serial_init, and releasing it
// deinitialises it.
//
// Every failure here is fatal: a null handle, an id above 2 or a violated
// precondition is a check failure; an unknown id at init or deinit stops the
// system with "Invalid serial id". Transmit time-outs are not failures:
// kesu_hal_serial_tx returns a short count, tx_wait_complete returns false.
//
// Callbacks run in interrupt context (the UART's interrupt, or µDMA0 for
// DMA completions) and must only signal threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/soc/uart.h"
#include "targets/wren/kesu_hal/gpio.h"

typedef enum : uint8_t {
    KesuHalSerialIdUsart0 = 0,   // USART0, the host link
    KesuHalSerialIdUart1 = 1,    // UART1, no user in this firmware
    KesuHalSerialIdUlpuart = 2,  // the low-power UART, the log
    KesuHalSerialIdMax = 3,
} KesuHalSerialId;

// Bit mask.
typedef enum : uint8_t {
    KesuHalSerialDirectionNone = 0,
    KesuHalSerialDirectionTx = 1,
    KesuHalSerialDirectionRx = 2,
    KesuHalSerialDirectionTxRx = 3,
} KesuHalSerialDirection;

typedef enum : uint8_t {
    KesuHalSerialPinTx = 0,
    KesuHalSerialPinRx = 1,
    KesuHalSerialPinRts = 2,
    KesuHalSerialPinCts = 3,
    KesuHalSerialPinMax = 4,
} KesuHalSerialPin;

typedef enum : uint8_t {
    KesuHalSerialHwFlowControlNone = 0,
    KesuHalSerialHwFlowControlRtsCts = 1,
} KesuHalSerialHwFlowControl;

// Bit mask: a line-status interrupt may report several errors at once, or
// none that has a bit here (a parity error alone gives 0).
typedef enum : uint32_t {
    KesuHalSerialRxEventData = 1,  // received data (or DMA receive done)
    KesuHalSerialRxEventIdle = 2,  // character time-out: data waits, line idle
    KesuHalSerialRxEventBreak = 4,
    KesuHalSerialRxEventFrameError = 8,
    KesuHalSerialRxEventNoiseError = 16,  // not reported by this SoC's UARTs
    KesuHalSerialRxEventOverrunError = 32,
} KesuHalSerialRxEvent;

typedef enum : uint32_t {
    KesuHalSerialTxEventComplete = 1,  // DMA transmit done
} KesuHalSerialTxEvent;

// One per port, owned by serial control (never allocated by users).
typedef struct {
    KesuHalSerialId id;
    bool in_use;  // a user holds the port through serial control
} KesuHalSerialHandle;

// Both run in interrupt context.
typedef void (*KesuHalSerialRxCallback)(KesuHalSerialHandle* handle, KesuHalSerialRxEvent event, void* context);
typedef void (*KesuHalSerialTxCallback)(KesuHalSerialHandle* handle, KesuHalSerialTxEvent event, void* context);

// Run-time record of a port.
typedef struct {
    KesuHalSerialHandle* handle;  // the handle that initialised the port; null: not initialised
    KesuHalSerialRxCallback rx_callback;
    KesuHalSerialTxCallback tx_callback;
    void* rx_callback_context;
    void* tx_callback_context;
} KesuHalSerial;

// Indexed by KesuHalSerialId.
extern KesuHalSerial kesu_hal_serial[KesuHalSerialIdMax];

// The port's µDMA channel when it has none.
#define KESU_HAL_SERIAL_NO_DMA 0xFFFFu

// Constant description of a port.
typedef struct {
    SocUartRegs* periph;                       // the UART's register block
    const GpioPin* gpio[KesuHalSerialPinMax];  // indexed by KesuHalSerialPin; null: no such pin
    uint16_t dma_rx_channel;                   // KesuHalDmaChannel or KESU_HAL_SERIAL_NO_DMA
    uint16_t dma_tx_channel;                   // KesuHalDmaChannel or KESU_HAL_SERIAL_NO_DMA
    uint32_t irqn;                             // the port's interrupt number
} KesuHalSerialResources;

// Indexed by KesuHalSerialId:
//   USART0: pins HP 54/55/53/56 (tx/rx/rts/cts), DMA 24/25 (rx/tx), interrupt 38;
//   UART1:  pins ULP 11/8 (tx/rx), DMA 26/27, interrupt 39;
//   ULP UART: pins HP 9/8 (tx/rx), no DMA, interrupt 12.
extern const KesuHalSerialResources kesu_hal_serial_resources[KesuHalSerialIdMax];

// Lowest and highest rates the ports support.
#define KESU_HAL_SERIAL_BAUD_MIN 9600u
#define KESU_HAL_SERIAL_BAUD_MAX 11250000u

// --- Port set-up (thread context, or before the scheduler) ------------------

// Brings the port up at `baud`: records the handle, turns the port's clocks
// on, configures its pins, programs the rate, enables the FIFOs (DMA mode
// 1), turns flow control off and empties both FIFOs. A port that is already
// initialised is a check failure.
void kesu_hal_serial_init(KesuHalSerialHandle* handle, uint32_t baud);
// Disables the FIFOs, turns the port's bus clocks off and forgets the
// handle and the callbacks, so the next owner starts clean. Pending output
// still in the transmit FIFO is lost: wait with
// kesu_hal_serial_tx_wait_complete first if it matters.
void kesu_hal_serial_deinit(KesuHalSerialHandle* handle);
// True for KESU_HAL_SERIAL_BAUD_MIN <= baud <= KESU_HAL_SERIAL_BAUD_MAX.
bool kesu_hal_serial_is_baud_rate_supported(KesuHalSerialHandle* handle, uint32_t baud);
// Programs the divisor for `baud` (core clock x 4 / baud, in 1/64 units of
// the 16x oversampling divisor) and 8N1 framing. The port must be
// initialised (its clocks on).
void kesu_hal_serial_set_baud_rate(KesuHalSerialHandle* handle, uint32_t baud);
// None: RTS and automatic flow control off (USART0's RTS and CTS pins become
// plain inputs). RtsCts: RTS asserted with automatic flow control: the
// receiver raises RTS while its FIFO is full and the transmitter holds while
// CTS is high (USART0's pins are switched to the UART). Another value is a
// check failure.
void kesu_hal_serial_set_hw_flow_control(KesuHalSerialHandle* handle, KesuHalSerialHwFlowControl mode);
// Store the callback (null: none) and its context. Any context; set them
// before enabling the source of the events.
void kesu_hal_serial_set_rx_callback(KesuHalSerialHandle* handle, KesuHalSerialRxCallback callback, void* context);
void kesu_hal_serial_set_tx_callback(KesuHalSerialHandle* handle, KesuHalSerialTxCallback callback, void* context);

// --- Polled transfer (any context, interrupts masked included) --------------

// Writes `size` (> 0) bytes of `buffer` (non-null) into the transmit FIFO,
// spinning while it is full. Gives up when `timeout_ms` (measured on the
// cycle counter from the start of the call; below 23 861 ms at 180 MHz)
// passes while it waits for room; a byte that finds room is written, so 0
// writes what fits now. KesuWaitForever waits without limit. Returns the
// bytes written.
size_t kesu_hal_serial_tx(KesuHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
// Waits until the transmit FIFO is empty (true) or `timeout_ms` passes
// (false); the FIFO is looked at before the deadline, so 0 tells whether it
// is empty now. KesuWaitForever waits without limit.
bool kesu_hal_serial_tx_wait_complete(KesuHalSerialHandle* handle, uint32_t timeout_ms);
// True while the receive FIFO holds data.
bool kesu_hal_serial_rx_available(KesuHalSerialHandle* handle);
// Reads the receive register (call rx_available first).
uint8_t kesu_hal_serial_rx(KesuHalSerialHandle* handle);
// Tx bit: resets the transmit FIFO and waits until it is empty. Rx bit:
// resets the receive FIFO and waits until it holds no data.
void kesu_hal_serial_clear(KesuHalSerialHandle* handle, KesuHalSerialDirection direction);
// The level of the port's pin `pin` (<= KesuHalSerialPinCts), read as a
// GPIO input; true = high. The port must have that pin.
bool kesu_hal_serial_get_pin_state(KesuHalSerialHandle* handle, KesuHalSerialPin pin);

// --- Interrupt-driven receive -------------------------------------------------
// Enables the received-data interrupt (and, with `report_errors`, the
// line-status one) on the port's line at priority level 10: the rx callback
// gets Data, Idle, and error masks. The callback must drain the receive
// FIFO (rx_available / rx) on Data and Idle, or the interrupt stays pending.
void kesu_hal_serial_async_rx_start(KesuHalSerialHandle* handle, bool report_errors);
// Disables the port's interrupts.
void kesu_hal_serial_async_rx_stop(KesuHalSerialHandle* handle);

// --- Power --------------------------------------------------------------------
// Waits until the transmitter is empty (FIFO and shift register), then
// turns the port's clocks off; its registers keep their contents. The port must be initialised and
// not suspended. Thread context.
void kesu_hal_serial_suspend(KesuHalSerialHandle* handle);
// Turns the port's clocks back on after kesu_hal_serial_suspend.
void kesu_hal_serial_resume(KesuHalSerialHandle* handle);

// --- DMA (ports with DMA channels: USART0, UART1) ------------------------------
// Cancels pending DMA requests of the port and registers its transmit-done
// and receive-done callbacks with the µDMA driver, in one critical section.
// The port must be initialised.
void kesu_hal_serial_dma_init(KesuHalSerialHandle* handle);
// Stops both channels and unregisters the callbacks.
void kesu_hal_serial_dma_deinit(KesuHalSerialHandle* handle);
// Starts moving `size` (1..1024) bytes of `buffer` into the transmit
// register and returns at once; `buffer` must stay valid and in RAM the
// controller reaches until completion, which calls the tx callback with
// KesuHalSerialTxEventComplete. Any context.
void kesu_hal_serial_dma_tx(KesuHalSerialHandle* handle, const uint8_t* buffer, size_t size);
// Starts receiving exactly `size` (1..1024) bytes into `buffer` and returns
// at once; completion calls the rx callback with KesuHalSerialRxEventData.
// Any context.
void kesu_hal_serial_dma_rx_start(KesuHalSerialHandle* handle, uint8_t* buffer, size_t size);
// Abandons a receive started by dma_rx_start: no completion is reported for
// it afterwards. Returns the bytes it had received. Any context.
size_t kesu_hal_serial_dma_rx_stop(KesuHalSerialHandle* handle);
