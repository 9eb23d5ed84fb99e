// What the live board view (board_view.h) says to its page and takes from
// it, apart from any I/O, so that it can be checked line by line.
//
// To the page, one WebSocket text message per change, JSON:
//   {"type":"led","r":255,"g":0,"b":0,"brightness":0.332,"lit":true}
//       the LED's components as the PWM duties give them (linear light),
//   {"type":"controls","pressed":["ok"],"switch":"apps"}
//   {"type":"chip","state":"running"|"halted"|"reset","message":"..."}
//   {"type":"answer","command":"press ok","text":"ok"}
//       board control's answer to one of the page's commands.
// From the page, one board control command per message ("press ok",
// "switch apps", "turn -3", ...): only the commands that work the controls
// or reset the chip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wren::sim::bridge {

// Longest message a page may send; longer ones close its connection.
inline constexpr size_t kBoardViewMessageMax = 256;

// The page's message for a line of board control's watch stream ("event
// led ..."); nothing for a line that is not an event it knows.
std::optional<std::string> board_view_event_json(std::string_view line);
// The page's message for board control's answer to `command`.
std::string board_view_answer_json(std::string_view command, std::string_view answer);

// A page's command checked: the board control line to send, or why not.
struct BoardViewCommand {
    std::optional<std::string> line;
    std::string error;
};
BoardViewCommand board_view_command(std::string_view text);

// Requests must name this server in their Host header (127.0.0.1 or
// localhost with our port), so that a page of another site that a name
// resolves to 127.0.0.1 cannot read or drive the board. A WebSocket request
// that carries an Origin must come from our own page's origin: a browser
// sends the Origin of the page that opens the socket, so another site's
// page open in the same browser cannot press the buttons.
bool board_view_host_allowed(std::string_view host, uint16_t port);
bool board_view_origin_allowed(std::string_view origin, uint16_t port);

}  // namespace wren::sim::bridge
