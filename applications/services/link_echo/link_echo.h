// The link echo: a service of the test image (never of the production
// service table) that sends every payload the host puts on the Debug
// channel straight back on the same channel, payload for payload.
//
// It gives tests and benchmarks of the link a peer on the firmware side
// that involves nothing but the link: the round trip of a payload is two
// frames and one receive callback.
#pragma once

#include <cstdint>

// Service entry ("link_echo", thread "LinkEchoSrv"): opens the Debug
// channel (waiting for the link to come up), then echoes for good.
// Payloads wait in a queue of four; when it is full, the receive thread
// waits, which holds the host back through flow control. An empty payload
// has nothing to send back and is dropped.
int32_t link_echo_srv(void* arg);
