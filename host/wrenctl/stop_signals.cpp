/*
 * Catches SIGINT, SIGTERM and SIGHUP for an object's life: the handler only records the signal's
 * number, caught() reads it, and the destructor puts the saved handlers back.
 */
#include "host/wrenctl/stop_signals.h"

namespace wren::host {

namespace {

volatile sig_atomic_t g_stop_signal = 0;

extern "C" void wren_on_stop_signal(int number) {
    g_stop_signal = number;
}

}  // namespace

StopSignals::StopSignals() {
    g_stop_signal = 0;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = &wren_on_stop_signal;
        // sa_flags stays 0, so there is no SA_RESTART and an interrupted blocking call returns
        // EINTR.
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &old_[i]);
    }
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], &old_[i], nullptr);
    }
}

int StopSignals::caught() {
    return g_stop_signal;
}

}  // namespace wren::host
