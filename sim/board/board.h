// The desk device around the co-processor: its three buttons, the
// five-position slide switch, the rotary encoder and the RGB status LED,
// wired to the SoC's pins. Host side; simulation thread only (an outside I/O
// thread hands its work over with engine().post()).
//
// All inputs are active low, with pull-ups on the board: a pressed button or
// the selected switch position reads low, everything else high.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wren::sim::board {

enum class Button : uint8_t { Ok, Back, StartPause };
enum class SwitchPosition : uint8_t { Vyx, Status, Off, Apps, Settings };

// The LED as an eye sees it: each channel's duty as a 0..255 component
// (duty x 256 / period, as the firmware computes it), all 0 while the PWM
// outputs are not driving the pins; brightness 0..1 is the mean duty.
struct LedColor {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool lit = false;
    double brightness = 0;
};

// The encoder turns in steps of one detent: half a quadrature cycle, two
// phase edges kEncoderEdgeIntervalNs apart (clockwise: phase A, then B;
// counter-clockwise: B, then A), resting with both phases high or both low.
// The SoC's encoder interface counts both edges of phase A (its x2 mode),
// so one step is one count.
inline constexpr uint64_t kEncoderEdgeIntervalNs = 2'000'000;

class Board {
public:
    virtual ~Board() = default;
    virtual void press(Button button) = 0;
    virtual void release(Button button) = 0;
    virtual bool pressed(Button button) const = 0;
    // Moves the slide switch: the old position's line goes high before the
    // new one goes low, as a real switch breaks before it makes.
    virtual void set_switch(SwitchPosition position) = 0;
    virtual SwitchPosition switch_position() const = 0;
    // Turns the encoder by `counts` (positive: clockwise) as phase edges on
    // the timeline, starting now.
    virtual void turn_encoder(int counts) = 0;
    virtual LedColor led() const = 0;
    // Puts the controls in their rest state (nothing pressed, the switch at
    // its power-on position) and drives their lines.
    virtual void reset() = 0;
};

// The board of this process's chip (wired on first use).
Board& board();

// Names used by the board control protocol and the test helpers.
std::optional<Button> button_from_name(std::string_view name);
std::optional<SwitchPosition> switch_position_from_name(std::string_view name);
std::string_view name_of(Button button);
std::string_view name_of(SwitchPosition position);

}  // namespace wren::sim::board
