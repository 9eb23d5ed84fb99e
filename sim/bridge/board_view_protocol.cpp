/*
 * Translates between board control's text and the page's JSON without any I/O. Watch event lines
 * become typed JSON messages, and answers are wrapped with the command they answer. A page's text
 * is let through only when board control parses it as a control or reset verb. The Host and Origin
 * checks compare against exact strings built from the port.
 */
#include "sim/bridge/board_view_protocol.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/bridge/board_control.h"
#include "sim/bridge/board_watch.h"

namespace wren::sim::bridge {

namespace {

using Json = nlohmann::json;
using Verb = BoardCommand::Verb;

// Keeps empty fields: "a  b" splits on ' ' into "a", "", "b", and an empty text gives one empty
// part, so a doubled blank makes a field count check fail.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Json> led_json(std::string_view rest) {
    const auto fields = split(rest, ' ');
    if (fields.size() != 5) {
        return std::nullopt;
    }
    const auto r = number<unsigned>(fields[0]);
    const auto g = number<unsigned>(fields[1]);
    const auto b = number<unsigned>(fields[2]);
    const auto brightness = number<double>(fields[3]);
    const auto lit = number<unsigned>(fields[4]);
    // Components must be 0 to 255 and lit 0 or 1; brightness is taken as parsed, with no range
    // check. For "255 0 0 0.332 1" the message has r 255, brightness 0.332 and lit true.
    if (!r || !g || !b || !brightness || !lit || *r > 255 || *g > 255 || *b > 255 || *lit > 1) {
        return std::nullopt;
    }
    return Json{{"type", "led"}, {"r", *r}, {"g", *g}, {"b", *b}, {"brightness", *brightness}, {"lit", *lit == 1}};
}

std::optional<Json> controls_json(std::string_view rest) {
    const auto fields = split(rest, ' ');
    if (fields.size() != 2 || !board::switch_position_from_name(fields[1])) {
        return std::nullopt;
    }
    Json pressed = Json::array();
    // "-" stands for no button held and gives an empty array; otherwise comma-joined names such as
    // "ok,back" are each checked and written back in their board::name_of form.
    if (fields[0] != "-") {
        for (std::string_view name : split(fields[0], ',')) {
            const auto button = board::button_from_name(name);
            if (!button) {
                return std::nullopt;
            }
            pressed.push_back(std::string(board::name_of(*button)));
        }
    }
    return Json{{"type", "controls"},
                {"pressed", pressed},
                {"switch", std::string(board::name_of(*board::switch_position_from_name(fields[1])))}};
}

std::optional<Json> chip_json(std::string_view rest) {
    const size_t space = rest.find(' ');
    const std::string_view state = rest.substr(0, space);
    // For "halted panic at boot" the state is "halted" and the message "panic at boot"; "running"
    // alone has no space and gets an empty message.
    const std::string_view message = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (state != "running" && state != "halted" && state != "reset") {
        return std::nullopt;
    }
    return Json{{"type", "chip"}, {"state", std::string(state)}, {"message", std::string(message)}};
}

}  // namespace

// Returns nothing for a line without the event prefix, with no space after the kind, of an unknown
// kind, or whose fields fail their checks.
std::optional<std::string> board_view_event_json(std::string_view line) {
    if (!line.starts_with(kBoardEventPrefix)) {
        return std::nullopt;
    }
    line.remove_prefix(kBoardEventPrefix.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view kind = line.substr(0, space);
    const std::string_view rest = line.substr(space + 1);
    std::optional<Json> json;
    if (kind == "led") {
        json = led_json(rest);
    } else if (kind == "controls") {
        json = controls_json(rest);
    } else if (kind == "chip") {
        json = chip_json(rest);
    }
    if (!json) {
        return std::nullopt;
    }
    // Replacement for anything that is not UTF-8 (a crash message is the
    // firmware's text): the page gets valid JSON whatever the chip said.
    return json->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string board_view_answer_json(std::string_view command, std::string_view answer) {
    // Dumped compactly with invalid UTF-8 replaced, so whatever bytes the answer holds, the page
    // gets valid JSON.
    return Json{{"type", "answer"}, {"command", std::string(command)}, {"text", std::string(answer)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

BoardViewCommand board_view_command(std::string_view text) {
    BoardViewCommand result;
    // Refusing CR and LF keeps one page message to exactly one board control line, since
    // write_board ends each line with '\n'.
    if (text.size() > kBoardLineMax || text.find_first_of("\r\n") != std::string_view::npos) {
        result.error = "not one command line";
        return result;
    }
    const BoardParse parse = board_parse(text);
    if (!parse.command) {
        result.error = parse.error.empty() ? "no command" : parse.error;
        return result;
    }
    // Permitted verbs forward the page's text unchanged; every other verb that board control
    // parses falls through to the refusal below.
    switch (parse.command->verb) {
        case Verb::Press:
        case Verb::Release:
        case Verb::Click:
        case Verb::Switch:
        case Verb::Turn:
        case Verb::Reset:
            result.line = std::string(text);
            return result;
        case Verb::Led:
        case Verb::Help:
        case Verb::Watch:
        case Verb::AccessPoint:
        case Verb::PowerCut:
            break;
    }
    result.error = "not a command of the board view";
    return result;
}

bool board_view_host_allowed(std::string_view host, uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool board_view_origin_allowed(std::string_view origin, uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

}  // namespace wren::sim::bridge
