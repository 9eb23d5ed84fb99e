// The board control protocol: a line-oriented text protocol on a loopback
// TCP port through which scripts and tests work the desk device's controls
// and read its LED.
//
// One command a line (LF or CR LF), one answer line for each: "ok" and what
// was asked for, or "error: <reason>". Blank lines are ignored. A bad line
// is answered with an error and the connection stays open.
//
//   press <button>      hold a button down
//   release <button>    let it go
//   click <button>      press, then release 50 ms of simulated time later;
//                       answered once released
//   switch <position>   move the slide switch
//   turn <counts>       turn the encoder (signed; positive is clockwise)
//   led                 "ok <red> <green> <blue> <brightness> <lit>":
//                       components 0-255, brightness 0.000-1.000, lit 1/0
//   reset               reset the chip (a host connection stays); answered
//                       once the new chip runs
//   power-cut [program N | erase N | flash N | at MS]
//                       cut the chip's power now, or during the N-th flash
//                       program, erase or operation of either kind from now
//                       on, or MS milliseconds of simulated time from now.
//                       The flash operation in progress is left torn, the
//                       chip stops and power comes back at once: a fresh
//                       chip boots from the flash as it is (a host
//                       connection stays). Answered "ok" once cut (now) or
//                       armed.
//   reset hold          hold the chip in reset (as a reset button held down)
//                       until "reset release"; answered once it has stopped
//   reset release       let it go: the chip boots (answered once it runs)
//   help                the commands and names, on one line
//   watch               "ok", then, unasked, a line for the LED, the
//                       controls and the chip's state as they stand and
//                       again whenever one changes (board_watch.h); the
//                       answers to later commands still come in order

//
// Buttons and switch positions are named as the board model names them
// (board.h). Case does not matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/nwp/world_control.h"

namespace wren::sim::bridge {

// Longest command line accepted, without its line end.
inline constexpr size_t kBoardLineMax = 200;
// Largest encoder turn in one command: a turn is played as timed edges, and
// an absurd count would fill the timeline for hours.
inline constexpr int kBoardTurnMax = 10000;
// How long a click holds its button down.
inline constexpr uint64_t kBoardClickNanos = 50'000'000;

struct BoardCommand {
    enum class Verb : uint8_t { Press, Release, Click, Switch, Turn, Led, Reset, Help, Watch, AccessPoint, PowerCut };
    // Where a power cut falls: now, or at the count-th program, erase or
    // flash operation, or after `counts` ms.
    enum class CutAt : uint8_t { Now, Program, Erase, Flash, Time };
    enum class ResetMode : uint8_t { Pulse, Hold, Release };
    Verb verb = Verb::Help;
    ResetMode reset = ResetMode::Pulse;
    board::Button button = board::Button::Ok;
    board::SwitchPosition position = board::SwitchPosition::Off;
    int counts = 0;
    nwp::WorldCommand world;  // AccessPoint
    CutAt cut_at = CutAt::Now;
};

struct BoardParse {
    std::optional<BoardCommand> command;  // empty for a blank line or an error
    std::string error;                    // set for a bad line (without "error: ")
};

// Parses one line (its line end already removed; a trailing CR and
// surrounding blanks are ignored).
BoardParse board_parse(std::string_view line);

// The answer to "help".
std::string board_help();

// Works `command` (not Reset, Help or Watch) on the board and calls `reply` once
// with the answer line. `chip_running` false means the chip has stopped
// for good in this run (halted, or held in reset): controls are refused
// and the LED reads as it was left. Simulation thread while the chip runs;
// otherwise the one thread that owns the models. `reply` may be called
// later, from the simulation thread (click), or never if the chip stops
// first.
void board_execute(const BoardCommand& command, bool chip_running, std::function<void(std::string)> reply);

// The LED as "led" answers it, without the "ok": "<red> <green> <blue>
// <brightness> <lit>".
std::string board_led_text(const board::LedColor& led);

// Splits a byte stream into lines, as the protocol reads them.
class LineSplitter {
public:
    struct Line {
        std::string text;       // without its line end
        bool too_long = false;  // longer than kBoardLineMax: text is empty
    };

    // Appends bytes; every line completed by them is appended to `lines`.
    void feed(std::string_view bytes, std::vector<Line>& lines);

private:
    std::string partial_;
    bool too_long_ = false;
};

}  // namespace wren::sim::bridge
