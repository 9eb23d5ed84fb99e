/*
 * Converts input events between their fixed-size byte form and InputEvent, names them for display,
 * and folds a sequence of them into InputState. Byte 0 selects the device. Byte 2 carries the
 * button, the switch position or the low byte of the encoder delta, and byte 3 the button action
 * or the delta's high byte. Decode checks the size and each index against its name table before
 * casting, so the at() lookups throw std::out_of_range only for values decode would have refused.
 */
#include "host/link/input_message.h"

#include <array>

namespace wren::host {

namespace {

constexpr std::array<std::string_view, kInputButtonCount> kButtonNames = {"ok", "back", "start"};
constexpr std::array<std::string_view, 2> kActionNames = {"press", "release"};
constexpr std::array<std::string_view, kInputSwitchPositionCount> kPositionNames = {"vyx", "status", "off", "apps",
                                                                                    "settings"};

// Returns nullopt_t so callers can return it directly as an empty optional; error is written only
// when the caller passed one.
std::nullopt_t fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<InputEvent> input_decode(std::span<const uint8_t> payload, std::string* error) {
    if (payload.size() != kInputEventSize) {
        return fail(error, "an input event is " + std::to_string(kInputEventSize) + " bytes, not " +
                               std::to_string(payload.size()));
    }
    InputEvent event;
    switch (payload[0]) {
        case static_cast<uint8_t>(InputDevice::Button):
            // Indices are checked against the table sizes, so every decoded value has a name.
            if (payload[2] >= kInputButtonCount) {
                return fail(error, "button " + std::to_string(payload[2]) + " does not exist");
            }
            if (payload[3] >= kActionNames.size()) {
                return fail(error, "button action " + std::to_string(payload[3]) + " does not exist");
            }
            event.device = InputDevice::Button;
            event.button = static_cast<InputButton>(payload[2]);
            event.action = static_cast<InputAction>(payload[3]);
            return event;
        case static_cast<uint8_t>(InputDevice::Switch):
            if (payload[2] >= kInputSwitchPositionCount) {
                return fail(error, "switch position " + std::to_string(payload[2]) + " does not exist");
            }
            event.device = InputDevice::Switch;
            event.position = static_cast<InputSwitchPosition>(payload[2]);
            return event;
        // Every 16-bit value is a valid delta, so this case has nothing to refuse.
        case static_cast<uint8_t>(InputDevice::Encoder):
            event.device = InputDevice::Encoder;
            // Bytes 0xFE, 0xFF form 0xFFFE, which reads as -2; input_encode splits -2 back into
            // the same two bytes.
            event.encoder_delta = static_cast<int16_t>(static_cast<uint16_t>(payload[2] | payload[3] << 8));
            return event;
        default:
            return fail(error, "input device " + std::to_string(payload[0]) + " does not exist");
    }
}

std::vector<uint8_t> input_encode(const InputEvent& event) {
    // Zero-filled, so byte 1 and the bytes unused by the device kind are always 0.
    std::vector<uint8_t> out(kInputEventSize, 0);
    out[0] = static_cast<uint8_t>(event.device);
    switch (event.device) {
        case InputDevice::Button:
            out[2] = static_cast<uint8_t>(event.button);
            out[3] = static_cast<uint8_t>(event.action);
            break;
        case InputDevice::Switch:
            out[2] = static_cast<uint8_t>(event.position);
            break;
        case InputDevice::Encoder: {
            const auto bits = static_cast<uint16_t>(event.encoder_delta);
            out[2] = static_cast<uint8_t>(bits & 0xFF);
            out[3] = static_cast<uint8_t>(bits >> 8);
            break;
        }
    }
    return out;
}

std::string_view input_button_name(InputButton button) {
    return kButtonNames.at(static_cast<size_t>(button));
}

std::string_view input_action_name(InputAction action) {
    return kActionNames.at(static_cast<size_t>(action));
}

std::string_view input_switch_position_name(InputSwitchPosition position) {
    return kPositionNames.at(static_cast<size_t>(position));
}

std::string input_event_text(const InputEvent& event) {
    switch (event.device) {
        case InputDevice::Button:
            return "button " + std::string(input_button_name(event.button)) + " " +
                   std::string(input_action_name(event.action));
        case InputDevice::Switch:
            return "switch " + std::string(input_switch_position_name(event.position));
        case InputDevice::Encoder:
            // Positive deltas get an explicit '+', negatives already carry '-', and zero prints as
            // plain "0".
            return std::string("encoder ") + (event.encoder_delta > 0 ? "+" : "") + std::to_string(event.encoder_delta);
    }
    return "?";
}

void InputState::apply(const InputEvent& event) {
    switch (event.device) {
        case InputDevice::Button: {
            // Button index i owns bit i: the button named "back" (index 1) is 0x02. Press sets the
            // bit and release clears it, so a repeated press or release leaves the state
            // unchanged.
            const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(event.button));
            buttons_ = event.action == InputAction::Press ? static_cast<uint8_t>(buttons_ | bit)
                                                          : static_cast<uint8_t>(buttons_ & ~bit);
            break;
        }
        case InputDevice::Switch:
            position_ = event.position;
            break;
        case InputDevice::Encoder:
            // Deltas accumulate: +3 followed by -2 leaves encoder_ 1 above where it started.
            encoder_ += event.encoder_delta;
            break;
    }
}

// With back and start held, no switch event yet and encoder 5, this gives "buttons: back start,
// switch: ?, encoder: 5".
std::string InputState::text() const {
    std::string pressed_names;
    for (size_t i = 0; i < kInputButtonCount; ++i) {
        if (pressed(static_cast<InputButton>(i))) {
            if (!pressed_names.empty()) {
                pressed_names += ' ';
            }
            pressed_names += kButtonNames[i];
        }
    }
    return "buttons: " + (pressed_names.empty() ? std::string("none") : pressed_names) +
           ", switch: " + (position_ ? std::string(input_switch_position_name(*position_)) : std::string("?")) +
           ", encoder: " + std::to_string(encoder_);
}

}  // namespace wren::host
