// wren-sim's first process: the owner of the chip's reset line.
//
// It never runs firmware and never starts a thread, so it may fork at any
// moment. It listens on the USART0 and board control ports, and starts a
// chip process (fork) for each chip run:
// - the chip is held in reset until a host connects to USART0, unless the
//   supervisor was told to boot at once;
// - each new host connection resets the chip: the running chip process is
//   killed and a fresh one serves the new connection (an older connection
//   is dropped: one host at a time);
// - a chip process that exits with kChipExitRestart (the host released DTR,
//   or board control asked for a reset) is followed by a fresh one for the
//   same connection;
// - any other exit of a chip process ends the program with its status.
//
// Board control clients connect to the supervisor, which outlives every
// chip: it reads their lines, answers what needs no chip (help, errors) and
// passes the rest to the chip process, one command of a client at a time so
// that answers come back in order.
#pragma once

#include <functional>

#include "sim/bridge/chip_run.h"

namespace wren::sim::bridge {

struct SupervisorConfig {
    int usart0_listen_fd = -1;
    int board_listen_fd = -1;
    bool boot_now = false;
    // Runs in each chip process; its return value is the process's exit
    // status. Never returns to the supervisor.
    std::function<int(const ChipRun&)> run_chip;
};

// Serves until a chip process ends with a status other than a restart, and
// returns that status (128 + the signal for a chip process killed by one).
int supervise(const SupervisorConfig& config);

}  // namespace wren::sim::bridge
