// Log routing to the low-power UART, until the serial driver takes over.
#include "targets/wren/kesu_hal/serial_control.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "sim/soc/log_uart.h"

namespace {

constexpr uint32_t kLogBaudMin = 9600;
constexpr uint32_t kLogBaudMax = 4'000'000;

// Runs on whichever thread logs, and with interrupts masked for the crash
// report: the UART's transmit never blocks.
void log_to_ulp_uart(const uint8_t* data, size_t size, void* /*context*/) {
    log_uart_write(data, size);
}

constexpr KesuLogHandler kUlpUartLogHandler = {.callback = &log_to_ulp_uart, .context = nullptr};

// The port the log writes to now; KesuHalSerialIdMax for none.
KesuHalSerialId log_serial = KesuHalSerialIdMax;

}  // namespace

void kesu_hal_serial_control_set_logging_config(KesuHalSerialId id, uint32_t baudrate) {
    kesu_check(static_cast<uint32_t>(id) <= KesuHalSerialIdMax);
    kesu_check(baudrate >= kLogBaudMin && baudrate <= kLogBaudMax);
    if (log_serial == KesuHalSerialIdUlpuart) {
        kesu_log_remove_handler(kUlpUartLogHandler);
        log_serial = KesuHalSerialIdMax;
    }
    if (id == KesuHalSerialIdUlpuart) {
        kesu_log_add_handler(kUlpUartLogHandler);
        log_serial = KesuHalSerialIdUlpuart;
    }
}
