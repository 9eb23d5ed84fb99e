// Serial control: hands the serial ports out to their users and routes the
// kernel log to one of them.
//
// A small driver thread, "SerialControlDriver" (highest priority), owns the
// three port handles and does all the work; each operation posts a message
// to it and waits, without time-out, until the thread has handled it. So
// acquisition, release and log routing never interleave. The log writes to
// its port by polling from whichever thread logs (kesu_hal_serial_tx
// without time-out), so the log and another user of the same port exclude
// each other only through acquire and release: acquiring the log's port
// takes the log off it, releasing it puts the log back.
#pragma once

#include <cstdint>

#include "targets/wren/kesu_hal/serial.h"

// Lowest and highest rates the log accepts.
#define KESU_HAL_SERIAL_CONTROL_LOG_BAUD_MIN 9600u
#define KESU_HAL_SERIAL_CONTROL_LOG_BAUD_MAX 4000000u

// Messages of the driver thread.
typedef enum : uint8_t {
    KesuHalSerialControlMessageTypeStop = 0,
    KesuHalSerialControlMessageTypeAcquire = 1,
    KesuHalSerialControlMessageTypeRelease = 2,
    KesuHalSerialControlMessageTypeIsBusy = 3,
    KesuHalSerialControlMessageTypeLogging = 4,
} KesuHalSerialControlMessageType;

// Creates the control record, numbers the handles 0..2, creates the message
// queue (8 messages) and starts the driver thread; the log goes to no port
// until kesu_hal_serial_control_set_logging_config. A second call is a check
// failure. From kesu_hal_init, thread context.
void kesu_hal_serial_control_init();
// The handle of port `id` (< KesuHalSerialIdMax), marked in use, or null
// when the port is already in use. Takes the log off the port first if the
// log is configured for it. The caller then initialises the port with
// kesu_hal_serial_init. Serial control must be initialised (check failure).
// Thread context.
KesuHalSerialHandle* kesu_hal_serial_control_acquire(KesuHalSerialId id);
// Gives the port back: deinitialises it and clears its in-use mark; if the
// log is configured for this port, puts the log back on it (initialised
// again at the log's rate). A null handle or a port not in use is a check
// failure. Thread context.
void kesu_hal_serial_control_release(KesuHalSerialHandle* handle);
// True while a user holds port `id` (< KesuHalSerialIdMax). Thread context.
bool kesu_hal_serial_control_is_busy(KesuHalSerialId id);
// Sends the log to port `id` at `baud` (KesuHalSerialIdMax: to no port).
// `id` above KesuHalSerialIdMax, or a rate outside 9600..4 000 000 or not
// supported by the ports, is a check failure. Does nothing before
// kesu_hal_serial_control_init. If the port is in use, the log stays off any
// port until the user releases it. Thread context.
void kesu_hal_serial_control_set_logging_config(KesuHalSerialId id, uint32_t baud);
