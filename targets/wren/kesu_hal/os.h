// The hooks between the hardware abstraction and the scheduler.
#pragma once

// Logs "Init OK". From kesu_hal_init_early, after the vector table is set.
void kesu_hal_os_init();
// The system tick's work: the scheduler's tick once the scheduler has been
// started; nothing before. Called from the SysTick exception, whose handler
// measures it into the interrupt time total.
void kesu_hal_os_tick();
