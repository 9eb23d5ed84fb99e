// Peripheral clock gates.
//
// The gate banks are shared by every driver, from threads and interrupts
// alike. The M4 banks' set and clear registers change only the bits written,
// but the check that a gate is not already in the wanted state reads the
// bank first, and the ULP bank is a plain read-modify-write: both would race
// with another driver's change without the critical section around them.
#include "targets/wren/kesu_hal/bus.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "sim/soc/clock.h"

extern constexpr uint32_t kesu_hal_bus[KesuHalBusMAX] = {
    // The first M4 bank.
    1u << 0,   // USART1_PCLK
    1u << 1,   // USART1_SCLK
    1u << 2,   // USART2_PCLK
    1u << 3,   // USART2_SCLK
    1u << 4,   // QSPI_2_CLK
    1u << 5,   // QSPI_2_HCLK
    1u << 6,   // QSPI_2_M4_SOC_SYNC
    1u << 7,   // QSPI_2_CLK_ONEHOT
    1u << 8,   // CT_CLK
    1u << 9,   // CT_PCLK
    1u << 10,  // ICACHE_CLK
    1u << 11,  // ICACHE_CLK_2X
    1u << 12,  // RPDMA_HCLK
    1u << 13,  // SOC_PLL_SPI_CLK
    1u << 14,  // IID_CLK
    1u << 15,  // SDIO_SYS_HCLK
    1u << 16,  // CRC_CLK_M4
    1u << 17,  // M4SS_UM_CLK_STATIC_EN
    1u << 18,  // ETH_HCLK
    1u << 19,  // HWRNG_PCLK
    1u << 20,  // GNSS_MEM_CLK
    1u << 21,  // CCI_PCLK
    1u << 22,  // CCI_HCLK
    1u << 23,  // CCI_CLK
    1u << 24,  // MASK_HOST_CLK_WAIT_FIX
    1u << 25,  // MASK31_HOST_CLK_CNT
    1u << 26,  // SD_MEM_INTF_CLK
    1u << 27,  // MASK_HOST_CLK_AVAILABLE_FIX
    1u << 28,  // ULPSS_CLK

    // The second M4 bank.
    1u << 0,   // GEN_SPI_MST1_HCLK
    1u << 1,   // CAN1_PCLK
    1u << 2,   // CAN1_CLK
    1u << 3,   // UDMA_HCLK
    1u << 4,   // I2C_BUS_CLK
    1u << 5,   // I2C_2_BUS_CLK
    1u << 6,   // SSI_SLV_PCLK
    1u << 7,   // SSI_SLV_SCLK
    1u << 8,   // QSPI_CLK
    1u << 9,   // QSPI_HCLK
    1u << 10,  // I2SM_SCLK
    1u << 11,  // I2SM_INTF_SCLK
    1u << 12,  // I2SM_PCLK
    1u << 13,  // QEI_PCLK
    1u << 14,  // MCPWM_PCLK
    1u << 15,  // SGPIO_PCLK
    1u << 16,  // EGPIO_PCLK
    1u << 17,  // ARM_CLK
    1u << 18,  // SSI_MST_PCLK
    1u << 19,  // SSI_MST_SCLK
    1u << 20,  // MEM2_CLK
    1u << 21,  // MEM_CLK_ULP
    1u << 22,  // ROM_CLK
    1u << 23,  // PLL_INTF_CLK
    1u << 24,  // SEMAPHORE_CLK
    1u << 25,  // TOT_CLK
    1u << 26,  // RMII_SOFT_RESET

    // The third M4 bank.
    1u << 0,   // BUS_CLK
    1u << 1,   // M4_CORE_CLK
    1u << 2,   // CM_BUS_CLK
    1u << 3,   // MISC_CONFIG_PCLK
    1u << 4,   // EFUSE_CLK
    1u << 5,   // ICM_CLK
    1u << 6,   // MEM1_CLK
    1u << 7,   // MEM3_CLK
    1u << 8,   // USB_PHY_CLK_IN
    1u << 9,   // QSPI_CLK_ONEHOT
    1u << 10,  // QSPI_M4_SOC_SYNC
    1u << 11,  // EGPIO_CLK
    1u << 12,  // I2C_CLK
    1u << 13,  // I2C_2_CLK
    1u << 14,  // EFUSE_PCLK
    1u << 15,  // SGPIO_CLK
    1u << 16,  // TASS_M4SS_64K_SWITCH_CLK
    1u << 17,  // TASS_M4SS_128K_SWITCH_CLK
    1u << 18,  // TASS_M4SS_SDIO_SWITCH_CLK
    1u << 19,  // TASS_M4SS_USB_SWITCH_CLK
    1u << 20,  // ROM_MISC_STATIC
    1u << 21,  // M4_SOC_CLK_FOR_OTHER
    1u << 22,  // ICACHE

    // The ULP domain's register.
    1u << 0,   // UlpTOUCH_SENSOR_PCLK
    1u << 1,   // UlpFIM_AHB_CLK
    1u << 2,   // UlpULPSS_TASS_QUASI_SYNC
    1u << 3,   // UlpULPSS_M4SS_SLV_SEL
    1u << 4,   // UlpAUX_SOC_EXT_TRIG_2_SEL
    1u << 5,   // UlpAUX_SOC_EXT_TRIG_1_SEL
    1u << 6,   // UlpAUX_ULP_EXT_TRIG_2_SEL
    1u << 7,   // UlpAUX_ULP_EXT_TRIG_1_SEL
    1u << 8,   // UlpTIMER_PCLK_EN
    1u << 9,   // UlpEGPIO_PCLK_EN
    1u << 10,  // UlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP
    1u << 11,  // UlpCLK_ULP_MEMORIES
    1u << 12,  // UlpVAD_CLK_EN
    1u << 13,  // UlpFIM_CLK_EN
    1u << 14,  // UlpREG_ACCESS_SPI_CLK_EN
    1u << 15,  // UlpEGPIO_CLK_EN
    1u << 16,  // UlpCLK_TIMER
    1u << 17,  // UlpVAD_PCLK
    1u << 18,  // UlpFIM_PCLK
    1u << 19,  // UlpSCLK_UART
    1u << 20,  // UlpPCLK_UART
    1u << 21,  // UlpSCLK_SSI_MASTER
    1u << 22,  // UlpPCLK_SSI_MASTER
    1u << 23,  // UlpCLK_I2S
    1u << 24,  // UlpPCLK_I2C
    1u << 25,  // UlpIR_PCLK_EN
    1u << 26,  // UlpPCM_FSYNC_START
    1u << 27,  // UlpPCM
};

namespace {

constexpr uint32_t kFirstOfBank2 = KesuHalBusGEN_SPI_MST1_HCLK;
constexpr uint32_t kFirstOfBank3 = KesuHalBusBUS_CLK;
constexpr uint32_t kFirstUlp = KesuHalBusUlpTOUCH_SENSOR_PCLK;

constexpr bool bank_masks_distinct(uint32_t first, uint32_t end) {
    uint32_t seen = 0;
    for (uint32_t bus = first; bus < end; ++bus) {
        const uint32_t mask = kesu_hal_bus[bus];
        if (mask == 0 || (mask & (mask - 1)) != 0 || (seen & mask) != 0) {
            return false;
        }
        seen |= mask;
    }
    return true;
}
static_assert(bank_masks_distinct(0, kFirstOfBank2), "one bit per gate in the first bank");
static_assert(bank_masks_distinct(kFirstOfBank2, kFirstOfBank3), "one bit per gate in the second bank");
static_assert(bank_masks_distinct(kFirstOfBank3, kFirstUlp), "one bit per gate in the third bank");
static_assert(bank_masks_distinct(kFirstUlp, KesuHalBusMAX), "one bit per gate in the ULP bank");
static_assert(kesu_hal_bus[KesuHalBusHWRNG_PCLK] == kSocGate1HwrngPclk, "the generator's gate");
static_assert(kesu_hal_bus[KesuHalBusQSPI_CLK_ONEHOT] == kSocGate3QspiClkOnehot, "the QSPI clock's gate");

struct M4Bank {
    SocClockRegister set;
    SocClockRegister clear;
};

constexpr M4Bank kM4Banks[3] = {
    {SocClockRegisterM4GateSet1, SocClockRegisterM4GateClear1},
    {SocClockRegisterM4GateSet2, SocClockRegisterM4GateClear2},
    {SocClockRegisterM4GateSet3, SocClockRegisterM4GateClear3},
};

void change_gate(KesuHalBus bus, bool on) {
    kesu_check(static_cast<uint32_t>(bus) < KesuHalBusMAX);
    const uint32_t mask = kesu_hal_bus[bus];
    KesuCriticalScope critical;
    if (bus < kFirstUlp) {
        const M4Bank& bank = kM4Banks[bus < kFirstOfBank2 ? 0 : bus < kFirstOfBank3 ? 1 : 2];
        const bool is_on = (soc_clock_read(bank.set) & mask) != 0;
        kesu_check(is_on != on);
        soc_clock_write(on ? bank.set : bank.clear, mask);
    } else {
        const uint32_t gates = soc_clock_read(SocClockRegisterUlpGate);
        kesu_check(((gates & mask) != 0) != on);
        soc_clock_write(SocClockRegisterUlpGate, on ? gates | mask : gates & ~mask);
    }
}

}  // namespace

void kesu_hal_bus_init_early() {}

void kesu_hal_bus_enable(KesuHalBus bus) {
    change_gate(bus, /*on=*/true);
}

void kesu_hal_bus_disable(KesuHalBus bus) {
    change_gate(bus, /*on=*/false);
}
