// Where the low-power UART's output goes on the host: the log sink.
//
// The sink is a UART endpoint attached to the low-power UART from the start
// (uart_model(SocUartUlp)); every byte the firmware transmits there reaches
// it one byte time after leaving the transmit FIFO, at the rate the firmware
// programmed. Attaching another endpoint to that UART takes its place;
// attaching log_uart_endpoint() again brings it back. Simulation thread only
// (the setters below too, unless no chip runs).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sim/soc/uart_model.h"

// Where the bytes go; an empty function restores the default, the process's
// standard output (flushed at every line end, so the log keeps pace with
// the chip; a partial line is flushed when the program flushes its output).
void log_uart_set_sink(std::function<void(std::string_view)> sink);
// Sends the bytes to the file at `path` instead (created or truncated;
// flushed at every line end). False, with the sink unchanged, when the file
// cannot be opened.
bool log_uart_set_file(const std::string& path);

namespace wren::sim::soc {

// The endpoint that feeds the sink.
UartEndpoint& log_uart_endpoint();

}  // namespace wren::sim::soc
