/*
 * Resets, drains and sizes the peripheral models of the process's chip together, reaching each
 * model through its process-wide accessor.
 */
#include "sim/soc/soc_models.h"

#include "sim/soc/clock_model.h"
#include "sim/soc/fault_status_model.h"
#include "sim/soc/gpio_model.h"
#include "sim/soc/pwm_model.h"
#include "sim/soc/qei_model.h"
#include "sim/soc/trng_model.h"
#include "sim/soc/uart_model_impl.h"
#include "sim/soc/udma_model.h"

namespace wren::sim::soc {

void soc_models_reset() {
    clock_model().reset();
    trng_model().reset();
    fault_status_model().reset();
    gpio_model().reset();
    pwm_model().reset();
    qei_model().reset();
    // Each UART id from 0 up to SocUartCount is reset in turn.
    for (unsigned id = 0; id < SocUartCount; ++id) {
        uart_port(static_cast<SocUartId>(id)).reset();
    }
    udma_model().reset();
}

size_t soc_models_receive_room(SocUartId id) {
    const UartPort& port = uart_port(id);
    // Free FIFO space plus bytes the receive DMA still takes, less bytes already on their way: 16
    // free, 100 left in the DMA and 20 pending give 96.
    const size_t room = port.receive_room() + udma_model().receive_bytes_left(id);
    const size_t waiting = port.send_pending();
    // More bytes pending than room gives 0 rather than wrapping the unsigned difference.
    return room > waiting ? room - waiting : 0;
}

void soc_models_flush() {
    for (unsigned id = 0; id < SocUartCount; ++id) {
        uart_port(static_cast<SocUartId>(id)).flush();
    }
}

}  // namespace wren::sim::soc
