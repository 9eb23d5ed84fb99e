// The interrupt manager.
//
// Every routine here runs from RAM on the chip (the vector table and the
// handlers it points to): the network processor shares the QSPI flash and
// the clock bring-up reprograms its clock, and neither may stall interrupt
// entry.
#include "targets/wren/kesu_hal/interrupt.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "sim/soc/core.h"
#include "sim/soc/fault_status.h"
#include "targets/wren/kesu_hal/dma.h"
#include "targets/wren/kesu_hal/interrupt_internal.h"

KesuHalIterrupt kesu_hal_interrupt;

namespace {

constexpr const char* kTag = "KesuHalInterrupt";

// SoC interrupt numbers of the managed interrupts, indexed by
// KesuHalInterruptId.
constexpr uint32_t kesu_hal_interrupt_irqn[KesuHalInterruptIdMax] = {2, 3, 4, 5, 49};

constexpr uint32_t kExceptionNmi = 2;
constexpr uint32_t kExceptionHardFault = 3;
constexpr uint32_t kExceptionMemManage = 4;
constexpr uint32_t kExceptionBusFault = 5;
constexpr uint32_t kExceptionUsageFault = 6;
constexpr uint32_t kExceptionSvCall = 11;
constexpr uint32_t kExceptionDebugMon = 12;
constexpr uint32_t kExceptionPendSv = 14;
constexpr uint32_t kExceptionSysTick = 15;
constexpr uint32_t kFirstIrqException = 16;

// The core implements six priority bits, the upper six of the byte.
constexpr uint8_t priority_register(uint32_t level) {
    return static_cast<uint8_t>(level << 2);
}
constexpr uint32_t kLowestLevel = 15;

constexpr const char* kExceptionNames[kFirstIrqException] = {
    nullptr, nullptr, nullptr, "HardFault", "MemMgmt",  "BusFault", "UsageFault", nullptr,
    nullptr, nullptr, nullptr, nullptr,     "DebugMon", nullptr,    "PendSV",     "SysTick",
};

// SoC interrupt lines by their hardware names; null where the line is
// unused or its name is not known here.
constexpr uint32_t kSocInterruptLines = 75;
constexpr const char* kSocInterruptNames[kSocInterruptLines] = {
    nullptr,                        // 0
    nullptr,                        // 1
    "TIMER0",                       // 2
    "TIMER1",                       // 3
    "TIMER2",                       // 4
    "TIMER3",                       // 5
    "CAP_SENSOR",                   // 6
    "COMP1",                        // 7
    "COMP2",                        // 8
    nullptr,                        // 9
    "UDMA1",                        // 10: the ULP domain's uDMA
    "ADC",                          // 11
    "ULPSS_UART",                   // 12: the low-power UART
    "I2C2",                         // 13
    nullptr,                        // 14
    "IR_DECODER",                   // 15
    "SSI2",                         // 16
    "FIM",                          // 17
    "ULP_EGPIO_PIN",                // 18
    "ULP_EGPIO_GROUP",              // 19
    "NPSS_TO_MCU_WDT_INTR",         // 20
    "NPSS_TO_MCU_GPIO_INTR",        // 21: the always-on domain's pads
    "NPSS_TO_MCU_CMP_RF_WKP_INTR",  // 22
    "NPSS_TO_MCU_BOD_INTR",         // 23
    "NPSS_TO_MCU_BUTTON_INTR",      // 24
    "NPSS_TO_MCU_SDC_INTR",         // 25
    "NPSS_TO_MCU_WIRELESS_INTR",    // 26
    "NPSS_MCU_INTR",                // 27
    "MCU_CAL_ALARM",                // 28
    "MCU_CAL_RTC",                  // 29
    nullptr,                        // 30
    "GPDMA",                        // 31
    nullptr,                        // 32
    "UDMA0",                        // 33
    "CT",                           // 34
    "HIF0",                         // 35
    "HIF1",                         // 36
    "SIO",                          // 37
    "USART0",                       // 38
    "UART1",                        // 39
    nullptr,                        // 40
    nullptr,                        // 41
    nullptr,                        // 42
    nullptr,                        // 43
    nullptr,                        // 44
    nullptr,                        // 45
    nullptr,                        // 46
    nullptr,                        // 47
    "MCPWM",                        // 48
    "QEI",                          // 49
    "EGPIO_GROUP_0",                // 50
    "EGPIO_GROUP_1",                // 51
    "EGPIO_PIN_0",                  // 52
    "EGPIO_PIN_1",                  // 53
    "EGPIO_PIN_2",                  // 54
    "EGPIO_PIN_3",                  // 55
    "EGPIO_PIN_4",                  // 56
    "EGPIO_PIN_5",                  // 57
    "EGPIO_PIN_6",                  // 58
    "EGPIO_PIN_7",                  // 59
    nullptr,                        // 60
    nullptr,                        // 61
    nullptr,                        // 62
    nullptr,                        // 63
    nullptr,                        // 64
    nullptr,                        // 65
    nullptr,                        // 66
    nullptr,                        // 67
    nullptr,                        // 68
    nullptr,                        // 69
    nullptr,                        // 70
    nullptr,                        // 71
    nullptr,                        // 72
    nullptr,                        // 73
    "TASS_P2P",                     // 74: the network processor's messages
};

template <KesuHalInterruptId id>
void dispatch() {
    // The slot is filled before the line is enabled and emptied after it is
    // disabled, so an empty slot here means the line was enabled behind the
    // manager's back.
    const KesuHalInterruptISRPair pair = kesu_hal_interrupt.isr[id];
    kesu_check(pair.isr != nullptr);
    const uint32_t start = kesu_hal_interrupt_account_begin();
    pair.isr(pair.context);
    kesu_hal_interrupt_account_end(start);
}

// Interrupts without a driver in this firmware are never enabled; should
// one be taken anyway, it is ignored.
void unused_interrupt() {}

}  // namespace

// Measured handlers nest (a higher priority pre-empts a lower one), and the
// outermost one's span already holds every nested one: only the outermost
// adds to the total. The nesting count and the total change with
// interrupts masked, so a handler that pre-empts between a load and a store
// cannot lose its own update.
uint32_t kesu_hal_interrupt_account_begin() {
    const bool was_masked = core_get_primask();
    core_disable_irq();
    kesu_hal_interrupt.measured_nesting++;
    const uint32_t start = core_dwt_cycle_count();
    if (!was_masked) {
        core_enable_irq();
    }
    return start;
}

void kesu_hal_interrupt_account_end(uint32_t start) {
    const bool was_masked = core_get_primask();
    core_disable_irq();
    kesu_hal_interrupt.measured_nesting--;
    if (kesu_hal_interrupt.measured_nesting == 0) {
        kesu_hal_interrupt.counter_time_in_isr_total += core_dwt_cycle_count() - start;
    }
    if (!was_masked) {
        core_enable_irq();
    }
}

void kesu_hal_interrupt_install_vectors() {
    core_vector_set(kExceptionNmi, &kesu_hal_fault_nmi_handler, nullptr);
    core_vector_set(kExceptionHardFault, &kesu_hal_fault_hard_fault_handler, nullptr);
    core_vector_set(kExceptionMemManage, &kesu_hal_fault_mem_manage_handler, nullptr);
    core_vector_set(kExceptionBusFault, &kesu_hal_fault_bus_fault_handler, nullptr);
    core_vector_set(kExceptionUsageFault, &kesu_hal_fault_usage_fault_handler, nullptr);
    core_vector_set(kExceptionDebugMon, &kesu_hal_fault_debug_mon_handler, nullptr);
    core_vector_set(kExceptionSysTick, &kesu_hal_os_systick_handler, nullptr);
    for (uint32_t irq = 0; irq < kSocInterruptLines; ++irq) {
        core_vector_set(kFirstIrqException + irq, &unused_interrupt, kSocInterruptNames[irq]);
    }
    constexpr CoreIsr dispatchers[KesuHalInterruptIdMax] = {
        &dispatch<KesuHalInterruptIdTimer0>, &dispatch<KesuHalInterruptIdTimer1>, &dispatch<KesuHalInterruptIdTimer2>,
        &dispatch<KesuHalInterruptIdTimer3>, &dispatch<KesuHalInterruptIdQEI>,
    };
    for (uint32_t id = 0; id < KesuHalInterruptIdMax; ++id) {
        const uint32_t irq = kesu_hal_interrupt_irqn[id];
        core_vector_set(kFirstIrqException + irq, dispatchers[id], kSocInterruptNames[irq]);
    }
    // Drivers with handlers of their own (not managed by id).
    constexpr struct {
        uint32_t irq;
        CoreIsr handler;
    } driver_handlers[] = {
        {38, &kesu_hal_serial_usart0_handler},  {39, &kesu_hal_serial_uart1_handler},
        {12, &kesu_hal_serial_ulpuart_handler}, {33, &kesu_hal_dma_udma0_handler},
        {10, &kesu_hal_dma_udma1_handler},      {31, &kesu_hal_dma_gpdma_handler},
    };
    for (const auto& driver : driver_handlers) {
        core_vector_set(kFirstIrqException + driver.irq, driver.handler, kSocInterruptNames[driver.irq]);
    }
    kesu_hal_gpio_install_vectors();
}

void kesu_hal_interrupt_init() {
    core_set_system_priority(kExceptionSvCall, priority_register(0));
    core_set_system_priority(kExceptionPendSv, priority_register(kLowestLevel));
    core_fault_enable(kCoreFaultEnableMemManage | kCoreFaultEnableBus | kCoreFaultEnableUsage);
    KESU_LOG_I(kTag, "Init OK");
}

void kesu_hal_interrupt_set_isr_ex(KesuHalInterruptId id, KesuHalInterruptPriority priority, KesuHalInterruptISR isr,
                                   void* context) {
    kesu_check(static_cast<uint32_t>(id) < KesuHalInterruptIdMax);
    kesu_check((priority >= KesuHalInterruptPriorityLowest && priority <= KesuHalInterruptPriorityHighest) ||
               priority == KesuHalInterruptPriorityKamiSama);
    const uint32_t irq = kesu_hal_interrupt_irqn[id];
    KesuHalInterruptISRPair& slot = kesu_hal_interrupt.isr[id];
    if (isr != nullptr) {
        kesu_check(slot.isr == nullptr);
        slot.isr = isr;
        slot.context = context;
        // The dispatcher may run the moment the line is enabled: the slot's
        // stores must be visible to it first.
        core_dmb();
        core_nvic_clear_pending(irq);
        core_nvic_set_priority(irq, priority_register(static_cast<uint32_t>(10 - priority)));
        core_nvic_enable(irq);
    } else {
        core_nvic_disable(irq);
        core_nvic_clear_pending(irq);
        slot.isr = nullptr;
        slot.context = nullptr;
    }
}

void kesu_hal_interrupt_set_isr(KesuHalInterruptId id, KesuHalInterruptISR isr, void* context) {
    kesu_hal_interrupt_set_isr_ex(id, KesuHalInterruptPriorityNormal, isr, context);
}

uint32_t kesu_hal_interrupt_get_time_in_isr_total() {
    return kesu_hal_interrupt.counter_time_in_isr_total;
}

const char* kesu_hal_interrupt_get_name(uint32_t exception_number) {
    if (exception_number < kFirstIrqException) {
        return kExceptionNames[exception_number];
    }
    const uint32_t irq = exception_number - kFirstIrqException;
    return irq < kSocInterruptLines ? kSocInterruptNames[irq] : nullptr;
}
