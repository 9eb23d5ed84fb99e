// The SoC's peripheral models as a whole, host side.
#pragma once

#include <cstddef>

#include "sim/soc/uart.h"

namespace wren::sim::soc {

// Puts every peripheral model back to its power-on state, as a chip reset
// does (the generator's seed, the log sink and the endpoints attached to the
// UARTs, which belong to the process, stay). A process simulates one chip
// from power-on, so only a harness that runs several chips one after
// another in one process needs this, between two runs.
void soc_models_reset();

// The chip has stopped (engine().run() returned): hands the outside world
// what the peripherals would still put out after the core stopped, the
// bytes in the UARTs' transmitters above all (the end of a crash report
// written just before the halt). Call it before reading what an endpoint
// received, and before the program exits.
void soc_models_flush();

// Once the chip has stopped: how many more bytes from the outside UART `id`
// still takes. A halted core no longer drains its UART, but the hardware
// around it goes on: the receive FIFO fills, and a receive DMA it was given
// keeps moving bytes to memory until its count is done. Bytes already on
// the wire towards it come first. Past this many, its RTS (with automatic
// flow control) stays high for good.
size_t soc_models_receive_room(SocUartId id);

}  // namespace wren::sim::soc
