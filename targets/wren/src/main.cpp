// The firmware's entry: brings the kernel layer up, starts the bootstrap
// thread "Init" and hands the processor to the scheduler. "Init" brings the
// hardware abstraction up, sends the log to the low-power UART, starts the
// services and start-up hooks, and becomes the thread reaper for good.
//
// On the simulator the process's own main belongs to the simulator: this
// file is compiled with main renamed to wren_firmware_main, which the
// simulated reset handler calls once the start-up code has run.
#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/thread.h"
#include "targets/wren/kesu_hal/kesu_hal.h"
#include "targets/wren/kesu_hal/serial_control.h"

namespace {

constexpr uint32_t kInitStackBytes = 1024;
constexpr uint32_t kLogBaudRate = 230400;

}  // namespace

int32_t init_task(void* /*context*/) {
    kesu_hal_init();
    kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaudRate);
    mirel_init_services();
    kesu_background();
}

int main() {
    kesu_init();
    kesu_log_set_level(KesuLogLevelDebug);
    kesu_hal_init_early();

    // Created before the scheduler runs, so its application id is "driver".
    KesuThread* init = kesu_thread_alloc_ex("Init", kInitStackBytes, &init_task, nullptr);
    kesu_thread_start(init);

    kesu_run();
    kesu_crash("Kernel is Dead");
}
