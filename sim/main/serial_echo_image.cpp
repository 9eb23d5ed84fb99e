// The serial echo image as the program image the simulated core boots.
#include "sim/main/image.h"
#include "targets/wren/test_images/serial_echo/serial_echo.h"

namespace wren::sim {

void image_main() {
    serial_echo_main();
}

}  // namespace wren::sim
