// The SoC's motor-control PWM block as firmware sees it: the calls that set a
// channel up and run it, and the registers a driver writes directly (duty
// values and control bits).
//
// This is the firmware-facing half of the PWM model (the host-facing half,
// with the test-side view of the outputs, is pwm_model.h). A build for the
// chip implements the same functions on the chip's registers.
//
// The block has four channels, each with its own time base (a 16-bit counter
// counting up from an initial value to the period and starting over) and two
// outputs, H and L. The counter is clocked by the peripheral clock (the core
// clock) divided by 2^prescale. The H output is active while the counter is
// below the channel's duty value; the polarity says whether active is high.
// In complementary output mode L is the inverse of H.
//
// A duty value written while the time base counts takes effect when the
// counter next starts a period, so an output never shows a partly updated
// period; with the channel's immediate-update bit set it takes effect at once.
//
// Every call needs the block's clock gate MCPWM_PCLK on: a call with the gate
// off stops the simulated chip with a message. Any context.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMcpwmChannels = 4;

// The gate of the block (SocClockRegisterM4GateSet2 bank).
inline constexpr uint32_t kSocGate2McpwmPclk = 1u << 14;

// The block's registers (opaque; reached through the calls below).
typedef struct SocMcpwm SocMcpwm;
extern SocMcpwm* const MCPWM;

typedef enum : uint32_t {
    McpwmOk = 0,
    McpwmErrorInvalidChannel = 1,
    McpwmErrorInvalidParameter = 2,
} McpwmStatus;

// Output modes (mcpwm_set_output_mode).
inline constexpr uint32_t kMcpwmOutputModeComplementary = 0;
inline constexpr uint32_t kMcpwmOutputModeIndependent = 1;
// Base timer modes (mcpwm_set_base_timer_mode). Only the free-running mode
// is modelled; asking for another stops the simulated chip.
inline constexpr uint32_t kMcpwmBaseTimerFreeRunning = 0;
inline constexpr uint32_t kMcpwmBaseTimerModeMax = 5;
// The largest prescale exponent (mcpwm_period_control_config).
inline constexpr uint32_t kMcpwmPrescaleMax = 6;

// Period (counter values 0 .. period - 1) and the counter's initial value.
// A period of 0 or an initial value not below it is refused.
McpwmStatus mcpwm_set_time_period(SocMcpwm* mcpwm, uint32_t channel, uint16_t period, uint16_t initial_value);
// kMcpwmOutputMode* of the channel's output pair.
McpwmStatus mcpwm_set_output_mode(SocMcpwm* mcpwm, uint32_t mode, uint32_t channel);
// kMcpwmBaseTimer* of the channel's time base.
McpwmStatus mcpwm_set_base_timer_mode(SocMcpwm* mcpwm, uint32_t mode, uint32_t channel);
// Polarity of every channel's L and H outputs: 1 = active high.
McpwmStatus mcpwm_set_output_polarity(SocMcpwm* mcpwm, uint32_t polarity_l, uint32_t polarity_h);
// The time base's clock divider (2^prescale) and period postscaler. Only a
// postscaler of 0 (every period) is modelled; another one stops the
// simulated chip.
McpwmStatus mcpwm_period_control_config(SocMcpwm* mcpwm, uint32_t postscale, uint32_t prescale, uint32_t channel);
// Starts / stops the channel's time base and enables / disables its outputs.
// A started time base counts while its counter is not held in reset
// (kMcpwmTimePeriodCounterReset).
McpwmStatus mcpwm_start(SocMcpwm* mcpwm, uint32_t channel);
McpwmStatus mcpwm_stop(SocMcpwm* mcpwm, uint32_t channel);
// Puts the channel's counter back at its initial value and holds it there
// (sets kMcpwmTimePeriodCounterReset) until a driver releases it.
McpwmStatus mcpwm_counter_reset(SocMcpwm* mcpwm, uint32_t channel);

typedef enum : uint32_t {
    // Channel `index`: the duty value of the H output in bits 0-15; bits
    // 16-31 are kept as written and have no effect here.
    McpwmRegisterDuty,
    // Channel `index`: kMcpwmTimePeriod* bits.
    McpwmRegisterTimePeriodControl,
    // One register (index 0): kMcpwmCommon* bits.
    McpwmRegisterCommonControl,
    // Channel `index`, read-only: the counter of the channel's own time base
    // now.
    McpwmRegisterCounter,
} McpwmRegister;

uint32_t mcpwm_read(SocMcpwm* mcpwm, McpwmRegister reg, uint32_t index);
void mcpwm_write(SocMcpwm* mcpwm, McpwmRegister reg, uint32_t index, uint32_t value);

// McpwmRegisterTimePeriodControl. Power-on: counter held in reset.
inline constexpr uint32_t kMcpwmTimePeriodCounterReset = 1u << 0;     // counter held at its initial value
inline constexpr uint32_t kMcpwmTimePeriodImmediateUpdate = 1u << 1;  // duty writes apply at once

// McpwmRegisterCommonControl: every channel runs from channel 0's time base
// (its counter, period and start) instead of its own.
inline constexpr uint32_t kMcpwmCommonTimeBaseFromChannel0 = 1u << 0;
