// The NWP's flash controller, host side: the common-flash commands
// (nwp_flash_protocol.h) carried out on the chip's flash (flash_chip.h),
// one operation at a time, in the order the commands arrived.
//
// Timing: a read is answered when the flash has read it (1 us + 25 ns a
// byte); a write when its last operation is done: the erase (45 ms) if it
// asked for one, then one program operation per 256-byte page it touches
// (30 us + 2.5 us a byte each). While one command works, later ones wait
// (the flash does one thing at a time); they all count against the NWP's
// eight command slots.
//
// The flash's cells change when each operation ends, so a power cut that
// comes in the middle of one (cut_power_now, at a simulated time) tears it
// by how far it had got; a cut planned on the chip (the N-th program or
// erase) tears the operation it falls on as it starts. Once the power is off
// nothing is answered any more: the chip has stopped.
//
// Refused with SL_STATUS_INVALID_PARAMETER: a range outside the key area
// and the M4's flash after its boot record, or across their ends; a read of
// 0 or more than kFlashReadMax bytes; a write without data and without
// erase, or with more than kFlashWriteMax bytes; an erase without data off
// a sector boundary; an erase with data that leaves its sector.
//
// Simulation thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/nwp/flash_chip.h"
#include "sim/nwp/nwp_model.h"

namespace wren::sim::nwp {

class NwpFlash final : public Subsystem {
public:
    static constexpr Nanos kCommandOverhead = 10 * kNanosPerMicro;

    NwpFlash(NwpModel& model, FlashChip& chip);

    std::string_view name() const override {
        return "flash";
    }
    // The NWP goes down: the operation in flight finishes (a flash does
    // not stop halfway on its own), waiting commands are answered
    // SL_STATUS_NOT_INITIALIZED.
    void shutdown() override;

    // --- Test side ------------------------------------------------------------------
    FlashChip& chip() {
        return chip_;
    }
    // Cuts the power now, tearing the operation in flight by the share of
    // its time that has passed.
    void cut_power_now(uint64_t seed = 1);
    // Commands waiting or working.
    size_t commands_pending() const {
        return jobs_.size();
    }
    // The bus address a command's address stands for, or nothing when the
    // range [address, address + length) is out of bounds.
    static std::optional<uint32_t> bus_address(uint32_t address, uint32_t length);

private:
    struct Job {
        uint32_t tag = 0;
        CommandKind kind = 0;
        bool read = false;
        uint32_t address = 0;  // read: bus address
        uint32_t length = 0;   // read
        std::vector<FlashOperation> operations;
        size_t next = 0;
    };

    void on_read(const Command& command);
    void on_write(const Command& command);
    void enqueue(Job job);
    void run_front();
    void step();

    NwpModel& model_;
    FlashChip& chip_;
    std::deque<Job> jobs_;
    bool working_ = false;
    // The operation in flight: when it started and how long it takes.
    Nanos started_ = 0;
    Nanos duration_ = 0;
    // Timeline events of an earlier shutdown find a different generation.
    uint64_t generation_ = 0;
};

// The flash subsystem of this process's NWP.
NwpFlash& nwp_flash();

}  // namespace wren::sim::nwp
