// wren-sim's board control, fed what a client of its port (or a board view
// page over its WebSocket) can send: a byte stream split into lines, each
// line parsed as a command; the page's own messages and the request
// headers the board view checks. The first byte picks the decoder:
//
//   0  the control port's stream (lines, parsed)
//   1  a board view page's command
//   2  a line of the watch stream turned into the page's event
//   3  a Host header and an Origin header (split at the first newline)
//
// A parsed command stays within the bounds the board can play (a turn of
// at most kBoardTurnMax counts); a line is either a command, blank, or an
// error that says why.
#include "sim/bridge/board_control.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "sim/bridge/board_view_protocol.h"

namespace {

using wren::fuzz::broken;
using namespace wren::sim::bridge;

void parse(std::string_view line) {
    const BoardParse parsed = board_parse(line);
    if (parsed.command && !parsed.error.empty()) {
        broken("a command with an error");
    }
    if (parsed.command && parsed.command->verb == BoardCommand::Verb::Turn &&
        (parsed.command->counts > kBoardTurnMax || parsed.command->counts < -kBoardTurnMax)) {
        broken("a turn beyond the bound");
    }
}

void control_stream(std::string_view bytes) {
    LineSplitter splitter;
    std::vector<LineSplitter::Line> lines;
    // In pieces of up to 32 bytes, as a socket hands them over.
    for (size_t at = 0; at < bytes.size(); at += 32) {
        splitter.feed(bytes.substr(at, 32), lines);
    }
    for (const auto& line : lines) {
        // The line end may be CR LF: the CR stays on the line.
        if (line.too_long ? !line.text.empty() : line.text.size() > kBoardLineMax + 1) {
            broken("a line longer than the splitter keeps");
        }
        parse(line.text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            control_stream(text);
            break;
        case 1: {
            const BoardViewCommand command = board_view_command(text);
            if (command.line) {
                parse(*command.line);
            }
            break;
        }
        case 2:
            (void)board_view_event_json(text);
            break;
        default: {
            const size_t newline = text.find('\n');
            (void)board_view_host_allowed(text.substr(0, newline), 8080);
            if (newline != std::string_view::npos) {
                (void)board_view_origin_allowed(text.substr(newline + 1), 8080);
            }
            break;
        }
    }
    return 0;
}
