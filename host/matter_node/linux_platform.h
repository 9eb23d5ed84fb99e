// The Matter core's platform on Linux, for the matter-node program and the
// tests that run the core against real sockets.
//
// One thread runs everything: RunEventLoop() polls the UDP sockets, a wake
// descriptor and the next timer deadline, and dispatches with the stack lock
// held. Other threads (and signal handlers, through RequestStop) reach it
// only through PostEvent / ScheduleWork, which wake the poll.
//
// Storage is a directory with one file per key (written to a temporary file
// and renamed, so a crash never leaves half a value). Memory comes from the
// C library's heap through counters, which give the peak figures.
#pragma once

#include <cstddef>
#include <string>

#include "lib/matter_core/crypto.h"
#include "lib/matter_core/platform.h"

namespace matter_node {

struct MemoryStats {
    size_t currentBytes;
    size_t peakBytes;
    size_t allocations;
};

// Binds mbedTLS to the counted heap and to pthread mutexes; call once first.
void BindLibraries();
MemoryStats GetMemoryStats();
// Where the key-value store keeps its files (created if missing).
void SetStorageDirectory(const std::string& dir);
// Counts one more start of the node (General Diagnostics' RebootCount).
void IncreaseBootCount();
// Makes RunEventLoop return soon; async-signal-safe.
void RequestStop();

}  // namespace matter_node
