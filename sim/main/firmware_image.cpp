// The program image the simulated core boots: the firmware itself. Its
// main() is compiled as wren_firmware_main (the process's own main is the
// simulator's), and the reset handler enters it here once the start-up code
// has run.
#include "sim/main/image.h"

int wren_firmware_main();

namespace wren::sim {

void image_main() {
    wren_firmware_main();
}

}  // namespace wren::sim
