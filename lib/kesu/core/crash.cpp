// First cut of the crash path: stops the core with the message. The full
// report (registers, stack and heap figures) replaces this.
#include "lib/kesu/core/check.h"
#include "sim/soc/core.h"

const char* volatile __kesu_check_message = nullptr;
volatile uint32_t __kesu_check_registers[13] = {};

void __kesu_crash_implementation(const char* message) {
    core_disable_irq();
    __kesu_check_message = message;
    const char* text = message;
    if (message == KESU_CRASH_CODE_NONE) {
        text = "Fatal Error";
    } else if (message == KESU_CRASH_CODE_ASSERT) {
        text = "kesu_assert failed";
    } else if (message == KESU_CRASH_CODE_CHECK) {
        text = "kesu_check failed";
    }
    core_halt(text);
}
