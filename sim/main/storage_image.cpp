// The storage test image as the program image the simulated core boots.
#include "targets/wren/test_images/storage/storage_image.h"

#include "sim/main/image.h"

namespace wren::sim {

void image_main() {
    storage_image_main();
}

}  // namespace wren::sim
