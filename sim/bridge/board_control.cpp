/*
 * Turns protocol text into board actions: LineSplitter::feed cuts a byte stream into lines,
 * board_parse turns each line into a BoardCommand or an error message, and board_execute applies
 * the command to board::board() and answers through its reply callback. Parsing is table driven:
 * kVerbs and kPowerCut give each verb the kind of argument it takes, and what_it_takes turns that
 * kind into the usage text of error messages. A line starting with "ap" is passed on to the world
 * command parser. board_execute refuses Reset, Help, Watch and PowerCut with "error: not a board
 * operation".
 */
#include "sim/bridge/board_control.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include "sim/engine/engine.h"

namespace wren::sim::bridge {

namespace {

using board::Button;
using board::SwitchPosition;
using Verb = BoardCommand::Verb;

// Listed in enum order, so joined() prints the names in the same order as board.cpp's name tables,
// for error messages and help.
constexpr Button kButtons[] = {Button::Ok, Button::Back, Button::StartPause};
constexpr SwitchPosition kPositions[] = {SwitchPosition::Vyx, SwitchPosition::Status, SwitchPosition::Off,
                                         SwitchPosition::Apps, SwitchPosition::Settings};

// Puts `separator` between names but not before the first; for example, kButtons with ", " gives
// "ok, back, start_pause".
template <typename Names>
std::string joined(const Names& values, const char* separator) {
    std::string text;
    for (const auto& value : values) {
        if (!text.empty()) {
            text += separator;
        }
        text += board::name_of(value);
    }
    return text;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts to unsigned char keep std::tolower defined for bytes above 127, which would be
        // negative as plain char.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// LF is not listed because LineSplitter has already removed it; CR is, so the CR of a CR LF line
// end falls away like a trailing blank.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Runs of blanks separate words and no empty word is ever produced; for example, "  press\tok\r"
// gives {"press", "ok"}.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && !blank(line[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

struct VerbSpec {
    std::string_view name;
    Verb verb;
    // Selects which branch of board_parse, or parse_power_cut, reads the second word.
    enum class Takes : uint8_t { Nothing, Button, Position, Counts, CutPoint, ResetMode } takes;
};

constexpr VerbSpec kVerbs[] = {
    {"press", Verb::Press, VerbSpec::Takes::Button},    {"release", Verb::Release, VerbSpec::Takes::Button},
    {"click", Verb::Click, VerbSpec::Takes::Button},    {"switch", Verb::Switch, VerbSpec::Takes::Position},
    {"turn", Verb::Turn, VerbSpec::Takes::Counts},      {"led", Verb::Led, VerbSpec::Takes::Nothing},
    {"reset", Verb::Reset, VerbSpec::Takes::ResetMode}, {"help", Verb::Help, VerbSpec::Takes::Nothing},
    {"watch", Verb::Watch, VerbSpec::Takes::Nothing},
};
// Kept out of kVerbs because its arguments need three words and a separate parser; board_parse
// checks it first.
constexpr VerbSpec kPowerCut = {"power-cut", Verb::PowerCut, VerbSpec::Takes::CutPoint};

// The most a cut may wait: a count of flash operations, or milliseconds.
constexpr int kBoardCutMax = 1'000'000'000;

struct CutPointSpec {
    std::string_view name;
    BoardCommand::CutAt at;
};
constexpr CutPointSpec kCutPoints[] = {
    {"program", BoardCommand::CutAt::Program},
    {"erase", BoardCommand::CutAt::Erase},
    {"flash", BoardCommand::CutAt::Flash},
    {"at", BoardCommand::CutAt::Time},
};

std::string what_it_takes(VerbSpec::Takes takes) {
    switch (takes) {
        case VerbSpec::Takes::Button:
            return "a button (" + joined(kButtons, ", ") + ")";
        case VerbSpec::Takes::Position:
            return "a switch position (" + joined(kPositions, ", ") + ")";
        case VerbSpec::Takes::Counts:
            return "a signed count of encoder steps (-" + std::to_string(kBoardTurnMax) + " to " +
                   std::to_string(kBoardTurnMax) + ")";
        case VerbSpec::Takes::CutPoint:
            // "at" is the only point that accepts 0, matching the `least` bound in
            // parse_power_cut.
            return "nothing (now), or program N, erase N, flash N (the N-th from now, 1 or more) or at MS";
        case VerbSpec::Takes::ResetMode:
            return "nothing, hold or release";
        case VerbSpec::Takes::Nothing:
            break;
    }
    return "nothing";
}

// Leaves `command` empty, so the caller tells an error apart from success by the missing command
// and from a blank line by the non-empty `error`.
BoardParse failure(std::string message) {
    BoardParse parse;
    parse.error = std::move(message);
    return parse;
}

std::optional<int> parse_counts(std::string_view text) {
    // std::from_chars rejects a leading '+', so it is dropped here; a lone "+" then becomes empty
    // and is rejected below.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing junk such as "3x"; a value out of int range comes back as an
    // error and is rejected too.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (value < -kBoardTurnMax || value > kBoardTurnMax) {
        return std::nullopt;
    }
    return value;
}

// With no argument, cut_at stays Now. Otherwise exactly a point name and a number must follow.
BoardParse parse_power_cut(const std::vector<std::string_view>& words) {
    BoardCommand command;
    command.verb = Verb::PowerCut;
    if (words.size() == 1) {
        BoardParse parse;
        parse.command = command;
        return parse;
    }
    const std::string usage = "power-cut takes " + what_it_takes(VerbSpec::Takes::CutPoint);
    if (words.size() != 3) {
        return failure(usage);
    }
    const CutPointSpec* point = nullptr;
    for (const CutPointSpec& candidate : kCutPoints) {
        if (same_ignoring_case(candidate.name, words[1])) {
            point = &candidate;
        }
    }
    int value = 0;
    const std::string_view number = words[2];
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // For example, "power-cut at 0" is accepted, but "power-cut flash 0" fails because 0 is below
    // 1. The null check on `point` comes first, so an unknown name never reads `at`.
    const int least = point != nullptr && point->at == BoardCommand::CutAt::Time ? 0 : 1;
    if (point == nullptr || error != std::errc{} || end != number.data() + number.size() || value < least ||
        value > kBoardCutMax) {
        return failure(usage);
    }
    command.cut_at = point->at;
    // `counts` holds N for the flash points and milliseconds for "at".
    command.counts = value;
    BoardParse parse;
    parse.command = command;
    return parse;
}

}  // namespace

BoardParse board_parse(std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    // A blank line gives neither a command nor an error, so no answer is due.
    if (words.empty()) {
        return {};
    }
    if (same_ignoring_case(words[0], "ap")) {
        // The rest of the line is the world command's (a passphrase may
        // hold blanks).
        const size_t at = line.find_first_not_of(" \t\r");
        const nwp::WorldParse world = nwp::world_command_parse(line.substr(at + words[0].size()));
        if (!world.command) {
            return failure(world.error);
        }
        BoardParse parse;
        parse.command = BoardCommand{};
        parse.command->verb = Verb::AccessPoint;
        parse.command->world = *world.command;
        return parse;
    }
    const VerbSpec* spec = same_ignoring_case(kPowerCut.name, words[0]) ? &kPowerCut : nullptr;
    for (const VerbSpec& candidate : kVerbs) {
        if (same_ignoring_case(candidate.name, words[0])) {
            spec = &candidate;
        }
    }
    if (spec == nullptr) {
        return failure("unknown command \"" + std::string(words[0]) + "\" (help lists the commands)");
    }
    if (spec->takes == VerbSpec::Takes::CutPoint) {
        return parse_power_cut(words);
    }
    // Nothing takes exactly one word and the other kinds take exactly two, except ResetMode, which
    // also allows one. For example, "turn" alone fails with "turn takes a signed count of encoder
    // steps (-10000 to 10000)".
    const bool wants_argument = spec->takes != VerbSpec::Takes::Nothing;
    const bool may_take_argument = spec->takes == VerbSpec::Takes::ResetMode;
    if (words.size() != (wants_argument ? 2u : 1u) && !(may_take_argument && words.size() == 1)) {
        return failure(std::string(spec->name) + " takes " + what_it_takes(spec->takes));
    }

    BoardCommand command;
    command.verb = spec->verb;
    switch (spec->takes) {
        case VerbSpec::Takes::Nothing:
        case VerbSpec::Takes::CutPoint:
            break;
        case VerbSpec::Takes::ResetMode:
            // A bare "reset" keeps the default ResetMode::Pulse.
            if (words.size() == 2) {
                if (same_ignoring_case(words[1], "hold")) {
                    command.reset = BoardCommand::ResetMode::Hold;
                } else if (same_ignoring_case(words[1], "release")) {
                    command.reset = BoardCommand::ResetMode::Release;
                } else {
                    return failure(std::string(spec->name) + " takes " + what_it_takes(spec->takes));
                }
            }
            break;
        case VerbSpec::Takes::Button: {
            const auto button = board::button_from_name(words[1]);
            if (!button) {
                return failure("unknown button \"" + std::string(words[1]) + "\" (" + joined(kButtons, ", ") + ")");
            }
            command.button = *button;
            break;
        }
        case VerbSpec::Takes::Position: {
            const auto position = board::switch_position_from_name(words[1]);
            if (!position) {
                return failure("unknown switch position \"" + std::string(words[1]) + "\" (" +
                               joined(kPositions, ", ") + ")");
            }
            command.position = *position;
            break;
        }
        case VerbSpec::Takes::Counts: {
            const auto counts = parse_counts(words[1]);
            if (!counts) {
                return failure(std::string(spec->name) + " takes " + what_it_takes(spec->takes));
            }
            command.counts = *counts;
            break;
        }
    }
    BoardParse parse;
    parse.command = command;
    return parse;
}

std::string board_help() {
    return "ok commands: press <button>, release <button>, click <button>, switch <position>, turn <counts>, led, "
           "reset [hold|release], power-cut [program N | erase N | flash N | at MS], help, watch, " +
           std::string(nwp::kWorldCommandHelp) + "; buttons: " + joined(kButtons, " ") +
           "; positions: " + joined(kPositions, " ");
}

void board_execute(const BoardCommand& command, bool chip_running, std::function<void(std::string)> reply) {
    // Answered even when the chip is not running, so the LED reads as it was left; listing access
    // points does not need a running chip either.
    if (command.verb == Verb::Led) {
        reply("ok " + board_led_text(board::board().led()));
        return;
    }
    if (command.verb == Verb::AccessPoint && command.world.action == nwp::WorldCommand::Action::List) {
        reply(nwp::world_command_execute(command.world));
        return;
    }
    if (!chip_running) {
        reply("error: the chip is not running (reset it)");
        return;
    }
    board::Board& b = board::board();
    switch (command.verb) {
        case Verb::Press:
            b.press(command.button);
            break;
        case Verb::Release:
            b.release(command.button);
            break;
        case Verb::Click: {
            // The press happens now and the release kBoardClickNanos (50 ms) later on the
            // simulated timeline. `reply` moves into that event, so the answer comes only after
            // the release, or never if the chip stops first.
            b.press(command.button);
            const Button button = command.button;
            engine().schedule_in(kBoardClickNanos, [button, reply = std::move(reply)] {
                board::board().release(button);
                reply("ok");
            });
            return;
        }
        case Verb::Switch:
            b.set_switch(command.position);
            break;
        case Verb::Turn:
            // turn_encoder only schedules the phase edges, so the "ok" below is sent before they
            // play.
            b.turn_encoder(command.counts);
            break;
        case Verb::AccessPoint:
            reply(nwp::world_command_execute(command.world));
            return;
        case Verb::Led:
        case Verb::Reset:
        case Verb::Help:
        case Verb::PowerCut:
        case Verb::Watch:
            reply("error: not a board operation");
            return;
    }
    // Reached only by verbs whose board call is complete when it returns.
    reply("ok");
}

std::string board_led_text(const board::LedColor& led) {
    // 64 bytes hold the longest answer: three 3-digit components, "1.000" and one digit. For
    // example, full red alone gives "255 0 0 0.333 1", because the brightness is the mean over
    // three channels.
    char text[64];
    std::snprintf(text, sizeof text, "%u %u %u %.3f %d", unsigned{led.red}, unsigned{led.green}, unsigned{led.blue},
                  led.brightness, led.lit ? 1 : 0);
    return text;
}

// `partial_` carries an unfinished line across calls, so a command split over several reads is put
// back together.
void LineSplitter::feed(std::string_view bytes, std::vector<Line>& lines) {
    for (char c : bytes) {
        if (c == '\n') {
            Line line;
            line.too_long = too_long_;
            if (!too_long_) {
                // A too-long line is still answered: its Line has empty text and too_long set, so
                // each LF yields exactly one Line.
                line.text = std::move(partial_);
            }
            lines.push_back(std::move(line));
            // Cleared after the move so the next line always starts empty.
            partial_.clear();
            too_long_ = false;
            continue;
        }
        if (too_long_) {
            continue;
        }
        // Up to kBoardLineMax + 1 = 201 bytes are kept. The 202nd byte before an LF marks the line
        // too long and drops the rest up to the LF.
        if (partial_.size() >= kBoardLineMax + 1) {  // room for a CR before the LF
            too_long_ = true;
            partial_.clear();
            continue;
        }
        partial_.push_back(c);
    }
}

}  // namespace wren::sim::bridge
