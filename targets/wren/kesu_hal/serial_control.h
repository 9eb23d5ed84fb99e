// Serial ports, as far as the log needs them: which port carries the log.
//
// This is the interim unit: the log can go to the low-power UART or to no
// port. Port ownership, the driver thread and the other ports arrive with
// the serial driver.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    KesuHalSerialIdUsart0 = 0,
    KesuHalSerialIdUart1 = 1,
    KesuHalSerialIdUlpuart = 2,
    KesuHalSerialIdMax = 3,
} KesuHalSerialId;

// Sends the log to port `id` at `baudrate` (KesuHalSerialIdMax: to no
// port). `id` above KesuHalSerialIdMax, or a rate outside 9600..4000000, is
// a check failure. Only the low-power UART can carry the log in this build;
// any other port leaves the log on no port. Thread context.
void kesu_hal_serial_control_set_logging_config(KesuHalSerialId id, uint32_t baudrate);
