/*
 * Turns the board's state into watch lines and keeps, per kind, the last line watchers were told,
 * so update reports only changes and lines can replay the current state to a newcomer.
 */
#include "sim/bridge/board_watch.h"

#include <array>

namespace wren::sim::bridge {

namespace {

// The order here is the order of names in the controls text.
constexpr std::array<board::Button, 3> kButtons = {board::Button::Ok, board::Button::Back, board::Button::StartPause};

// Carriage returns and line feeds become blanks so a message keeps its event to one line.
std::string one_line(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

std::string_view kind_of(std::string_view text) {
    return text.substr(0, text.find(' '));
}

}  // namespace

std::string board_controls_text(const board::Board& board) {
    std::string pressed;
    for (board::Button button : kButtons) {
        if (board.pressed(button)) {
            if (!pressed.empty()) {
                pressed += ',';
            }
            pressed += board::name_of(button);
        }
    }
    // Ok and Back held with the switch in apps gives "controls ok,back apps"; with nothing held
    // the list is "-".
    return "controls " + (pressed.empty() ? std::string("-") : pressed) + " " +
           std::string(board::name_of(board.switch_position()));
}

std::string board_chip_running_text() {
    return "chip running";
}

std::string board_chip_halted_text(std::string_view message) {
    return "chip halted " + one_line(message);
}

std::string board_chip_reset_text(std::string_view reason) {
    return "chip reset " + one_line(reason);
}

BoardWatchState::BoardWatchState(std::string chip) : chip_(std::move(chip)) {}

// The stored copy is the cleaned line, so "chip halted a\nb" followed by "chip halted a b" counts
// as a repeat and the second is dropped.
std::optional<std::string> BoardWatchState::update(std::string_view text) {
    const std::string_view kind = kind_of(text);
    std::string* slot = nullptr;
    if (kind == "led") {
        slot = &led_;
    } else if (kind == "controls") {
        slot = &controls_;
    } else if (kind == "chip") {
        slot = &chip_;
    } else {
        return std::nullopt;
    }
    const std::string line = one_line(text);
    if (*slot == line) {
        return std::nullopt;
    }
    *slot = line;
    return std::string(kBoardEventPrefix) + line;
}

std::vector<std::string> BoardWatchState::lines() const {
    std::vector<std::string> result;
    // Kinds never reported are still empty and are skipped; chip_ is set by the constructor, so it
    // is always present.
    for (const std::string* line : {&chip_, &led_, &controls_}) {
        if (!line->empty()) {
            result.push_back(std::string(kBoardEventPrefix) + *line);
        }
    }
    return result;
}

}  // namespace wren::sim::bridge
