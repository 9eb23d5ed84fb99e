// The program image the simulated core boots: what the reset handler calls
// once the start-up code has run.
#pragma once

namespace wren::sim {

// Entered on the main stack in thread mode, interrupts enabled, the
// scheduler not yet started. Does not return.
void image_main();

}  // namespace wren::sim
