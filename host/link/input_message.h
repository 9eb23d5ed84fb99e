// The Input channel's events, as the host receives them (device to host
// only), and the absolute state a host keeps from them.
//
// One event is the whole payload of one frame, 4 bytes, little-endian:
//
//   offset  size  field
//   0       1     device: 0 button, 1 switch, 2 encoder
//   1       1     no meaning
//   2       2     button: the button (0 ok, 1 back, 2 start), then the
//                 action (0 press, 1 release); switch: the position
//                 (0 vyx, 1 status, 2 off, 3 apps, 4 settings), byte 3 no
//                 meaning; encoder: the movement, signed 16-bit counts
//                 (positive clockwise)
//
// The device reports what is pressed and selected when its Input channel
// opens (as Press and Switch events), then every change; leaving a switch
// position is not reported, the next position's selection is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren::host {

enum class InputDevice : uint8_t { Button = 0, Switch = 1, Encoder = 2 };
enum class InputButton : uint8_t { Ok = 0, Back = 1, Start = 2 };
enum class InputAction : uint8_t { Press = 0, Release = 1 };
enum class InputSwitchPosition : uint8_t { Vyx = 0, Status = 1, Off = 2, Apps = 3, Settings = 4 };

inline constexpr size_t kInputEventSize = 4;
inline constexpr size_t kInputButtonCount = 3;
inline constexpr size_t kInputSwitchPositionCount = 5;

struct InputEvent {
    InputDevice device = InputDevice::Button;
    InputButton button = InputButton::Ok;                     // Button
    InputAction action = InputAction::Press;                  // Button
    InputSwitchPosition position = InputSwitchPosition::Vyx;  // Switch
    int16_t encoder_delta = 0;                                // Encoder
};

// Nothing, with `error` set when given, for a payload the device never
// sends (another size, an unknown device, button, action or position).
std::optional<InputEvent> input_decode(std::span<const uint8_t> payload, std::string* error = nullptr);
// The payload of `event` (tests; the device's own encoding).
std::vector<uint8_t> input_encode(const InputEvent& event);

// Names as wrenctl prints them: "ok", "back", "start"; "press",
// "release"; "vyx", "status", "off", "apps", "settings".
std::string_view input_button_name(InputButton button);
std::string_view input_action_name(InputAction action);
std::string_view input_switch_position_name(InputSwitchPosition position);

// "button ok press", "switch apps", "encoder +3".
std::string input_event_text(const InputEvent& event);

// What the events so far say is held and selected, and how far the encoder
// has turned since the first event.
class InputState {
public:
    void apply(const InputEvent& event);
    bool pressed(InputButton button) const {
        return (buttons_ & (1u << static_cast<unsigned>(button))) != 0;
    }
    std::optional<InputSwitchPosition> position() const {
        return position_;
    }
    int64_t encoder() const {
        return encoder_;
    }
    // "buttons: ok back, switch: apps, encoder: -2" ("none" for no button,
    // "?" for a position not reported yet).
    std::string text() const;

private:
    uint8_t buttons_ = 0;
    std::optional<InputSwitchPosition> position_;
    int64_t encoder_ = 0;
};

}  // namespace wren::host
