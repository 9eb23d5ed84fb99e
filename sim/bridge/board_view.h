// The live board view: a web page on a loopback port that shows the board
// as a person would see it (the RGB LED in its colour and brightness,
// moving as the PWM drives it; the three buttons, the slide switch and the
// encoder; the chip running, halted with its message, or in reset) and lets
// a person work the controls with the mouse.
//
// Where it lives. The supervisor never starts a thread (it forks chip
// processes at any moment) and a chip process lasts one chip run, so the
// view is a process of its own, forked by wren-sim's first process before
// the supervisor starts. It is a board control client like any other: it
// connects to the board control port, asks to "watch" (board_watch.h), and
// sends the page's commands as board control lines. The page, board control
// scripts and tests therefore all work one board, and the view outlives
// every chip reset.
//
// HTTP and WebSocket come from Boost.Beast on one Asio thread: GET / is the
// page (board_view_page.html, built in), /ws the WebSocket that carries the
// messages of board_view_protocol.h. Everything a client sends is bounded:
// request headers and bodies, WebSocket messages (kBoardViewMessageMax),
// connections, and the messages waiting for a slow page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace wren::sim::bridge {

struct BoardViewConfig {
    int http_listen_fd = -1;  // listening on 127.0.0.1
    uint16_t http_port = 0;   // the port it is bound to
    uint16_t board_port = 0;  // board control on 127.0.0.1
    // The forking process's descriptors that the view must not keep open.
    std::vector<int> close_in_child;
};

// Forks the view process; the child serves until board control goes away
// (or its parent dies) and never returns. Returns the child's pid, or -1.
// Call before any thread exists.
pid_t board_view_start(const BoardViewConfig& config);

// Serves in the calling thread until board control goes away. Returns the
// exit status: 0 when board control closed, 2 when it could not be reached.
int board_view_serve(const BoardViewConfig& config);

// The page, as served.
extern const std::string_view board_view_page;

}  // namespace wren::sim::bridge
