#include "sim/board/board.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/soc/gpio_model.h"
#include "sim/soc/pads.h"
#include "sim/soc/pwm_model.h"

namespace wren::sim::board {

namespace {

using soc::PinKind;

struct Line {
    PinKind kind;
    unsigned pin;
};

// Wiring, indexed by Button and SwitchPosition.
constexpr std::array<Line, 3> kButtonLines = {{
    {PinKind::Uulp, 1},  // Ok
    {PinKind::Uulp, 3},  // Back
    {PinKind::Uulp, 2},  // Start/Pause
}};
constexpr std::array<Line, 5> kSwitchLines = {{
    {PinKind::Hp, 50},   // Vyx
    {PinKind::Ulp, 7},   // Status
    {PinKind::Uulp, 0},  // Off
    {PinKind::Ulp, 6},   // Apps
    {PinKind::Hp, 51},   // Settings
}};
constexpr Line kEncoderA{PinKind::Ulp, 9};
constexpr Line kEncoderB{PinKind::Ulp, 10};
// The LED's red, green and blue cathode drivers hang on these HP pads.
constexpr std::array<unsigned, 3> kLedPins = {7, 11, 15};

// Where the switch stands when the device is powered: its first position.
constexpr SwitchPosition kPowerOnPosition = SwitchPosition::Vyx;

constexpr std::array<std::string_view, 3> kButtonNames = {"ok", "back", "start_pause"};
constexpr std::array<std::string_view, 5> kSwitchNames = {"vyx", "status", "off", "apps", "settings"};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void drive(Line line, bool high) {
    soc::pad_drive(line.kind, line.pin, high);
}

class DeskBoard final : public Board {
public:
    void press(Button button) override {
        pressed_[index(button)] = true;
        drive(kButtonLines[index(button)], /*high=*/false);
    }

    void release(Button button) override {
        pressed_[index(button)] = false;
        drive(kButtonLines[index(button)], /*high=*/true);
    }

    bool pressed(Button button) const override {
        return pressed_[index(button)];
    }

    void set_switch(SwitchPosition position) override {
        if (position == position_) {
            return;
        }
        // Break before make: the firmware sees the old position go before the
        // new one comes, never two positions at once.
        drive(kSwitchLines[index(position_)], /*high=*/true);
        drive(kSwitchLines[index(position)], /*high=*/false);
        position_ = position;
    }

    SwitchPosition switch_position() const override {
        return position_;
    }

    void turn_encoder(int counts) override {
        if (counts == 0) {
            return;
        }
        Engine& chip = engine();
        forget_edges_of_another_chip(chip);
        Nanos at = std::max(chip.now(), encoder_free_at_);
        const bool clockwise = counts > 0;
        const Line first = clockwise ? kEncoderA : kEncoderB;
        const Line second = clockwise ? kEncoderB : kEncoderA;
        for (int step = 0; step < std::abs(counts); ++step) {
            // From rest both phases stand at one level and both end at the
            // other.
            const bool to = !encoder_level_;
            schedule_edge(chip, at, first, to);
            at += kEncoderEdgeIntervalNs;
            schedule_edge(chip, at, second, to);
            at += kEncoderEdgeIntervalNs;
            encoder_level_ = to;
        }
        encoder_free_at_ = at;
        encoder_engine_ = &chip;
    }

    LedColor led() const override {
        LedColor color;
        std::array<uint8_t*, 3> components = {&color.red, &color.green, &color.blue};
        double sum = 0;
        for (size_t i = 0; i < kLedPins.size(); ++i) {
            const auto channel = soc::gpio_model().pwm_channel_on(kLedPins[i]);
            soc::PwmModel& pwm = soc::pwm_model();
            if (!channel || !pwm.output_running(*channel)) {
                continue;
            }
            const uint32_t period = pwm.period_of(*channel);
            const uint32_t duty = std::min<uint32_t>(pwm.channel(*channel).duty, period);
            // The LED is lit while its pin is high.
            const uint32_t high_ticks = pwm.polarity_h() ? duty : period - duty;
            // Rounded up, so that a duty of (c x period) >> 8 reads back as c.
            const uint32_t component = (high_ticks * 256 + period - 1) / period;
            *components[i] = static_cast<uint8_t>(std::min<uint32_t>(component, 255));
            sum += static_cast<double>(high_ticks) / period;
        }
        color.lit = color.red != 0 || color.green != 0 || color.blue != 0;
        color.brightness = sum / 3;
        return color;
    }

    void reset() override {
        if (engine_exists() && encoder_engine_ == &engine()) {
            for (Engine::EventId id : encoder_edges_) {
                engine().cancel(id);
            }
        }
        encoder_edges_.clear();
        encoder_free_at_ = 0;
        encoder_engine_ = nullptr;
        pressed_.fill(false);
        for (Line line : kButtonLines) {
            drive(line, /*high=*/true);
        }
        for (size_t i = 0; i < kSwitchLines.size(); ++i) {
            if (i != index(kPowerOnPosition)) {
                drive(kSwitchLines[i], /*high=*/true);
            }
        }
        drive(kSwitchLines[index(kPowerOnPosition)], /*high=*/false);
        position_ = kPowerOnPosition;
        drive(kEncoderA, /*high=*/true);
        drive(kEncoderB, /*high=*/true);
        encoder_level_ = true;
    }

private:
    static size_t index(Button button) {
        return static_cast<size_t>(button);
    }
    static size_t index(SwitchPosition position) {
        return static_cast<size_t>(position);
    }

    // Edges queued on the timeline of a chip that is gone (a process may run
    // several chips one after another) will never happen: the encoder stands
    // where its last edge that did happen left it.
    void forget_edges_of_another_chip(Engine& chip) {
        if (encoder_engine_ == &chip && chip.now() >= encoder_last_schedule_) {
            return;
        }
        encoder_edges_.clear();
        encoder_free_at_ = 0;
        const auto a = soc::gpio_model().outside_drive(kEncoderA.kind, kEncoderA.pin);
        const auto b = soc::gpio_model().outside_drive(kEncoderB.kind, kEncoderB.pin);
        encoder_level_ = a.value_or(true);
        if (a.value_or(true) != b.value_or(true)) {
            // Stopped halfway through a step: finish it.
            drive(kEncoderB, encoder_level_);
        }
    }

    void schedule_edge(Engine& chip, Nanos at, Line line, bool high) {
        encoder_last_schedule_ = chip.now();
        const Engine::EventId id = chip.schedule_at(at, [this, line, high] {
            drive(line, high);
            if (!encoder_edges_.empty()) {
                encoder_edges_.erase(encoder_edges_.begin());
            }
        });
        encoder_edges_.push_back(id);
    }

    std::array<bool, 3> pressed_{};
    SwitchPosition position_ = kPowerOnPosition;
    // The level both phases have once every queued edge has happened.
    bool encoder_level_ = true;
    Nanos encoder_free_at_ = 0;
    Nanos encoder_last_schedule_ = 0;
    const Engine* encoder_engine_ = nullptr;
    std::vector<Engine::EventId> encoder_edges_;
};

}  // namespace

Board& board() {
    static DeskBoard instance;
    static const bool wired = [] {
        instance.reset();
        return true;
    }();
    (void)wired;
    return instance;
}

std::optional<Button> button_from_name(std::string_view name) {
    for (size_t i = 0; i < kButtonNames.size(); ++i) {
        if (equal_ignoring_case(name, kButtonNames[i])) {
            return static_cast<Button>(i);
        }
    }
    // The firmware's own label of the third button.
    if (equal_ignoring_case(name, "start/pause")) {
        return Button::StartPause;
    }
    return std::nullopt;
}

std::optional<SwitchPosition> switch_position_from_name(std::string_view name) {
    for (size_t i = 0; i < kSwitchNames.size(); ++i) {
        if (equal_ignoring_case(name, kSwitchNames[i])) {
            return static_cast<SwitchPosition>(i);
        }
    }
    return std::nullopt;
}

std::string_view name_of(Button button) {
    return kButtonNames.at(static_cast<size_t>(button));
}

std::string_view name_of(SwitchPosition position) {
    return kSwitchNames.at(static_cast<size_t>(position));
}

}  // namespace wren::sim::board
