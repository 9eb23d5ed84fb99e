// The SoC's pads seen from outside the chip: what the board (buttons, the
// switch, the encoder) and the UARTs' outside ends drive onto a pin, and the
// level the pin has as a result. Host side; simulation thread only.
//
// A pin's level is, in order: the outside drive when there is one; else the
// firmware's output when the pin is a driven output; else its pull (up:
// high, down: low); else high (an undriven input reads high here, as the
// board's lines all idle high).
#pragma once

#include <cstdint>
#include <optional>

namespace wren::sim::soc {

enum class PinKind : uint8_t { Hp = 0, Ulp = 1, Uulp = 2 };

// Drives the pin from outside (nullopt: stops driving it). An edge that
// results raises the pin's interrupt as the firmware configured it.
void pad_drive(PinKind kind, unsigned pin, std::optional<bool> high);
// The level of the pin now.
bool pad_level(PinKind kind, unsigned pin);

}  // namespace wren::sim::soc
