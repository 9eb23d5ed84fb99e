/*
 * Test image that echoes everything received on USART0 back out at 11.25 Mbaud with RTS/CTS flow
 * control, while the log goes to the ULP UART and OK button presses are logged. The receive
 * interrupt copies FIFO bytes into a stream buffer, and the echo thread drains it in 64-byte
 * chunks, logs each CTS change and holds transmission while CTS is high. A second thread waits on
 * a flag that the button interrupt sets. init_task must create rx_buffer before starting the echo
 * thread, because the receive interrupt writes into it once reception starts.
 */
#include "targets/wren/test_images/serial_echo/serial_echo.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/stream_buffer.h"
#include "lib/kesu/core/thread.h"
#include "targets/wren/kesu_hal/gpio.h"
#include "targets/wren/kesu_hal/kesu_hal.h"
#include "targets/wren/kesu_hal/resources.h"
#include "targets/wren/kesu_hal/serial.h"
#include "targets/wren/kesu_hal/serial_control.h"

namespace {

constexpr const char* kTag = "SerialEcho";
constexpr uint32_t kLinkBaud = 11'250'000;
constexpr uint32_t kLogBaud = 230'400;
constexpr size_t kRxBufferBytes = 1024;
// How often the echo thread looks at its CTS input when nothing arrives.
constexpr uint32_t kCtsPollMs = 5;
constexpr uint32_t kButtonFlag = 1;

KesuStreamBuffer* rx_buffer = nullptr;
// Set by the button thread itself before it registers the interrupt callback, so on_ok_button
// never sees it null.
KesuThreadId buttons_thread = nullptr;

// Interrupt context: moves what the receive FIFO holds into the buffer; the
// echo thread does the rest.
void on_usart0_rx(KesuHalSerialHandle* handle, KesuHalSerialRxEvent event, void* /*context*/) {
    if ((event & (KesuHalSerialRxEventData | KesuHalSerialRxEventIdle)) == 0) {
        return;
    }
    // Reads at most 16 bytes per call; any further bytes stay in the FIFO.
    uint8_t bytes[16];
    size_t n = 0;
    while (kesu_hal_serial_rx_available(handle) && n < sizeof bytes) {
        bytes[n++] = kesu_hal_serial_rx(handle);
    }
    // Waits zero ticks, so the interrupt never blocks on a full buffer.
    kesu_stream_buffer_send(rx_buffer, bytes, n, 0);
}

void log_cts(bool high) {
    if (high) {
        KESU_LOG_I(kTag, "CTS high: host holds off");
    } else {
        KESU_LOG_I(kTag, "CTS low: host ready");
    }
}

// Logs only on a change and updates the caller's copy, so a steady CTS line produces a single log
// entry.
void watch_cts(KesuHalSerialHandle* port, bool& high) {
    const bool now = kesu_hal_serial_get_pin_state(port, KesuHalSerialPinCts);
    if (now != high) {
        high = now;
        log_cts(high);
    }
}

int32_t echo_thread(void* /*context*/) {
    KesuHalSerialHandle* port = kesu_hal_serial_control_acquire(KesuHalSerialIdUsart0);
    // Acquire returns null when another user already holds USART0; this image treats that as
    // fatal.
    kesu_check(port != nullptr);
    kesu_hal_serial_init(port, kLinkBaud);
    kesu_hal_serial_set_hw_flow_control(port, KesuHalSerialHwFlowControlRtsCts);
    kesu_hal_serial_set_rx_callback(port, &on_usart0_rx, nullptr);
    kesu_hal_serial_async_rx_start(port, /*report_errors=*/false);
    KESU_LOG_I(kTag, "USART0 at %lu baud with RTS/CTS, echoing", static_cast<unsigned long>(kLinkBaud));

    bool cts_high = kesu_hal_serial_get_pin_state(port, KesuHalSerialPinCts);
    log_cts(cts_high);
    uint8_t bytes[64];
    for (;;) {
        // Waits at most 5 ms, so CTS is still checked when the link is silent; on time-out n is 0
        // and the send loop is skipped.
        const size_t n = kesu_stream_buffer_receive(rx_buffer, bytes, sizeof bytes, kCtsPollMs);
        watch_cts(port, cts_high);
        size_t sent = 0;
        while (sent < n) {
            // The transmitter holds while CTS is high: wait for the host here
            // instead of spinning on a full transmit FIFO.
            while (cts_high) {
                kesu_delay_ms(1);
                watch_cts(port, cts_high);
            }
            // A send may place fewer bytes than asked within 5 ms, and sent accumulates the count.
            // For example, if n is 64 and this returns 16, the next call starts at bytes + 16 with
            // 48 left.
            sent += kesu_hal_serial_tx(port, bytes + sent, n - sent, kCtsPollMs);
            watch_cts(port, cts_high);
        }
    }
}

// Interrupt context: wakes the thread that logs.
void on_ok_button(void* /*context*/) {
    kesu_thread_flags_set(buttons_thread, kButtonFlag);
}

int32_t buttons_thread_body(void* /*context*/) {
    buttons_thread = kesu_thread_get_current_id();
    kesu_hal_resources_init_input_pins(GpioModeInput);
    kesu_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, &on_ok_button, nullptr);
    KESU_LOG_I(kTag, "Watching the OK button");
    for (;;) {
        // Presses that arrive before the thread wakes set the same flag, so they produce one log
        // line.
        kesu_thread_flags_wait(kButtonFlag, KesuFlagWaitAny, KesuWaitForever);
        KESU_LOG_I(kTag, "OK button interrupt");
    }
}

int32_t init_task(void* /*context*/) {
    kesu_hal_init();
    // The log goes to the ULP UART, which keeps it off USART0.
    kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
    rx_buffer = kesu_stream_buffer_alloc(kRxBufferBytes, 1);
    kesu_thread_start(kesu_thread_alloc_ex("SerialEcho", 2048, &echo_thread, nullptr));
    kesu_thread_start(kesu_thread_alloc_ex("Buttons", 1024, &buttons_thread_body, nullptr));
    kesu_background();
}

}  // namespace

int serial_echo_main() {
    kesu_init();
    kesu_log_set_level(KesuLogLevelDebug);
    kesu_hal_init_early();
    kesu_thread_start(kesu_thread_alloc_ex("Init", 1024, &init_task, nullptr));
    kesu_run();
    kesu_crash("Kernel is Dead");
}
