// The quadrature encoder interface: counts the rotary encoder and reports
// its movement as signed deltas.
//
// At rest the interface waits for the first count; that count is reported at
// once. While the encoder turns, the movement is reported once per velocity
// window (10000 x 512 cycles of the 180 MHz peripheral clock, about 28 ms);
// a window without counts returns the interface to rest with its counter at
// zero. Deltas are differences of the counter's low 16 bits, so a counter
// wrap between two reports gives a small delta.
//
// The delta callback runs in interrupt context (the interrupt manager's
// default priority) and must restrict itself to interrupt-safe kernel calls.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3,  // declared; never entered
} KesuHalQeiState;

// Movement since the last report (positive: clockwise) and the registered
// context.
typedef void (*KesuHalQeiDeltaPosCallback)(int16_t delta, void* context);

typedef struct {
    KesuHalQeiState state;
    int pos;  // the last 16-bit position taken as reference
    KesuHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
} KesuHalQei;

extern volatile KesuHalQei kesu_hal_qei;

// Phase pins, clock gate, counting mode, velocity window and interrupts;
// installs the interrupt routine. Once, from the input service's thread.
void kesu_hal_qei_init();
// Stores the movement callback and its context (a null callback stops the
// system with "KesuHalQei callback pointer NULL"). Thread context.
void kesu_hal_qei_set_delta_pos_callback(KesuHalQeiDeltaPosCallback callback, void* context);
// The interrupt routine (installed by kesu_hal_qei_init).
void kesu_qei_irq_callback(void* context);
// Takes position `pos` (the counter's low 16 bits) as the new reference and
// reports the delta to the previous one, except at rest, where the
// reference goes back to 0 and nothing is reported. Interrupt context.
void kesu_hal_qei_process(uint16_t pos);
