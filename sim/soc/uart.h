// The SoC's UARTs as firmware sees them: three 16550-compatible UARTs
// (DesignWare flavour) with 16-byte FIFOs, a fractional divisor, automatic
// RTS/CTS flow control and DMA requests, plus the clock manager's selection
// of each UART's serial clock.
//
// This is the firmware-facing half of the UART model (the host-facing half,
// the wire and the outside end, is uart_model.h). A build for the chip
// implements the same functions as plain accesses to the memory-mapped
// registers.
//
// A UART is named by its register block, `soc_uart(id)`, whose address is
// the block's bus address: the µDMA reaches the data register at
// soc_uart_register_address(uart, SocUartRegisterData).
//
// The registers need the UART's bus clock on (USART0: USART1_PCLK, UART1:
// USART2_PCLK, the low-power UART: ULPSS_CLK and the ULP domain's
// PCLK_UART); an access with it off stops the simulated chip with a
// message. The serial engine (shifting bytes, FIFOs moving) runs only while
// the serial clock gate is on as well (USART1_SCLK, USART2_SCLK, the ULP
// domain's SCLK_UART).
//
// Reads of the status registers (IIR, LSR, MSR, USR, TFL, RFL) let a few
// core cycles pass, as on the chip where the access crosses to a slower
// peripheral bus: a loop polling them sees the FIFOs move and takes the
// interrupts the masks allow. Any context.
#pragma once

#include <cstdint>

enum SocUartId : uint8_t {
    SocUartUsart0 = 0,
    SocUartUart1 = 1,
    SocUartUlp = 2,
    SocUartCount = 3,
};

// A UART's register block (never dereferenced: reached through the
// accessors below).
typedef struct SocUartRegs SocUartRegs;

// Register offsets in the block.
typedef enum : uint32_t {
    // Read: receive buffer (RBR); write: transmit holding (THR). With the
    // divisor latch access bit of LCR set: divisor latch low (DLL).
    SocUartRegisterData = 0x00,
    // Interrupt enable (IER); with LCR's latch access bit: divisor latch
    // high (DLH).
    SocUartRegisterIer = 0x04,
    // Read: interrupt identification (IIR); write: FIFO control (FCR).
    SocUartRegisterIirFcr = 0x08,
    SocUartRegisterLcr = 0x0C,  // line control
    SocUartRegisterMcr = 0x10,  // modem control
    SocUartRegisterLsr = 0x14,  // line status (read clears the error bits)
    SocUartRegisterMsr = 0x18,  // modem status (read clears the delta bits)
    SocUartRegisterScr = 0x1C,  // scratch
    SocUartRegisterUsr = 0x7C,  // UART status
    SocUartRegisterTfl = 0x80,  // transmit FIFO level
    SocUartRegisterRfl = 0x84,  // receive FIFO level
    SocUartRegisterSrr = 0x88,  // software reset (write only)
    SocUartRegisterSfe = 0x98,  // shadow FIFO enable
    SocUartRegisterDlf = 0xC0,  // fractional divisor, 1/64 units (6 bits)
} SocUartRegister;

// IER
inline constexpr uint32_t kSocUartIerErbfi = 1u << 0;  // received data available, character time-out
inline constexpr uint32_t kSocUartIerEtbei = 1u << 1;  // transmit holding register empty
inline constexpr uint32_t kSocUartIerElsi = 1u << 2;   // receiver line status
inline constexpr uint32_t kSocUartIerEdssi = 1u << 3;  // modem status (not raised by this model)

// IIR: the interrupt id in the low four bits, highest priority first.
inline constexpr uint32_t kSocUartIirIdMask = 0x0Fu;
inline constexpr uint32_t kSocUartIirLineStatus = 0x6u;
inline constexpr uint32_t kSocUartIirDataAvailable = 0x4u;
inline constexpr uint32_t kSocUartIirCharacterTimeout = 0xCu;
inline constexpr uint32_t kSocUartIirThrEmpty = 0x2u;
inline constexpr uint32_t kSocUartIirNone = 0x1u;
inline constexpr uint32_t kSocUartIirFifosEnabled = 0xC0u;  // both bits set while the FIFOs are on

// FCR
inline constexpr uint32_t kSocUartFcrFifoEnable = 1u << 0;  // changing it empties both FIFOs
inline constexpr uint32_t kSocUartFcrRxReset = 1u << 1;
inline constexpr uint32_t kSocUartFcrTxReset = 1u << 2;
inline constexpr uint32_t kSocUartFcrDmaMode1 = 1u << 3;
inline constexpr uint32_t kSocUartFcrRxTriggerShift = 6;  // 0: 1 byte, 1: 1/4, 2: 1/2, 3: 2 less than full

// LCR
inline constexpr uint32_t kSocUartLcr8Data = 0x3u;    // 8 data bits (1 stop bit, no parity: bits 2-5 clear)
inline constexpr uint32_t kSocUartLcrDlab = 1u << 7;  // divisor latch access

// MCR
inline constexpr uint32_t kSocUartMcrRts = 1u << 1;   // RTS asserted (the pin low)
inline constexpr uint32_t kSocUartMcrAfce = 1u << 5;  // automatic flow control

// LSR
inline constexpr uint32_t kSocUartLsrDataReady = 1u << 0;
inline constexpr uint32_t kSocUartLsrOverrun = 1u << 1;
inline constexpr uint32_t kSocUartLsrParity = 1u << 2;
inline constexpr uint32_t kSocUartLsrFraming = 1u << 3;
inline constexpr uint32_t kSocUartLsrBreak = 1u << 4;
inline constexpr uint32_t kSocUartLsrThrEmpty = 1u << 5;          // transmit FIFO empty
inline constexpr uint32_t kSocUartLsrTransmitterEmpty = 1u << 6;  // FIFO and shift register empty
inline constexpr uint32_t kSocUartLsrRxFifoError = 1u << 7;       // a byte with an error is in the FIFO

// MSR
inline constexpr uint32_t kSocUartMsrDeltaCts = 1u << 0;
inline constexpr uint32_t kSocUartMsrCts = 1u << 4;  // CTS asserted (the input low)

// USR
inline constexpr uint32_t kSocUartUsrBusy = 1u << 0;
inline constexpr uint32_t kSocUartUsrTxFifoNotFull = 1u << 1;
inline constexpr uint32_t kSocUartUsrTxFifoEmpty = 1u << 2;
inline constexpr uint32_t kSocUartUsrRxFifoNotEmpty = 1u << 3;
inline constexpr uint32_t kSocUartUsrRxFifoFull = 1u << 4;

// SRR
inline constexpr uint32_t kSocUartSrrUartReset = 1u << 0;  // registers to power-on values, FIFOs emptied
inline constexpr uint32_t kSocUartSrrRxFifoReset = 1u << 1;
inline constexpr uint32_t kSocUartSrrTxFifoReset = 1u << 2;

// SFE
inline constexpr uint32_t kSocUartSfeFifoEnable = 1u << 0;

// The UART's register block.
SocUartRegs* soc_uart(SocUartId id);
// Bus address of register `reg` of `uart`.
uint32_t soc_uart_register_address(const SocUartRegs* uart, SocUartRegister reg);
uint32_t soc_uart_read(SocUartRegs* uart, SocUartRegister reg);
void soc_uart_write(SocUartRegs* uart, SocUartRegister reg, uint32_t value);

// --- Serial clock (clock manager) ----------------------------------------------
// Each UART's serial clock comes from a multiplexer of the clock manager,
// followed by a divider (0 and 1: undivided). The UART's bit rate is
// (serial clock x 4) / (DLH << 14 | DLL << 6 | DLF), that is 16x
// oversampling with a divisor in 1/64 units; a byte takes 10 bits on the
// wire. At power-on every UART runs from the 40 MHz reference clock.

// Sources of USART0's and UART1's multiplexer.
inline constexpr uint32_t kSocUsartClockSourceReference = 0;
inline constexpr uint32_t kSocUsartClockSourceSocPll = 1;  // the SoC PLL: the core clock
// Sources of the low-power UART's multiplexer.
inline constexpr uint32_t kSocUlpUartClockSourceReference = 0;
inline constexpr uint32_t kSocUlpUartClockSourceSocClock = 6;  // the M4 SoC clock: the core clock

// Starts switching the UART's serial clock to `source`; an unknown source
// stops the simulated chip. The switch takes a few cycles.
void soc_uart_clock_select(SocUartId id, uint32_t source);
// True once the last switch has completed (a status read: cycles pass).
bool soc_uart_clock_switch_done(SocUartId id);
void soc_uart_clock_set_divider(SocUartId id, uint32_t divider);
