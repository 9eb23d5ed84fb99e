/*
 * Maps the firmware's UART register-block pointers, which carry bus addresses, to the process's
 * UartPort models and forwards register and clock calls to them.
 */
#include "sim/soc/uart.h"

#include <cstdint>

#include "sim/engine/engine.h"
#include "sim/soc/uart_model_impl.h"

namespace {

using wren::sim::engine;
using wren::sim::soc::uart_port;
using wren::sim::soc::uart_port_at;
using wren::sim::soc::UartPort;

// The register block's pointer is its bus address, as on the chip; it is
// never dereferenced here, only mapped back to its UART.
uint32_t address_of(const SocUartRegs* uart) {
    // Only the low 32 bits of the pointer are kept, as a bus address.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uart));
}

UartPort& port_of(const SocUartRegs* uart) {
    UartPort* port = uart_port_at(address_of(uart));
    // A port found for the address must also start exactly there, so a pointer inside a block is
    // refused.
    if (port == nullptr || port->info().bus_base != address_of(uart)) {
        engine().halt("uart: no UART register block at this address");
    }
    return *port;
}

}  // namespace

SocUartRegs* soc_uart(SocUartId id) {
    // Hands back the port's bus base as a pointer, which port_of later maps back.
    return reinterpret_cast<SocUartRegs*>(static_cast<uintptr_t>(uart_port(id).info().bus_base));
}

uint32_t soc_uart_register_address(const SocUartRegs* uart, SocUartRegister reg) {
    // The register value is added as a byte offset to the block's address.
    return address_of(uart) + static_cast<uint32_t>(reg);
}

uint32_t soc_uart_read(SocUartRegs* uart, SocUartRegister reg) {
    return port_of(uart).read(reg);
}

void soc_uart_write(SocUartRegs* uart, SocUartRegister reg, uint32_t value) {
    port_of(uart).write(reg, value);
}

// The clock calls take an id rather than a register block, so they skip the address lookup.
void soc_uart_clock_select(SocUartId id, uint32_t source) {
    uart_port(id).clock_select(source);
}

bool soc_uart_clock_switch_done(SocUartId id) {
    return uart_port(id).clock_switch_done();
}

void soc_uart_clock_set_divider(SocUartId id, uint32_t divider) {
    uart_port(id).clock_set_divider(divider);
}
