// A platform for the Matter core's unit tests: fake time (timers fire only
// when a test advances the clock), deterministic random bytes, UDP end
// points that record what is sent, an in-memory key-value store and a heap
// that counts what is still allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/matter_core/platform.h"

namespace fake {

// Moves fake time forward, firing due timers (and timers they start) in
// deadline order.
void AdvanceMs(uint64_t ms);
uint64_t NowMs();
// Random bytes: a fixed seed by default; with zero set, every byte is 0
// (retransmission jitter 0, for exact timings).
void SetRandomZero(bool zero);
void SeedRandom(uint64_t seed);
// Bytes in use on the platform heap.
size_t HeapInUse();
// Runs every queued event and scheduled work item.
void DrainEvents();

struct Sent {
    chip::Inet::IPAddress to;
    uint16_t port;
    std::vector<uint8_t> data;
    uint64_t atMs;
};
// Datagrams sent by all fake end points since the last call.
std::vector<Sent> TakeSent();

}  // namespace fake
