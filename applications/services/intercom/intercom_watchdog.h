// The link watchdog: stops the whole system when the receive side of the
// link stalls.
//
// Frames are found only by counting bytes, so a frame that stops half-way,
// or a channel callback that does not return, leaves the receiver waiting
// for good with every later frame misaligned. Rather than trying to
// recover, the watchdog logs "Stop condition reached", dumps the receive
// buffer (the bytes received so far) and halts through the crash path; the
// host resets this processor.
//
// The link's receive thread arms it when a frame has arrived and, once the
// frame is dispatched, arms it again if bytes of the next frame are already
// waiting, else disarms it. So an idle link never trips it. It runs as the
// service "intercom_watchdog" (thread "IntercomWatchdogSrv") and publishes
// the record "intercom_watchdog".
#pragma once

#include <cstdint>

typedef struct IntercomWatchdog IntercomWatchdog;

typedef enum : uint8_t {
    IntercomWatchdogEventArm = 0,
    IntercomWatchdogEventDisarm = 1,
    IntercomWatchdogEventMax = 2,
} IntercomWatchdogEvent;

// How long an armed watchdog waits before it stops the system.
#define INTERCOM_WATCHDOG_TIMEOUT_MS 900u

// (Re)starts the 900 ms countdown from the moment the watchdog thread takes
// the event: an armed watchdog starts again from zero. Posts the event,
// waiting for room without limit. Any thread.
void intercom_watchdog_arm(IntercomWatchdog* watchdog);
// Stops the countdown. Events are taken in order, so the last one posted
// wins; a disarm that arrives after the expiry does not prevent the stop.
// Any thread.
void intercom_watchdog_disarm(IntercomWatchdog* watchdog);

// Service entry (service table row "intercom_watchdog"): creates the
// watchdog, publishes its record and runs its event loop.
int32_t intercom_watchdog_srv(void* arg);
