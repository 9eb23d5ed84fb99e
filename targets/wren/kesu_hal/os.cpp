#include "targets/wren/kesu_hal/os.h"

#include "lib/kesu/core/log.h"
#include "lib/rtos/port.h"
#include "lib/rtos/rtos.h"
#include "sim/soc/core.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"

void kesu_hal_os_init() {
    KESU_LOG_I("KesuHalOs", "Init OK");
}

void kesu_hal_os_tick() {
    // The tick runs from the moment the clock bring-up starts it, which may
    // be before the scheduler has its tasks and lists ready.
    if (rtos::scheduler_state() != rtos::SchedulerState::NotStarted) {
        xPortSysTickHandler();
    }
}

void kesu_hal_os_systick_handler() {
    const uint32_t start = kesu_hal_interrupt_account_begin();
    kesu_hal_os_tick();
    kesu_hal_interrupt_account_end(start);
}
