#include "targets/wren/kesu_hal/kesu_hal.h"

#include "targets/wren/kesu_hal/bus.h"
#include "targets/wren/kesu_hal/clock.h"
#include "targets/wren/kesu_hal/cortex.h"
#include "targets/wren/kesu_hal/dma.h"
#include "targets/wren/kesu_hal/interrupt.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"
#include "targets/wren/kesu_hal/memory.h"
#include "targets/wren/kesu_hal/os.h"
#include "targets/wren/kesu_hal/pwm.h"
#include "targets/wren/kesu_hal/random.h"
#include "targets/wren/kesu_hal/resources.h"
#include "targets/wren/kesu_hal/serial_control.h"
#include "targets/wren/kesu_hal/sl_mbedtls.h"

void kesu_hal_init_early() {
    // On the chip the vector table is part of the image and in place from
    // reset; here it is filled before anything could raise an exception.
    kesu_hal_interrupt_install_vectors();
    kesu_hal_cortex_init_early();
    kesu_hal_clock_init_early();
    kesu_hal_bus_init_early();
    kesu_hal_dma_init_early();
    kesu_hal_resources_init_early();
    kesu_hal_os_init();
}

void kesu_hal_init() {
    kesu_hal_memory_init();
    kesu_hal_clock_init();
    kesu_hal_random_init();
    kesu_hal_serial_control_init();
    kesu_hal_interrupt_init();
    kesu_hal_resources_init();
    kesu_hal_pwm_init();
    sl_mbedtls_init();
}

void kesu_hal_debug_enable() {}
