// The SoC's quadrature encoder interface as firmware sees it: its registers.
//
// This is the firmware-facing half of the encoder interface model (the
// host-facing half is qei_model.h). A build for the chip implements the same
// functions on the chip's registers.
//
// The interface watches its two phase inputs, which reach it through HP pins
// 73 (phase A) and 74 (phase B) in pin function 3, and counts their edges
// into a 32-bit position counter as the encoding mode says:
//   mode 0 (x1): the rising edges of A;
//   mode 1 (x2): both edges of A;
//   mode 2 (x4): both edges of A and of B.
// The direction comes from the other phase: A leading B counts up. A change
// of both phases at once cannot be told apart and sets the position-error
// status instead of counting. Counting up from the maximum count (or down
// from 0) wraps the counter and sets the position-counter-reset status; the
// counter reaching the position match value sets the match status.
//
// While the velocity counter runs (kQeiControlVelocityStart), the interface
// counts the edges it counted within windows of (delta time) x (clock
// frequency + 1) peripheral clock cycles (the peripheral clock is the core
// clock). At the end of each window the count becomes the velocity, the
// window-over status is set, and so is the velocity-less status if the
// velocity is below the compare value.
//
// The interface raises interrupt line 49 while an unmasked status bit is
// set. Its registers need the clock gate QEI_PCLK on: touching them with the
// gate off stops the simulated chip with a message; with the gate off the
// interface does not count. Any context.
#pragma once

#include <cstdint>

// The gate of the interface (SocClockRegisterM4GateSet2 bank).
inline constexpr uint32_t kSocGate2QeiPclk = 1u << 13;

inline constexpr uint32_t kQeiIrq = 49;
inline constexpr uint32_t kQeiPhaseAPin = 73;  // HP pins, function 3
inline constexpr uint32_t kQeiPhaseBPin = 74;
inline constexpr uint32_t kQeiPinFunction = 3;

typedef enum : uint32_t {
    // Writing ones sets those control bits; reads the control bits.
    QeiRegisterControlSet,
    // Writing ones clears those control bits; reads the control bits.
    QeiRegisterControlReset,
    // kQeiConfig* fields.
    QeiRegisterConfig,
    // Clock frequency field (9 bits): the velocity window's time unit is
    // this + 1 peripheral clock cycles.
    QeiRegisterClockFrequency,
    // The velocity window in time units (20 bits).
    QeiRegisterDeltaTime,
    // The velocity compare value (16 bits).
    QeiRegisterVelocityCompare,
    // Read-only: edges counted in the last complete window.
    QeiRegisterVelocity,
    // The position counter (32 bits); writing sets it.
    QeiRegisterPositionCounter,
    // The position match value (32 bits).
    QeiRegisterPositionMatch,
    // The largest position counter value before it wraps (power-on: all
    // ones).
    QeiRegisterPositionMaxCount,
    // Read-only: kQeiStatus* bits set since they were last acknowledged,
    // masked or not.
    QeiRegisterInterruptStatus,
    // Writing ones clears those status bits.
    QeiRegisterInterruptAck,
    // Writing ones masks those status bits; reads the mask.
    QeiRegisterInterruptMask,
    // Writing ones unmasks them; reads the mask.
    QeiRegisterInterruptUnmask,
} QeiRegister;

uint32_t qei_read(QeiRegister reg);
void qei_write(QeiRegister reg, uint32_t value);

// Control bits.
inline constexpr uint32_t kQeiControlVelocityStart = 1u << 11;

// QeiRegisterConfig.
inline constexpr uint32_t kQeiConfigEncodingModeShift = 0;
inline constexpr uint32_t kQeiConfigEncodingModeMask = 0x3u << kQeiConfigEncodingModeShift;
inline constexpr uint32_t kQeiEncodingModeX1 = 0;
inline constexpr uint32_t kQeiEncodingModeX2 = 1;
inline constexpr uint32_t kQeiEncodingModeX4 = 2;  // 3 is reserved and refused

inline constexpr uint32_t kQeiClockFrequencyMask = 0x1FFu;
inline constexpr uint32_t kQeiDeltaTimeMask = 0xFFFFFu;
inline constexpr uint32_t kQeiVelocityCompareMask = 0xFFFFu;

// Status bits. Power-on: all masked.
inline constexpr uint32_t kQeiStatusPositionCounterReset = 1u << 0;
inline constexpr uint32_t kQeiStatusIndexCountMatch = 1u << 1;  // no index input on this board: never set
inline constexpr uint32_t kQeiStatusPositionError = 1u << 2;
inline constexpr uint32_t kQeiStatusVelocityLess = 1u << 3;
inline constexpr uint32_t kQeiStatusPositionMatch = 1u << 4;
inline constexpr uint32_t kQeiStatusVelocityOver = 1u << 5;
inline constexpr uint32_t kQeiStatusAll = 0x3Fu;
