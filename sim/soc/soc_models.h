// The SoC's peripheral models as a whole, host side.
#pragma once

namespace wren::sim::soc {

// Puts every peripheral model back to its power-on state, as a chip reset
// does (the generator's seed and the log sink, which belong to the process,
// stay). A process simulates one chip from power-on, so only a harness that
// runs several chips one after another in one process needs this, between
// two runs.
void soc_models_reset();

}  // namespace wren::sim::soc
