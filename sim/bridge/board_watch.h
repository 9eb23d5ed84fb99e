// What a watcher of the board sees: the LED, the controls and the chip's
// state, as lines of text, sent when they change.
//
// A board control client that sends "watch" gets, besides the answers to
// its commands, one line per change, each "event " followed by:
//
//   led <red> <green> <blue> <brightness> <lit>   as "led" answers it
//   controls <pressed> <position>                 the buttons held (names
//                                                 joined by ",", or "-") and
//                                                 the switch position
//   chip running
//   chip halted <message>                         the crash message
//   chip reset <reason>                           held in reset, or between
//                                                 two chip runs
//
// The chip process samples its board (board_feed.h) and sends each change
// to the supervisor as the control message "view 0 <text>" (the text
// without "event "); the supervisor keeps the latest line of each kind, so
// a new watcher starts from the board as it stands, and passes changes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"

namespace wren::sim::bridge {

inline constexpr std::string_view kBoardEventPrefix = "event ";

// "controls ok,back apps" for the board as it stands.
std::string board_controls_text(const board::Board& board);
// "chip running", "chip halted <message>", "chip reset <reason>". Line
// breaks in the message become blanks, so that it stays one line.
std::string board_chip_running_text();
std::string board_chip_halted_text(std::string_view message);
std::string board_chip_reset_text(std::string_view reason);

// The supervisor's copy of what watchers have been told. Single-threaded.
class BoardWatchState {
public:
    // `chip` is the chip's state before any chip process has said anything
    // (a chip_*_text).
    explicit BoardWatchState(std::string chip);

    // Takes the text of a chip process's "view" message. Returns the event
    // line to pass on when it changes what watchers know; nothing for
    // repeats and for text that is not a known kind.
    std::optional<std::string> update(std::string_view text);
    // One event line per kind known, for a new watcher.
    std::vector<std::string> lines() const;

private:
    std::string led_;
    std::string controls_;
    std::string chip_;
};

}  // namespace wren::sim::bridge
