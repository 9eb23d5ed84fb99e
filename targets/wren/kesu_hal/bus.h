// Peripheral clock gates.
//
// One member per gate of the SoC, named after the gate's clock-enable bit
// (ULP-domain gates with the prefix Ulp). A driver turns its peripheral's
// gates on before touching its registers and off when it is done with it.
// The three M4 banks have separate set and clear registers; the ULP bank is
// one register changed by read-modify-write. Every change runs in a critical
// section, so drivers of different contexts may change gates of one bank at
// the same time.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    // The first M4 bank (set and clear registers).
    KesuHalBusUSART1_PCLK = 0,
    KesuHalBusUSART1_SCLK = 1,
    KesuHalBusUSART2_PCLK = 2,
    KesuHalBusUSART2_SCLK = 3,
    KesuHalBusQSPI_2_CLK = 4,
    KesuHalBusQSPI_2_HCLK = 5,
    KesuHalBusQSPI_2_M4_SOC_SYNC = 6,
    KesuHalBusQSPI_2_CLK_ONEHOT = 7,
    KesuHalBusCT_CLK = 8,
    KesuHalBusCT_PCLK = 9,
    KesuHalBusICACHE_CLK = 10,
    KesuHalBusICACHE_CLK_2X = 11,
    KesuHalBusRPDMA_HCLK = 12,
    KesuHalBusSOC_PLL_SPI_CLK = 13,
    KesuHalBusIID_CLK = 14,
    KesuHalBusSDIO_SYS_HCLK = 15,
    KesuHalBusCRC_CLK_M4 = 16,
    KesuHalBusM4SS_UM_CLK_STATIC_EN = 17,
    KesuHalBusETH_HCLK = 18,
    KesuHalBusHWRNG_PCLK = 19,
    KesuHalBusGNSS_MEM_CLK = 20,
    KesuHalBusCCI_PCLK = 21,
    KesuHalBusCCI_HCLK = 22,
    KesuHalBusCCI_CLK = 23,
    KesuHalBusMASK_HOST_CLK_WAIT_FIX = 24,
    KesuHalBusMASK31_HOST_CLK_CNT = 25,
    KesuHalBusSD_MEM_INTF_CLK = 26,
    KesuHalBusMASK_HOST_CLK_AVAILABLE_FIX = 27,
    KesuHalBusULPSS_CLK = 28,

    // The second M4 bank (set and clear registers).
    KesuHalBusGEN_SPI_MST1_HCLK = 29,
    KesuHalBusCAN1_PCLK = 30,
    KesuHalBusCAN1_CLK = 31,
    KesuHalBusUDMA_HCLK = 32,
    KesuHalBusI2C_BUS_CLK = 33,
    KesuHalBusI2C_2_BUS_CLK = 34,
    KesuHalBusSSI_SLV_PCLK = 35,
    KesuHalBusSSI_SLV_SCLK = 36,
    KesuHalBusQSPI_CLK = 37,
    KesuHalBusQSPI_HCLK = 38,
    KesuHalBusI2SM_SCLK = 39,
    KesuHalBusI2SM_INTF_SCLK = 40,
    KesuHalBusI2SM_PCLK = 41,
    KesuHalBusQEI_PCLK = 42,
    KesuHalBusMCPWM_PCLK = 43,
    KesuHalBusSGPIO_PCLK = 44,
    KesuHalBusEGPIO_PCLK = 45,
    KesuHalBusARM_CLK = 46,
    KesuHalBusSSI_MST_PCLK = 47,
    KesuHalBusSSI_MST_SCLK = 48,
    KesuHalBusMEM2_CLK = 49,
    KesuHalBusMEM_CLK_ULP = 50,
    KesuHalBusROM_CLK = 51,
    KesuHalBusPLL_INTF_CLK = 52,
    KesuHalBusSEMAPHORE_CLK = 53,
    KesuHalBusTOT_CLK = 54,
    KesuHalBusRMII_SOFT_RESET = 55,

    // The third M4 bank (set and clear registers).
    KesuHalBusBUS_CLK = 56,
    KesuHalBusM4_CORE_CLK = 57,
    KesuHalBusCM_BUS_CLK = 58,
    KesuHalBusMISC_CONFIG_PCLK = 59,
    KesuHalBusEFUSE_CLK = 60,
    KesuHalBusICM_CLK = 61,
    KesuHalBusMEM1_CLK = 62,
    KesuHalBusMEM3_CLK = 63,
    KesuHalBusUSB_PHY_CLK_IN = 64,
    KesuHalBusQSPI_CLK_ONEHOT = 65,
    KesuHalBusQSPI_M4_SOC_SYNC = 66,
    KesuHalBusEGPIO_CLK = 67,
    KesuHalBusI2C_CLK = 68,
    KesuHalBusI2C_2_CLK = 69,
    KesuHalBusEFUSE_PCLK = 70,
    KesuHalBusSGPIO_CLK = 71,
    KesuHalBusTASS_M4SS_64K_SWITCH_CLK = 72,
    KesuHalBusTASS_M4SS_128K_SWITCH_CLK = 73,
    KesuHalBusTASS_M4SS_SDIO_SWITCH_CLK = 74,
    KesuHalBusTASS_M4SS_USB_SWITCH_CLK = 75,
    KesuHalBusROM_MISC_STATIC = 76,
    KesuHalBusM4_SOC_CLK_FOR_OTHER = 77,
    KesuHalBusICACHE = 78,

    // The ULP domain's register (read-modify-write).
    KesuHalBusUlpTOUCH_SENSOR_PCLK = 79,
    KesuHalBusUlpFIM_AHB_CLK = 80,
    KesuHalBusUlpULPSS_TASS_QUASI_SYNC = 81,
    KesuHalBusUlpULPSS_M4SS_SLV_SEL = 82,
    KesuHalBusUlpAUX_SOC_EXT_TRIG_2_SEL = 83,
    KesuHalBusUlpAUX_SOC_EXT_TRIG_1_SEL = 84,
    KesuHalBusUlpAUX_ULP_EXT_TRIG_2_SEL = 85,
    KesuHalBusUlpAUX_ULP_EXT_TRIG_1_SEL = 86,
    KesuHalBusUlpTIMER_PCLK_EN = 87,
    KesuHalBusUlpEGPIO_PCLK_EN = 88,
    KesuHalBusUlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP = 89,
    KesuHalBusUlpCLK_ULP_MEMORIES = 90,
    KesuHalBusUlpVAD_CLK_EN = 91,
    KesuHalBusUlpFIM_CLK_EN = 92,
    KesuHalBusUlpREG_ACCESS_SPI_CLK_EN = 93,
    KesuHalBusUlpEGPIO_CLK_EN = 94,
    KesuHalBusUlpCLK_TIMER = 95,
    KesuHalBusUlpVAD_PCLK = 96,
    KesuHalBusUlpFIM_PCLK = 97,
    KesuHalBusUlpSCLK_UART = 98,
    KesuHalBusUlpPCLK_UART = 99,
    KesuHalBusUlpSCLK_SSI_MASTER = 100,
    KesuHalBusUlpPCLK_SSI_MASTER = 101,
    KesuHalBusUlpCLK_I2S = 102,
    KesuHalBusUlpPCLK_I2C = 103,
    KesuHalBusUlpIR_PCLK_EN = 104,
    KesuHalBusUlpPCM_FSYNC_START = 105,
    KesuHalBusUlpPCM = 106,
    KesuHalBusMAX = 107,
} KesuHalBus;

// Bit mask of each gate in its bank, indexed by KesuHalBus.
extern const uint32_t kesu_hal_bus[KesuHalBusMAX];

// Nothing to do on this target. From kesu_hal_init_early.
void kesu_hal_bus_init_early();
// Turns the gate on. A gate that is already on, or `bus` >= KesuHalBusMAX,
// is a check failure: two drivers sharing a gate without knowing of each
// other would turn it off under each other. Any context.
void kesu_hal_bus_enable(KesuHalBus bus);
// Turns the gate off. A gate that is already off, or `bus` >= KesuHalBusMAX,
// is a check failure. Any context.
void kesu_hal_bus_disable(KesuHalBus bus);
