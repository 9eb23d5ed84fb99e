// The SoC's UARTs as firmware sees them.
//
// This is the firmware-facing half of the UART model (the host-facing half,
// the wire and the outside end, is uart_model.h).
#pragma once

#include <cstdint>

enum SocUartId : uint8_t {
    SocUartUsart0 = 0,
    SocUartUart1 = 1,
    SocUartUlp = 2,
    SocUartCount = 3,
};
