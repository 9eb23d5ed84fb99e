// The SoC's pins as firmware sees them: the pad registers, the two instances
// of the GPIO controller (the SoC's own, "EGPIO", and its twin in the
// low-power domain), the always-on domain's GPIO block, and the routing
// registers between the domains.
//
// This is the firmware-facing half of the pin model (the host-facing half,
// the pads' outside and the test-side view, is gpio_model.h and pads.h). A
// build for the chip implements the same functions with the chip's registers.
// Every function may be called from any context and returns at once.
//
// Pins of the model:
// - HP pins 0-75 belong to the SoC's controller. Pins 0-63 have pads of their
//   own. Pins 64-75 have none: pin 64 + n is the SoC side of ULP pad n, and
//   sees (or drives) that pad while the ULP pin's function is 6 (a SoC
//   peripheral on the ULP pad).
// - ULP pins 0-11 belong to the low-power controller and have pads whose
//   slew rate, pull and drive strength are set per group of four (0-3, 4-7,
//   8-11).
// - UULP pins 0-3 belong to the always-on block.
//
// A controller reads a pin as low while the pin's pad receiver is disabled
// (the power-on state): firmware must enable the receiver of every pin it
// reads or takes interrupts from.
//
// The SoC controller's registers need its clock gate EGPIO_CLK on, the
// low-power controller's need UlpEGPIO_CLK_EN; touching them with the gate
// off stops the simulated chip with a message. The pad registers and the
// always-on block need no gate.
#pragma once

#include <cstdint>

inline constexpr uint32_t kSocHpPinCount = 76;
inline constexpr uint32_t kSocHpPadCount = 64;     // HP pins with a pad of their own
inline constexpr uint32_t kSocHpMirrorFirst = 64;  // HP 64 + n is the SoC side of ULP pad n
inline constexpr uint32_t kSocUlpPinCount = 12;
inline constexpr uint32_t kSocUlpPadGroupCount = 3;  // four pins a group
inline constexpr uint32_t kSocUulpPinCount = 4;
inline constexpr uint32_t kSocEgpioInterruptSlots = 8;

// Gates of the two controllers (SocClockRegisterM4GateSet3 bank and
// SocClockRegisterUlpGate).
inline constexpr uint32_t kSocGate3EgpioClk = 1u << 11;
inline constexpr uint32_t kSocUlpGateEgpioClkEn = 1u << 15;

// --- Pads and routing -------------------------------------------------------

typedef enum : uint32_t {
    // Pad configuration of HP pin `index` (0-75; the pins without a pad
    // keep the fields for their SoC-side receiver): kSocPad* fields.
    SocPadRegisterHpConfig,
    // Receiver enables of the ULP pads, bit n for pad n (index 0).
    SocPadRegisterUlpReceiverEnable,
    // Slew rate, pull and drive strength of ULP pad group `index` (0-2),
    // kSocPad* fields without the receiver enable.
    SocPadRegisterUlpGroupConfig,
    // Pad selection `index` (0-1): which SoC pads the application core
    // controls rather than the network processor. Held for inspection: the
    // model does not take pads away from the application core.
    SocPadRegisterSelect,
    // The low-power domain's clock and mode block: for ULP pin `index`, the
    // 3-bit function of the low-power domain routed onto the SoC pin paired
    // with it. Held for inspection: the low-power peripherals are modelled
    // without their pins.
    SocPadRegisterUlpToSocMode,
} SocPadRegister;

uint32_t soc_pad_read(SocPadRegister reg, uint32_t index);
void soc_pad_write(SocPadRegister reg, uint32_t index, uint32_t value);

// Fields of the pad configuration.
inline constexpr uint32_t kSocPadDriveStrengthShift = 0;
inline constexpr uint32_t kSocPadDriveStrengthMask = 0x3u << kSocPadDriveStrengthShift;
// Pull field values: 0 none, 1 up, 2 down (3 is reserved and refused).
inline constexpr uint32_t kSocPadPullShift = 2;
inline constexpr uint32_t kSocPadPullMask = 0x3u << kSocPadPullShift;
inline constexpr uint32_t kSocPadSlewRateFast = 1u << 4;
inline constexpr uint32_t kSocPadReceiverEnable = 1u << 5;  // HP pads only
inline constexpr uint32_t kSocPadPullNone = 0;
inline constexpr uint32_t kSocPadPullUp = 1;
inline constexpr uint32_t kSocPadPullDown = 2;

inline constexpr uint32_t kSocUlpToSocModeMask = 0x7u;

// --- GPIO controllers (HP and ULP instances) -------------------------------

// A controller's register block (opaque; reached through the accessors).
typedef struct SocEgpio SocEgpio;
extern SocEgpio* const EGPIO;      // the SoC's controller, HP pins
extern SocEgpio* const ULP_EGPIO;  // the low-power domain's controller, ULP pins

typedef enum : uint32_t {
    // Pin `index`: kEgpioPinMode* and kEgpioPinOutputEnable.
    EgpioRegisterPinConfig,
    // Pin `index`: bit 0 is the level driven while the pin is an output in
    // function 0.
    EgpioRegisterPinOutput,
    // Pin `index`, read-only: bit 0 is the level the controller sees.
    EgpioRegisterPinInput,
    // Pin-interrupt slot `index` (0-7): which pin, which edges, masked.
    EgpioRegisterInterruptControl,
    // Pin-interrupt slot `index`: kEgpioInterruptStatus* bits; writing ones
    // clears those bits.
    EgpioRegisterInterruptStatus,
} EgpioRegister;

uint32_t egpio_read(SocEgpio* egpio, EgpioRegister reg, uint32_t index);
void egpio_write(SocEgpio* egpio, EgpioRegister reg, uint32_t index, uint32_t value);

// EgpioRegisterPinConfig. Function 0 is plain GPIO; the others hand the pin
// to a peripheral.
inline constexpr uint32_t kEgpioPinModeShift = 0;
inline constexpr uint32_t kEgpioPinModeMask = 0xFu << kEgpioPinModeShift;
inline constexpr uint32_t kEgpioPinOutputEnable = 1u << 4;  // direction: set = output

// EgpioRegisterInterruptControl. A slot watches pin (port << 4 | pin number).
// Power-on: watching pin 0 with no edge enabled, masked.
inline constexpr uint32_t kEgpioInterruptPinShift = 0;
inline constexpr uint32_t kEgpioInterruptPinMask = 0xFu << kEgpioInterruptPinShift;
inline constexpr uint32_t kEgpioInterruptPortShift = 4;
inline constexpr uint32_t kEgpioInterruptPortMask = 0x3u << kEgpioInterruptPortShift;
inline constexpr uint32_t kEgpioInterruptRiseEnable = 1u << 8;
inline constexpr uint32_t kEgpioInterruptFallEnable = 1u << 9;
inline constexpr uint32_t kEgpioInterruptMask = 1u << 10;

// EgpioRegisterInterruptStatus. An enabled edge sets the interrupt bit and
// the bit of its direction. The SoC controller raises interrupt line 52 + slot
// while a slot's interrupt bit is set and the slot is unmasked; the low-power
// controller raises line 18 while any slot does.
inline constexpr uint32_t kEgpioInterruptStatusInterrupt = 1u << 0;
inline constexpr uint32_t kEgpioInterruptStatusRise = 1u << 1;
inline constexpr uint32_t kEgpioInterruptStatusFall = 1u << 2;

inline constexpr uint32_t kEgpioHpFirstPinIrq = 52;
inline constexpr uint32_t kEgpioHpGroupIrq0 = 50;
inline constexpr uint32_t kEgpioHpGroupIrq1 = 51;
inline constexpr uint32_t kEgpioUlpPinIrq = 18;
inline constexpr uint32_t kEgpioUlpGroupIrq = 19;

// --- Always-on (UULP) GPIO block -------------------------------------------

typedef enum : uint32_t {
    // Pin `index` (0-3): kUulpGpioPin* fields.
    UulpGpioRegisterPinControl,
    // Read-only: bit n is the level of pin n as its receiver sees it.
    UulpGpioRegisterInput,
    // Bit n: interrupt on a rising edge of pin n; bit n + 8: on a falling
    // edge.
    UulpGpioRegisterInterruptConfig,
    // Writing ones masks the interrupts of those status bits; reads the mask.
    UulpGpioRegisterInterruptMask,
    // Writing ones unmasks them; reads the mask.
    UulpGpioRegisterInterruptUnmask,
    // Bit n + 1 for pin n, bit 5 for the block's fifth input (no pad on this
    // package). Writing ones clears those bits.
    UulpGpioRegisterInterruptStatus,
} UulpGpioRegister;

uint32_t uulp_gpio_read(UulpGpioRegister reg, uint32_t index);
void uulp_gpio_write(UulpGpioRegister reg, uint32_t index, uint32_t value);

// UulpGpioRegisterPinControl.
inline constexpr uint32_t kUulpGpioPinModeShift = 0;
inline constexpr uint32_t kUulpGpioPinModeMask = 0x7u << kUulpGpioPinModeShift;
inline constexpr uint32_t kUulpGpioPinReceiverEnable = 1u << 3;
inline constexpr uint32_t kUulpGpioPinOutputEnable = 1u << 4;  // the output driver
inline constexpr uint32_t kUulpGpioPinOutputValue = 1u << 5;

// The interrupt line is raised while an unmasked status bit is set. Power-on:
// every bit masked.
inline constexpr uint32_t kUulpGpioInterruptBits = 0x3Eu;
inline constexpr uint32_t kUulpGpioIrq = 21;
