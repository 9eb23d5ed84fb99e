// The UART driver.
//
// Ports are owned by one user at a time (serial control hands them out), so
// the driver keeps no lock of its own: a port's registers are touched by its
// owner's thread and by the port's interrupt handlers, and the handlers only
// read the identification and status registers and the receive buffer.
#include "targets/wren/kesu_hal/serial.h"

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "sim/soc/clock.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/bus.h"
#include "targets/wren/kesu_hal/cortex.h"
#include "targets/wren/kesu_hal/dma.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"
#include "targets/wren/kesu_hal/resources.h"

// Drives the SoC's three UART ports from two tables indexed by port id: the constant resources
// (registers, pins, DMA channels, interrupt line) and the run-time records holding the owning
// handle and the callbacks. Init records the handle first, because every operation except the
// callback setters, the rate check and the pin read requires it. Init then brings up clocks and
// pins, the rate, the FIFOs and flow control. Polled calls spin on status registers, bounded by a
// Deadline on the cycle counter. Interrupt receive and DMA completions end in the rx or tx
// callback, read from the run-time record when the event happens, so setter changes apply from the
// next event.
KesuHalSerial kesu_hal_serial[KesuHalSerialIdMax];

// Only the ULP UART has KESU_HAL_SERIAL_NO_DMA, so dma_id rejects it. UART1 and the ULP UART have
// null RTS and CTS entries, so kesu_hal_serial_get_pin_state fails its check for those pins on
// them. USART0 is the only port whose flow-control pins get switched.
const KesuHalSerialResources kesu_hal_serial_resources[KesuHalSerialIdMax] = {
    {
        .periph = soc_uart(SocUartUsart0),
        .gpio = {&gpio_usart0_tx, &gpio_usart0_rx, &gpio_usart0_rts, &gpio_usart0_cts},
        .dma_rx_channel = KesuHalDmaChannelSrcUsart0,
        .dma_tx_channel = KesuHalDmaChannelDstUsart0,
        .irqn = 38,
    },
    {
        .periph = soc_uart(SocUartUart1),
        .gpio = {&gpio_uart1_tx, &gpio_uart1_rx, nullptr, nullptr},
        .dma_rx_channel = KesuHalDmaChannelSrcUart1,
        .dma_tx_channel = KesuHalDmaChannelDstUart1,
        .irqn = 39,
    },
    {
        .periph = soc_uart(SocUartUlp),
        .gpio = {&gpio_ulp_uart_tx, &gpio_ulp_uart_rx, nullptr, nullptr},
        .dma_rx_channel = KESU_HAL_SERIAL_NO_DMA,
        .dma_tx_channel = KESU_HAL_SERIAL_NO_DMA,
        .irqn = 12,
    },
};

namespace {

// Interrupt priority of the ports' lines when async receive enables them:
// level 10, a Normal managed interrupt, allowed to call the kernel.
constexpr uint8_t kUartIrqPriority = 10 << 2;

// Bytes the DMA receive of each port was started for, so that a stopped
// receive can report how far it got.
size_t dma_rx_size[KesuHalSerialIdMax];

// The port's id, checked: every operation takes a handle of serial control.
KesuHalSerialId checked_id(const KesuHalSerialHandle* handle) {
    kesu_check(handle != nullptr);
    kesu_check(handle->id < KesuHalSerialIdMax);
    return handle->id;
}

// Register access goes through the resources table, so an id must already be checked below
// KesuHalSerialIdMax before it reaches these helpers.
SocUartRegs* regs(KesuHalSerialId id) {
    return kesu_hal_serial_resources[id].periph;
}

uint32_t read(KesuHalSerialId id, SocUartRegister reg) {
    return soc_uart_read(regs(id), reg);
}

void write(KesuHalSerialId id, SocUartRegister reg, uint32_t value) {
    soc_uart_write(regs(id), reg, value);
}

// A deadline of `timeout_ms` on the cycle counter; KesuWaitForever never
// expires.
class Deadline {
public:
    // When forever_ is set, timer_ stays value-initialised and is never read, because passed()
    // short-circuits on forever_. Example: 5000 ms becomes 5 000 000 us, while 5 000 000 ms (5e9
    // us) is clamped to UINT32_MAX.
    explicit Deadline(uint32_t timeout_ms) : forever_(timeout_ms == KesuWaitForever) {
        if (!forever_) {
            // Beyond the counter's reach, the timer's own check stops the
            // system rather than a product that wrapped around.
            const uint64_t us = uint64_t{timeout_ms} * 1000;
            timer_ = kesu_hal_cortex_timer_get(us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us));
        }
    }
    bool passed() const {
        return !forever_ && kesu_hal_cortex_timer_is_expired(timer_);
    }

private:
    bool forever_;
    KesuHalCortexTimer timer_{};
};

// The divider is set only after the spin confirms that the switch to the PLL source has finished.
// The ULP UART does not use this helper: it selects its source and divider directly, with no wait.
void select_usart_clock(SocUartId uart) {
    soc_uart_clock_select(uart, kSocUsartClockSourceSocPll);
    while (!soc_uart_clock_switch_done(uart)) {
    }
    soc_uart_clock_set_divider(uart, 0);
}

// On a 16550-style UART, reads of this address return the identification register and writes go to
// the FIFO control register. The loop spins until the identification shows both FIFOs enabled,
// with no time-out.
void enable_fifo(KesuHalSerialId id) {
    write(id, SocUartRegisterIirFcr, kSocUartFcrFifoEnable | kSocUartFcrDmaMode1);
    while ((read(id, SocUartRegisterIirFcr) & kSocUartIirFifosEnabled) != kSocUartIirFifosEnabled) {
    }
}

void disable_fifo(KesuHalSerialId id) {
    write(id, SocUartRegisterSfe, 0);
}

// Each case enables the bus clocks before selecting the UART clock and configuring pins. UART1
// also sets up its gpio_i_ pads besides the pins in its resources entry. Any id outside the three
// ports falls through to the crash.
void bring_up_clocks_and_pins(KesuHalSerialId id) {
    switch (id) {
        case KesuHalSerialIdUsart0:
            kesu_hal_bus_enable(KesuHalBusUSART1_PCLK);
            kesu_hal_bus_enable(KesuHalBusUSART1_SCLK);
            select_usart_clock(SocUartUsart0);
            kesu_hal_gpio_init_ex(&gpio_usart0_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn2USART0_RX);
            kesu_hal_gpio_init_ex(&gpio_usart0_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
                                  GpioAltFn2USART0_TX);
            return;
        case KesuHalSerialIdUart1:
            kesu_hal_bus_enable(KesuHalBusUSART2_PCLK);
            kesu_hal_bus_enable(KesuHalBusUSART2_SCLK);
            select_usart_clock(SocUartUart1);
            kesu_hal_gpio_init_ex(&gpio_uart1_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6UART1_RX);
            kesu_hal_gpio_init_ex(&gpio_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
                                  GpioAltFn6SOCPERH_ON_ULP_GPIO_11);
            kesu_hal_gpio_init_ex(&gpio_i_uart1_rx, GpioModeInput, GpioPullNo, GpioSpeedHigh,
                                  GpioAltFn6SOCPERH_ON_ULP_GPIO_8);
            kesu_hal_gpio_init_ex(&gpio_i_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
                                  GpioAltFn9UART1_TX);
            return;
        case KesuHalSerialIdUlpuart:
            kesu_hal_bus_enable(KesuHalBusUlpPCLK_UART);
            kesu_hal_bus_enable(KesuHalBusUlpSCLK_UART);
            kesu_hal_bus_enable(KesuHalBusULPSS_CLK);
            soc_uart_clock_select(SocUartUlp, kSocUlpUartClockSourceSocClock);
            soc_uart_clock_set_divider(SocUartUlp, 0);
            kesu_hal_gpio_init_ex(&gpio_ulp_uart_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh,
                                  GpioAltFn9ULPPERH_ON_SOC_GPIO_2);
            kesu_hal_gpio_init_ex(&gpio_ulp_uart_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
                                  GpioAltFn9ULPPERH_ON_SOC_GPIO_3);
            kesu_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, GpioAltFn3ULP_UART_RX);
            kesu_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, GpioAltFn3ULP_UART_TX);
            return;
        case KesuHalSerialIdMax:
            break;
    }
    kesu_crash("Invalid serial id");
}

// Turns off the same bus clocks that bring_up_clocks_and_pins turned on, ULPSS_CLK included for
// the ULP UART. Pins are left as configured.
void bring_down_clocks(KesuHalSerialId id) {
    switch (id) {
        case KesuHalSerialIdUsart0:
            kesu_hal_bus_disable(KesuHalBusUSART1_PCLK);
            kesu_hal_bus_disable(KesuHalBusUSART1_SCLK);
            return;
        case KesuHalSerialIdUart1:
            kesu_hal_bus_disable(KesuHalBusUSART2_PCLK);
            kesu_hal_bus_disable(KesuHalBusUSART2_SCLK);
            return;
        case KesuHalSerialIdUlpuart:
            kesu_hal_bus_disable(KesuHalBusUlpPCLK_UART);
            kesu_hal_bus_disable(KesuHalBusUlpSCLK_UART);
            kesu_hal_bus_disable(KesuHalBusULPSS_CLK);
            return;
        case KesuHalSerialIdMax:
            break;
    }
    kesu_crash("Invalid serial id");
}

// The port's id for init and deinit, where an unknown id has its own
// message.
KesuHalSerialId lifecycle_id(const KesuHalSerialHandle* handle) {
    kesu_check(handle != nullptr);
    if (handle->id >= KesuHalSerialIdMax) {
        kesu_crash("Invalid serial id");
    }
    return handle->id;
}

// Passes only while the run-time record holds a handle, that is, between kesu_hal_serial_init and
// kesu_hal_serial_deinit.
KesuHalSerialId initialised_id(const KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = checked_id(handle);
    kesu_check(kesu_hal_serial[id].handle != nullptr);
    return id;
}

// In the resources table, a port's receive and transmit channels are both real or both
// KESU_HAL_SERIAL_NO_DMA, so checking the transmit channel covers receive too.
KesuHalSerialId dma_id(const KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = initialised_id(handle);
    kesu_check(kesu_hal_serial_resources[id].dma_tx_channel != KESU_HAL_SERIAL_NO_DMA);
    return id;
}

// `context` is the handle registered by kesu_hal_serial_dma_init. The callback and its context are
// read at completion, so a null tx callback drops the event silently.
void dma_tx_done(void* context) {
    kesu_check(context != nullptr);
    auto* handle = static_cast<KesuHalSerialHandle*>(context);
    const KesuHalSerial& port = kesu_hal_serial[handle->id];
    if (port.tx_callback != nullptr) {
        port.tx_callback(handle, KesuHalSerialTxEventComplete, port.tx_callback_context);
    }
}

void dma_rx_done(void* context) {
    kesu_check(context != nullptr);
    auto* handle = static_cast<KesuHalSerialHandle*>(context);
    const KesuHalSerial& port = kesu_hal_serial[handle->id];
    if (port.rx_callback != nullptr) {
        port.rx_callback(handle, KesuHalSerialRxEventData, port.rx_callback_context);
    }
}

// The size bound is checked first, so `size - 1` cannot wrap. Example: a buffer at 0xFFFFFF00 of
// 0x100 bytes ends at UINT32_MAX and passes; one more byte fails.
void check_dma_buffer(const void* buffer, size_t size) {
    kesu_check(buffer != nullptr);
    kesu_check(size >= 1 && size <= KESU_HAL_DMA_TRANSFER_MAX);
    // The controller's addresses are 32 bits wide.
    kesu_check(reinterpret_cast<uintptr_t>(buffer) + size - 1 <= UINT32_MAX);
}

// Loops until the identification reads none, so one entry serves every pending cause. Each pass
// re-reads the identification. On Data and Idle, a callback that leaves the receive FIFO undrained
// is called again with the same event.
void serve_interrupt(KesuHalSerialId id) {
    for (;;) {
        const uint32_t identification = read(id, SocUartRegisterIirFcr) & kSocUartIirIdMask;
        uint32_t event = 0;
        switch (identification) {
            case kSocUartIirNone:
                return;
            case kSocUartIirDataAvailable:
                event = KesuHalSerialRxEventData;
                break;
            case kSocUartIirCharacterTimeout:
                event = KesuHalSerialRxEventIdle;
                break;
            case kSocUartIirLineStatus: {
                // Reading the line status clears its error bits and with
                // them this interrupt. Parity errors have no event bit.
                const uint32_t status = read(id, SocUartRegisterLsr);
                if ((status & kSocUartLsrOverrun) != 0) {
                    event |= KesuHalSerialRxEventOverrunError;
                }
                if ((status & kSocUartLsrFraming) != 0) {
                    event |= KesuHalSerialRxEventFrameError;
                }
                if ((status & kSocUartLsrBreak) != 0) {
                    event |= KesuHalSerialRxEventBreak;
                }
                break;
            }
            default:
                // Any identification other than the four handled here stops the system.
                kesu_crash(KESU_CRASH_CODE_NONE);
        }
        const KesuHalSerial& port = kesu_hal_serial[id];
        // The callback gets the handle recorded at init, not a handle passed by the hardware. An
        // error pass with only a parity error still calls it, with event 0.
        if (port.rx_callback != nullptr) {
            port.rx_callback(port.handle, static_cast<KesuHalSerialRxEvent>(event), port.rx_callback_context);
        }
    }
}

}  // namespace

// The handle is recorded before any register work, because set_baud_rate, set_hw_flow_control and
// clear all pass through initialised_id. Clocks come before the rate, since the divisor registers
// cannot be written with the port unclocked.
void kesu_hal_serial_init(KesuHalSerialHandle* handle, uint32_t baud) {
    const KesuHalSerialId id = lifecycle_id(handle);
    kesu_check(kesu_hal_serial[id].handle == nullptr);
    kesu_hal_serial[id].handle = handle;
    bring_up_clocks_and_pins(id);
    kesu_hal_serial_set_baud_rate(handle, baud);
    enable_fifo(id);
    kesu_hal_serial_set_hw_flow_control(handle, KesuHalSerialHwFlowControlNone);
    kesu_hal_serial_clear(handle, KesuHalSerialDirectionTxRx);
}

void kesu_hal_serial_deinit(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = lifecycle_id(handle);
    kesu_check(kesu_hal_serial[id].handle != nullptr);
    disable_fifo(id);
    bring_down_clocks(id);
    // The next owner starts without the callbacks of this one: with the
    // clocks off no interrupt of the port can fire, so no handler sees them
    // change.
    kesu_hal_serial[id] = KesuHalSerial{};
}

bool kesu_hal_serial_is_baud_rate_supported(KesuHalSerialHandle* handle, uint32_t baud) {
    // Checks only the handle, not initialisation, so the rate can be tested before
    // kesu_hal_serial_init.
    checked_id(handle);
    return baud >= KESU_HAL_SERIAL_BAUD_MIN && baud <= KESU_HAL_SERIAL_BAUD_MAX;
}

void kesu_hal_serial_set_baud_rate(KesuHalSerialHandle* handle, uint32_t baud) {
    const KesuHalSerialId id = initialised_id(handle);
    kesu_check(kesu_hal_serial_is_baud_rate_supported(handle, baud));
    // The UART's clock is the core clock; 16x oversampling with a divisor in
    // 1/64 units: core clock x 4 / baud. The link's rate is core clock / 16,
    // a divisor of exactly 1.
    const uint32_t divisor_64 = static_cast<uint32_t>((uint64_t{SystemCoreClock} * 4) / baud);
    // With the latch bit set, the data and interrupt-enable addresses reach the divisor's low and
    // high bytes (16550 layout). That is why the high byte goes to SocUartRegisterIer here.
    write(id, SocUartRegisterLcr, kSocUartLcrDlab);
    write(id, SocUartRegisterData, (divisor_64 >> 6) & 0xFF);
    write(id, SocUartRegisterIer, divisor_64 >> 14);
    write(id, SocUartRegisterDlf, divisor_64 & 0x3F);
    // 8 data bits, 1 stop bit, no parity; the latch closes.
    write(id, SocUartRegisterLcr, kSocUartLcr8Data);
}

void kesu_hal_serial_set_hw_flow_control(KesuHalSerialHandle* handle, KesuHalSerialHwFlowControl mode) {
    const KesuHalSerialId id = initialised_id(handle);
    // Other ports only get the control register written; only USART0 has RTS and CTS pins to move.
    // A mode outside the two cases reaches kesu_check(false).
    switch (mode) {
        case KesuHalSerialHwFlowControlNone:
            write(id, SocUartRegisterMcr, 0);
            if (id == KesuHalSerialIdUsart0) {
                kesu_hal_gpio_init_simple(&gpio_usart0_cts, GpioModeInput);
                kesu_hal_gpio_init_simple(&gpio_usart0_rts, GpioModeInput);
            }
            return;
        case KesuHalSerialHwFlowControlRtsCts:
            write(id, SocUartRegisterMcr, kSocUartMcrRts | kSocUartMcrAfce);
            if (id == KesuHalSerialIdUsart0) {
                kesu_hal_gpio_init_ex(&gpio_usart0_cts, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn2USART0_CTS);
                kesu_hal_gpio_init_ex(&gpio_usart0_rts, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
                                      GpioAltFn2USART0_RTS);
            }
            return;
    }
    kesu_check(false);
}

void kesu_hal_serial_set_rx_callback(KesuHalSerialHandle* handle, KesuHalSerialRxCallback callback, void* context) {
    // Uses checked_id only, so callbacks can be set before init. Deinit clears them.
    const KesuHalSerialId id = checked_id(handle);
    kesu_hal_serial[id].rx_callback = callback;
    kesu_hal_serial[id].rx_callback_context = context;
}

void kesu_hal_serial_set_tx_callback(KesuHalSerialHandle* handle, KesuHalSerialTxCallback callback, void* context) {
    const KesuHalSerialId id = checked_id(handle);
    kesu_hal_serial[id].tx_callback = callback;
    kesu_hal_serial[id].tx_callback_context = context;
}

size_t kesu_hal_serial_tx(KesuHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    const KesuHalSerialId id = initialised_id(handle);
    kesu_check(buffer != nullptr);
    kesu_check(size > 0);
    // One deadline for the whole call. It limits the waits for room only:
    // a byte that finds room is written, so a zero time-out writes what
    // fits now, and a transmitter held by flow control cannot keep a
    // bounded call spinning.
    const Deadline deadline(timeout_ms);
    // `written` counts the bytes stored; it is returned as the short count when the deadline
    // passes. Example: a 10-byte call with time-out 0 that finds the FIFO full after 4 bytes
    // returns 4.
    for (size_t written = 0; written < size; ++written) {
        while ((read(id, SocUartRegisterUsr) & kSocUartUsrTxFifoNotFull) == 0) {
            if (deadline.passed()) {
                return written;
            }
        }
        write(id, SocUartRegisterData, buffer[written]);
    }
    return size;
}

bool kesu_hal_serial_tx_wait_complete(KesuHalSerialHandle* handle, uint32_t timeout_ms) {
    const KesuHalSerialId id = initialised_id(handle);
    const Deadline deadline(timeout_ms);
    for (;;) {
        // Looks at the status register's FIFO-empty flag, unlike kesu_hal_serial_suspend, which
        // waits on the line status's transmitter-empty bit.
        if ((read(id, SocUartRegisterUsr) & kSocUartUsrTxFifoEmpty) != 0) {
            return true;
        }
        if (deadline.passed()) {
            return false;
        }
    }
}

bool kesu_hal_serial_rx_available(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = initialised_id(handle);
    return (read(id, SocUartRegisterUsr) & kSocUartUsrRxFifoNotEmpty) != 0;
}

uint8_t kesu_hal_serial_rx(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = initialised_id(handle);
    // Reads the data register unconditionally, with no check of the receive FIFO.
    return static_cast<uint8_t>(read(id, SocUartRegisterData));
}

void kesu_hal_serial_clear(KesuHalSerialHandle* handle, KesuHalSerialDirection direction) {
    const KesuHalSerialId id = initialised_id(handle);
    // Each requested direction is reset and then waited on in turn, so both are done when the call
    // returns. Both waits spin with no time-out.
    if ((direction & KesuHalSerialDirectionTx) != 0) {
        write(id, SocUartRegisterSrr, kSocUartSrrTxFifoReset);
        while ((read(id, SocUartRegisterUsr) & kSocUartUsrTxFifoEmpty) == 0) {
        }
    }
    if ((direction & KesuHalSerialDirectionRx) != 0) {
        write(id, SocUartRegisterSrr, kSocUartSrrRxFifoReset);
        while ((read(id, SocUartRegisterUsr) & kSocUartUsrRxFifoNotEmpty) != 0) {
        }
    }
}

bool kesu_hal_serial_get_pin_state(KesuHalSerialHandle* handle, KesuHalSerialPin pin) {
    // Uses checked_id only; the pin is read through the GPIO driver, so no UART clock is needed.
    const KesuHalSerialId id = checked_id(handle);
    kesu_check(pin <= KesuHalSerialPinCts);
    const GpioPin* gpio = kesu_hal_serial_resources[id].gpio[pin];
    kesu_check(gpio != nullptr);
    return kesu_hal_gpio_read(gpio);
}

void kesu_hal_serial_async_rx_start(KesuHalSerialHandle* handle, bool report_errors) {
    const KesuHalSerialId id = initialised_id(handle);
    const uint32_t irq = kesu_hal_serial_resources[id].irqn;
    // Overwrites the whole enable register, turning off any interrupt not named here. DLAB is
    // clear after set_baud_rate, so this reaches the enable register, not the divisor.
    write(id, SocUartRegisterIer, kSocUartIerErbfi | (report_errors ? kSocUartIerElsi : 0));
    // Clearing a pending request left from before stops the handler from running the moment the
    // line is enabled.
    core_nvic_clear_pending(irq);
    core_nvic_set_priority(irq, kUartIrqPriority);
    core_nvic_enable(irq);
}

void kesu_hal_serial_async_rx_stop(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = initialised_id(handle);
    const uint32_t irq = kesu_hal_serial_resources[id].irqn;
    // The line is disabled before the port's enables are cleared, so the handler cannot run
    // halfway through. The pending clear then keeps a later start from seeing a request raised in
    // between.
    core_nvic_disable(irq);
    write(id, SocUartRegisterIer, 0);
    core_nvic_clear_pending(irq);
}

void kesu_hal_serial_suspend(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = initialised_id(handle);
    // Bytes still in the transmitter would stop half-sent with the clock.
    while ((read(id, SocUartRegisterLsr) & kSocUartLsrTransmitterEmpty) == 0) {
    }
    // Clocks go off in the reverse order of resume, serial clock first. ULPSS_CLK stays on; only
    // deinit turns it off. The Max case is unreachable after initialised_id.
    switch (id) {
        case KesuHalSerialIdUsart0:
            kesu_hal_bus_disable(KesuHalBusUSART1_SCLK);
            kesu_hal_bus_disable(KesuHalBusUSART1_PCLK);
            return;
        case KesuHalSerialIdUart1:
            kesu_hal_bus_disable(KesuHalBusUSART2_SCLK);
            kesu_hal_bus_disable(KesuHalBusUSART2_PCLK);
            return;
        case KesuHalSerialIdUlpuart:
            kesu_hal_bus_disable(KesuHalBusUlpSCLK_UART);
            kesu_hal_bus_disable(KesuHalBusUlpPCLK_UART);
            return;
        case KesuHalSerialIdMax:
            break;
    }
}

void kesu_hal_serial_resume(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = initialised_id(handle);
    // Only the bus clocks are re-enabled; clock source, divider and pins are not redone, and the
    // registers keep their contents.
    switch (id) {
        case KesuHalSerialIdUsart0:
            kesu_hal_bus_enable(KesuHalBusUSART1_PCLK);
            kesu_hal_bus_enable(KesuHalBusUSART1_SCLK);
            return;
        case KesuHalSerialIdUart1:
            kesu_hal_bus_enable(KesuHalBusUSART2_PCLK);
            kesu_hal_bus_enable(KesuHalBusUSART2_SCLK);
            return;
        case KesuHalSerialIdUlpuart:
            kesu_hal_bus_enable(KesuHalBusUlpPCLK_UART);
            kesu_hal_bus_enable(KesuHalBusUlpSCLK_UART);
            return;
        case KesuHalSerialIdMax:
            break;
    }
}

void kesu_hal_serial_dma_init(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = dma_id(handle);
    const KesuHalSerialResources& resources = kesu_hal_serial_resources[id];
    // One critical section: a completion interrupt sees both callbacks of
    // the port or neither, and no stale request of an earlier transfer.
    KesuCriticalScope critical;
    kesu_hal_dma_stop_channel(resources.dma_tx_channel);
    kesu_hal_dma_stop_channel(resources.dma_rx_channel);
    kesu_hal_dma_set_callback(resources.dma_tx_channel, &dma_tx_done, handle);
    kesu_hal_dma_set_callback(resources.dma_rx_channel, &dma_rx_done, handle);
}

void kesu_hal_serial_dma_deinit(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = dma_id(handle);
    const KesuHalSerialResources& resources = kesu_hal_serial_resources[id];
    // The channels are stopped before the callbacks are cleared, inside one critical section, so a
    // transfer in flight cannot complete between the two steps.
    KesuCriticalScope critical;
    kesu_hal_dma_stop_channel(resources.dma_tx_channel);
    kesu_hal_dma_stop_channel(resources.dma_rx_channel);
    kesu_hal_dma_set_callback(resources.dma_tx_channel, nullptr, nullptr);
    kesu_hal_dma_set_callback(resources.dma_rx_channel, nullptr, nullptr);
}

void kesu_hal_serial_dma_tx(KesuHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    const KesuHalSerialId id = dma_id(handle);
    check_dma_buffer(buffer, size);
    // The source address steps one byte at a time through `buffer`, and the destination stays on
    // the data register. The 32-bit cast is sound because check_dma_buffer bounded the end
    // address.
    const KesuHalDmaTransfer transfer = {
        .src_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)),
        .dst_address = soc_uart_register_address(regs(id), SocUartRegisterData),
        .count = static_cast<uint32_t>(size),
        .type = KesuHalDmaTransferTypeSimple,
        .src_width = KesuHalDmaDataWidth8,
        .src_increment = KesuHalDmaAddressIncrement8,
        .dst_width = KesuHalDmaDataWidth8,
        .dst_increment = KesuHalDmaAddressIncrementNone,
    };
    kesu_hal_dma_init_channel(kesu_hal_serial_resources[id].dma_tx_channel, &transfer);
}

void kesu_hal_serial_dma_rx_start(KesuHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    const KesuHalSerialId id = dma_id(handle);
    check_dma_buffer(buffer, size);
    const KesuHalDmaTransfer transfer = {
        .src_address = soc_uart_register_address(regs(id), SocUartRegisterData),
        .dst_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)),
        .count = static_cast<uint32_t>(size),
        .type = KesuHalDmaTransferTypeSimple,
        .src_width = KesuHalDmaDataWidth8,
        .src_increment = KesuHalDmaAddressIncrementNone,
        .dst_width = KesuHalDmaDataWidth8,
        .dst_increment = KesuHalDmaAddressIncrement8,
    };
    // The size is recorded before the channel starts, so a stop at any time can subtract the
    // remaining count from it. A new start replaces any earlier recorded size of the port.
    dma_rx_size[id] = size;
    kesu_hal_dma_init_channel(kesu_hal_serial_resources[id].dma_rx_channel, &transfer);
}

size_t kesu_hal_serial_dma_rx_stop(KesuHalSerialHandle* handle) {
    const KesuHalSerialId id = dma_id(handle);
    const uint32_t left = kesu_hal_dma_stop_channel(kesu_hal_serial_resources[id].dma_rx_channel);
    // Example: a 64-byte receive stopped with 24 left reports 40. A remaining count above the
    // recorded size (for example, nothing started, size 0) reports 0.
    const size_t received = left <= dma_rx_size[id] ? dma_rx_size[id] - left : 0;
    // Resetting the size makes a second stop with no new start report 0.
    dma_rx_size[id] = 0;
    return received;
}

// The three ports' interrupt entries (lines listed in the resources table). Each one drains every
// pending cause of its port through serve_interrupt.
void kesu_hal_serial_usart0_handler() {
    serve_interrupt(KesuHalSerialIdUsart0);
}

void kesu_hal_serial_uart1_handler() {
    serve_interrupt(KesuHalSerialIdUart1);
}

void kesu_hal_serial_ulpuart_handler() {
    serve_interrupt(KesuHalSerialIdUlpuart);
}
