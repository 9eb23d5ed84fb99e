// The clock bring-up.
//
// The core clock changes under running code here: the core leaves the SoC
// PLL for the reference clock while the PLL is reprogrammed, and the QSPI
// flash clock is switched to the interface PLL. Code that fetches from flash
// would stall (or fetch garbage) while the flash clock is gated, which is why
// kesu_hal_qspi_flash_clk_config runs from RAM on the chip.
#include "targets/wren/kesu_hal/clock.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "sim/soc/clock.h"
#include "sim/soc/core.h"

namespace {

constexpr const char* kTag = "KesuHalClock";
constexpr uint32_t kReferenceClockHz = 40'000'000;
constexpr uint32_t kTickRateHz = 1000;
constexpr uint32_t kSysTickMaxReload = 0x00FF'FFFFu;
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickProcessorClock = 1u << 2;
constexpr uint32_t kExceptionSysTick = 15;
constexpr uint8_t kLowestPriorityRegister = 15 << 2;

constexpr uint32_t kQspiSourceIntfPll = SocQspiClockSourceIntfPll;
constexpr uint32_t kErrorClockNotPresent = 0x1701;

// Lets both PLLs' outputs into the M4 subsystem's muxes; with the PLL power
// bit of the always-on domain, what the PLLs need before they are
// programmed and used.
constexpr uint32_t kM4ClockControlBringUp = kSocClockControlSocPllToM4 | kSocClockControlIntfPllToM4;

void set_always_on(uint32_t bits) {
    soc_clock_write(SocClockRegisterAlwaysOnEnable, soc_clock_read(SocClockRegisterAlwaysOnEnable) | bits);
}

void start_system_tick() {
    const uint32_t reload = SystemCoreClock / kTickRateHz - 1;
    if (reload > kSysTickMaxReload) {
        return;
    }
    core_systick_set_reload(reload);
    core_systick_clear_current();
    core_systick_set_control(kSysTickProcessorClock | kSysTickInterrupt | kSysTickEnable);
}

}  // namespace

void kesu_hal_clock_init_early() {
    SystemCoreClockUpdate();
}

void kesu_hal_clock_init() {
    // The SoC PLL cannot be reprogrammed while it clocks the core: park the
    // core on the reference clock first.
    kesu_check(clk_m4_soc_clk_config(M4SocClockSourceReference, 0) == SocClockOk);

    soc_clock_write(SocClockRegisterM4ClockControl, kM4ClockControlBringUp);
    set_always_on(kSocAlwaysOnPllPower);

    kesu_check(RSI_CLK_SetSocPllFreq(kKesuHalClockCoreHz, kReferenceClockHz) == SocClockOk);
    kesu_check(clk_m4_soc_clk_config(M4SocClockSourceSocPll, 0) == SocClockOk);

    // The tick was counting at whatever rate the core had; restart it for
    // 1 kHz at the new rate.
    start_system_tick();

    kesu_check(RSI_CLK_SetIntfPllFreq(kKesuHalClockIntfPllHz, kReferenceClockHz) == SocClockOk);
    kesu_check(kesu_hal_qspi_flash_clk_config(kQspiSourceIntfPll, /*swallow=*/false, /*odd_divider=*/false,
                                              /*division_factor=*/1) == 0);

    core_set_system_priority(kExceptionSysTick, kLowestPriorityRegister);

    set_always_on(kSocAlwaysOnSocClockToUlp);
    KESU_LOG_I(kTag, "Init OK");
}

uint32_t kesu_hal_qspi_flash_clk_config(uint32_t source, bool swallow, bool odd_divider, uint32_t division_factor) {
    if ((soc_clock_read(SocClockRegisterStatus) & soc_clock_status_source_present(source)) == 0) {
        return kErrorClockNotPresent;
    }
    // The mux is not glitch-free: gate the clock off around the switch so
    // the flash interface never sees a runt pulse.
    soc_clock_write(SocClockRegisterM4GateClear3, kSocGate3QspiClkOnehot);
    uint32_t config = soc_clock_read(SocClockRegisterQspiClockConfig);
    config = (config & ~kSocQspiClockSourceMask) | (source & kSocQspiClockSourceMask);
    soc_clock_write(SocClockRegisterQspiClockConfig, config);
    while ((soc_clock_read(SocClockRegisterStatus) & kSocClockStatusQspiSwitchDone) == 0) {
    }
    config &= ~(kSocQspiClockDividerMask | kSocQspiClockSwallow | kSocQspiClockOddDivider);
    config |= (division_factor << kSocQspiClockDividerShift) & kSocQspiClockDividerMask;
    if (swallow) {
        config |= kSocQspiClockSwallow;
    }
    if (odd_divider) {
        config |= kSocQspiClockOddDivider;
    }
    soc_clock_write(SocClockRegisterQspiClockConfig, config);
    soc_clock_write(SocClockRegisterM4GateSet3, kSocGate3QspiClkOnehot);
    return 0;
}
