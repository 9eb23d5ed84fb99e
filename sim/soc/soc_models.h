// The SoC's peripheral models as a whole, host side.
#pragma once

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

}  // namespace wren::sim::soc
