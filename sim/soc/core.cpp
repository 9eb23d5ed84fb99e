/*
 * Implements the core's firmware calls by forwarding each to the engine: the cpu object for
 * PRIMASK, BASEPRI, vectors and the NVIC, the SysTick object for its registers, and the core debug
 * state for the cycle counter. NVIC calls take interrupt numbers and add exc::kFirstIrq to reach
 * exception numbers, while the vector and system-priority calls pass exception numbers unchanged.
 */
#include "sim/soc/core.h"

#include "sim/engine/engine.h"

namespace {

using wren::sim::engine;
namespace exc = wren::sim::exception;

}  // namespace

uint32_t core_get_ipsr() {
    return engine().cpu().ipsr();
}

bool core_get_primask() {
    return engine().cpu().primask();
}

void core_disable_irq() {
    engine().cpu().set_primask(true);
}

void core_enable_irq() {
    engine().cpu().set_primask(false);
}

uint32_t core_get_basepri() {
    return engine().cpu().basepri();
}

void core_set_basepri(uint32_t value) {
    // Only the low 8 bits are kept; higher bits of `value` are dropped.
    engine().cpu().set_basepri(static_cast<uint8_t>(value));
}

// Memory is sequentially consistent in the simulation: barriers order
// nothing further, but they stay in the firmware where the core needs them.
void core_dsb() {}
void core_isb() {}
void core_dmb() {}

void core_wfi() {
    engine().wait_for_interrupt();
}

bool core_debugger_attached() {
    return engine().core_debug().debugger_attached;
}

void core_halt(const char* reason) {
    // Interrupts are masked before the halt so none is taken on the way; a null reason is reported
    // as "halted".
    engine().cpu().set_primask(true);
    engine().halt(reason != nullptr ? reason : "halted");
}

void core_vector_set(uint32_t exception_number, CoreIsr handler, const char* name) {
    engine().cpu().install(exception_number, handler, name);
}

void core_nvic_enable(uint32_t irq) {
    engine().cpu().enable_irq(irq);
}

void core_nvic_disable(uint32_t irq) {
    engine().cpu().disable_irq(irq);
}

void core_nvic_set_pending(uint32_t irq) {
    engine().cpu().set_pending(exc::kFirstIrq + irq);
}

void core_nvic_clear_pending(uint32_t irq) {
    engine().cpu().clear_pending(exc::kFirstIrq + irq);
}

void core_nvic_set_priority(uint32_t irq, uint8_t priority) {
    engine().cpu().set_priority(exc::kFirstIrq + irq, priority);
}

void core_set_system_priority(uint32_t exception_number, uint8_t priority) {
    engine().cpu().set_priority(exception_number, priority);
}

void core_pend_sv() {
    engine().cpu().set_pending(exc::kPendSv);
}

void core_systick_set_reload(uint32_t reload) {
    engine().systick().write_reload(reload);
}

void core_systick_clear_current() {
    engine().systick().write_current(0);
}

void core_systick_set_control(uint32_t control) {
    engine().systick().write_control(control);
}

void core_dwt_enable_cycle_counter() {
    auto& debug = engine().core_debug();
    debug.cycle_counter_enabled = true;
    // The counter starts from zero by taking the engine's current cycle count as its base.
    debug.cycle_counter_base = engine().cycles();
}

uint32_t core_dwt_cycle_count() {
    auto& e = engine();
    // The counter only counts once enabled; reading it still lets time pass,
    // as a spin loop on it would.
    const uint32_t now = e.read_cycle_counter();
    // A disabled counter reads 0, yet the read above has already let cycles pass.
    if (!e.core_debug().cycle_counter_enabled) {
        return 0;
    }
    // The difference is taken modulo 2^32, so it holds across a wrap: base 0xFFFFFFF0 and now 0x10
    // give 0x20.
    return now - static_cast<uint32_t>(e.core_debug().cycle_counter_base);
}

uint32_t core_clock_hz() {
    return engine().core_clock_hz();
}
