// Board bring-up image: the scheduler with one heartbeat task. It proves the
// core, the tick and the context switch on a fresh build, and is what
// wren-sim boots until the firmware's own entry is linked in its place.
#include <cstdio>

#include "lib/rtos/rtos.h"
#include "sim/engine/engine.h"
#include "sim/main/image.h"

namespace wren::sim {

namespace {

rtos::Task heartbeat_tcb;
uint32_t heartbeat_stack[256];

void heartbeat(void*) {
    std::printf("bring-up image: scheduler running, heartbeat every 1000 ms\n");
    std::fflush(stdout);
    for (uint32_t beat = 1;; ++beat) {
        rtos::task_delay(1000);
        std::printf("heartbeat %u at tick %u\n", beat, rtos::tick_count());
        std::fflush(stdout);
    }
}

}  // namespace

void image_main() {
    rtos::task_create_static(&heartbeat, "Heartbeat", 256, nullptr, 16, heartbeat_stack, &heartbeat_tcb);
    rtos::scheduler_start();
}

}  // namespace wren::sim
