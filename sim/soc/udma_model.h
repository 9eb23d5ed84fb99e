// The M4 domain's µDMA controller, host side: the state behind the
// registers of udma.h, the data movement between RAM and the UARTs, and the
// test-side view of it.
//
// Bus addresses are 32 bits wide. RAM, for the controller, is this
// process's program image (code, constants, data and zero-initialised data:
// everything from the start of the executable to its end, below 4 GiB as
// the executables are linked at a fixed address); the firmware's statics
// and its heap are in it, a host heap or a host stack is not. A UART's data
// register is reached at its register block's bus address.
//
// The controller moves items in zero simulated time, one request at a time,
// at the instant the request appears (a UART's FIFO gaining room or data).
// Simulation thread only.
#pragma once

#include <cstdint>

#include "sim/engine/engine.h"
#include "sim/soc/uart.h"
#include "sim/soc/udma.h"

namespace wren::sim::soc {

class UdmaModel {
public:
    // --- Firmware side (udma.h forwards here) ---------------------------------
    uint32_t read(SocUdmaRegister reg);
    void write(SocUdmaRegister reg, uint32_t value);

    // --- Peripheral side --------------------------------------------------------
    // A peripheral's request lines may have changed: channels that can move
    // data will do so at this instant (after the caller's own work).
    void request_changed();

    // --- Test side -----------------------------------------------------------------
    uint32_t enabled_channels() const {
        return enabled_;
    }
    uint32_t done_status() const {
        return done_;
    }
    // Items moved since reset, all channels.
    uint64_t items_moved() const {
        return items_moved_;
    }
    // Bytes the receive channel of `uart` would still move to memory: what
    // its current descriptor has left, when the controller and the channel
    // are on and the UART's requests reach it; 0 otherwise. The controller
    // works beside the core, so a transfer given before the core halted
    // runs on after it.
    uint32_t receive_bytes_left(SocUartId uart) const;
    // Whether the controller may access [address, address + size) as RAM.
    static bool ram_reachable(uint64_t address, uint64_t size);
    // Power-on state.
    void reset();

private:
    void check_bus_clock(const char* access) const;
    bool bus_clock_on() const;
    void serve();
    void serve_channel(unsigned channel);

    uint32_t config_ = 0;
    uint32_t control_base_ = 0;
    uint32_t use_burst_ = 0;
    uint32_t request_mask_ = 0;
    uint32_t enabled_ = 0;
    uint32_t alternate_ = 0;
    uint32_t priority_ = 0;
    uint32_t config_control_ = 0;
    uint32_t skip_fetch_ = 0;
    uint32_t peripheral_request_enable_ = 0;
    uint32_t done_ = 0;
    uint64_t items_moved_ = 0;

    Engine* events_engine_ = nullptr;
    Engine::EventId serve_event_ = 0;
};

// The µDMA of this process's chip.
UdmaModel& udma_model();

}  // namespace wren::sim::soc
