// The three ways a person or a script ends a wrenctl command that runs
// until told (SIGINT, SIGTERM, SIGHUP), caught for the life of the object
// instead of ending the process, so that the command can end its session
// cleanly. One at a time.
#pragma once

#include <array>
#include <csignal>

namespace wren::host {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal caught since the object was made, or 0.
    static int caught();

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_{};
};

}  // namespace wren::host
