// The serial echo test image: a small firmware for end-to-end tests of the
// simulator's outside interfaces, before the firmware's own link exists.
//
// It boots the kernel layer and the hardware abstraction as the firmware
// does (log on the low-power UART at 230400 baud), then:
// - "SerialEcho" acquires USART0 through serial control, runs it at
//   11 250 000 baud with RTS/CTS flow control and sends back every byte it
//   receives; it logs "CTS low: host ready" and "CTS high: host holds off"
//   whenever its CTS input changes;
// - "Buttons" registers a falling-edge interrupt on the OK button, whose
//   handler wakes it to log "OK button interrupt".
// Received bytes wait in a 1 KiB buffer while the host holds the echo off;
// bytes past that are lost.
#pragma once

// The image's entry, in place of the firmware's main. Does not return.
int serial_echo_main();
