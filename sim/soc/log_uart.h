// The low-power UART that carries the firmware's log, reduced to its outside
// end: the bytes the firmware transmits appear at once at a sink on the host.
// No baud timing, FIFO or clock gating is modelled yet; the full UART model
// replaces this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// --- Firmware side -------------------------------------------------------------

// Transmits `size` bytes. Any context, interrupts masked included (the crash
// report is written that way); never blocks.
void log_uart_write(const uint8_t* data, size_t size);

// --- Host side ------------------------------------------------------------------

// Where the transmitted bytes go; an empty function restores the default,
// the process's standard output (flushed on every write, so the log keeps
// pace with the chip).
void log_uart_set_sink(std::function<void(std::string_view)> sink);
