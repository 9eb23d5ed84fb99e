// The serial echo image as the program image the simulated core boots.
#include "sim/main/image.h"
#include "sim/main/test_images/serial_echo.h"

namespace wren::sim {

void image_main() {
    serial_echo_main();
}

}  // namespace wren::sim
