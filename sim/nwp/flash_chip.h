// A serial NOR flash chip: the cells, what programming and erasing do to
// them, how long that takes, and what a power cut leaves behind.
//
// Semantics, as NOR flash has them:
// - erase sets a whole 4 KiB sector to 0xFF; it is the only way to turn a 0
//   bit back into 1;
// - program clears bits only: a cell becomes old & new. Programming a 1
//   over a 0 leaves the 0 (counted in program_conflicts(), which a careful
//   writer keeps at zero). One program operation covers at most one 256-byte
//   page; a longer write is several operations (program_operations()).
// - reads have no side effect.
//
// Timing (typical figures of a quad-SPI NOR flash of this size):
//   program   30 us + 2.5 us per byte after the first (a page: 668 us)
//   erase     45 ms per sector
//   read      1 us + 25 ns per byte
//
// Power cuts. A planned cut falls on the N-th program, the N-th erase or
// the N-th operation of either kind (counted from when it was planned), or
// comes from outside at any moment (cut_power). The operation it falls on is
// left torn: every bit the operation was to change has changed with the
// probability of how far it got (random per bit; a program stopped halfway
// has about half of its zeros, an erase stopped halfway has turned about
// half of the sector's zeros to ones). From then on the chip is off: every
// operation is refused and changes nothing, until power_on(). The tears are
// drawn from a generator seeded by the plan, so a run repeats.
//
// The chip itself has no clock: whoever drives it (the NWP's flash
// subsystem, or a test) asks for durations and either applies an operation
// at once (apply) or starts it and completes it when its time is up
// (begin/complete), so that a cut arriving between the two tears it by the
// share of its time that had passed.
//
// Not thread-safe: one owner thread (the simulation thread in wren-sim).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/nwp/flash_map.h"

namespace wren::sim::nwp {

struct FlashTiming {
    Nanos program_first_byte = 30 * kNanosPerMicro;
    Nanos program_per_byte = 2'500;
    Nanos erase_sector = 45 * kNanosPerMilli;
    Nanos read_setup = 1 * kNanosPerMicro;
    Nanos read_per_byte = 25;
};

struct FlashOperation {
    enum class Kind : uint8_t { Program, Erase };
    Kind kind = Kind::Program;
    uint32_t address = 0;       // on the bus; an erase's is its sector's
    std::vector<uint8_t> data;  // program: within one page
};

// Where a planned power cut falls.
struct PowerCutPlan {
    enum class Trigger : uint8_t { Program, Erase, Operation };
    Trigger trigger = Trigger::Operation;
    uint64_t count = 1;  // the count-th matching operation from now (1: the next)
    uint64_t seed = 1;   // of the tears
};

class FlashChip {
public:
    // The chip's cells at bus address `base`; a multiple of the sector size.
    FlashChip(std::span<uint8_t> cells, uint32_t base = kFlashBase, FlashTiming timing = {});

    uint32_t base() const {
        return base_;
    }
    uint32_t size() const {
        return static_cast<uint32_t>(cells_.size());
    }
    bool contains(uint32_t address, size_t length) const {
        return address >= base_ && length <= cells_.size() && address - base_ <= cells_.size() - length;
    }
    const FlashTiming& timing() const {
        return timing_;
    }

    // --- Reads ----------------------------------------------------------------------
    // The range must be inside the chip.
    void read(uint32_t address, std::span<uint8_t> out) const;
    std::span<const uint8_t> view(uint32_t address, size_t length) const;
    Nanos read_time(size_t length) const;

    // --- Operations -------------------------------------------------------------------
    // The operations of programming `data` at `address`: one per page
    // touched, in address order.
    static std::vector<FlashOperation> program_operations(uint32_t address, std::span<const uint8_t> data);
    static FlashOperation erase_operation(uint32_t sector_address);
    // An operation a caller may hand over: inside the chip, an erase on a
    // sector boundary, a program within one page and not empty.
    bool valid(const FlashOperation& operation) const;
    Nanos duration(const FlashOperation& operation) const;

    // Carries out `operation` whole. Returns false, changing nothing, while
    // the power is off, and false when a planned cut falls on it (it is then
    // torn and the power goes off).
    bool apply(const FlashOperation& operation);
    // The same in two steps: begin counts the operation (a planned cut that
    // falls on it tears it at once and returns false); complete applies it.
    // One operation at a time.
    bool begin(const FlashOperation& operation);
    void complete();
    bool busy() const {
        return in_flight_.has_value();
    }

    // --- Power ----------------------------------------------------------------------
    // Plans a cut (replacing an earlier plan); `on_cut` runs once when it
    // falls, with a description of where ("the 37th flash program").
    void plan_power_cut(const PowerCutPlan& plan, std::function<void(const std::string&)> on_cut = {});
    void cancel_power_cut();
    // Cuts the power now: the operation in flight, if any, is torn by
    // `progress` (0..1, the share of its time that had passed).
    void cut_power(double progress = 0.5, uint64_t seed = 1);
    bool powered() const {
        return powered_;
    }
    void power_on() {
        powered_ = true;
    }
    // Where the last cut fell ("" before any).
    const std::string& last_cut() const {
        return last_cut_;
    }

    // --- Statistics (since construction) ----------------------------------------------
    uint64_t programs() const {
        return programs_;
    }
    uint64_t erases() const {
        return erases_;
    }
    uint64_t bytes_programmed() const {
        return bytes_programmed_;
    }
    uint64_t program_conflicts() const {
        return program_conflicts_;
    }
    // Erases of each sector since construction, in sector order.
    const std::vector<uint32_t>& sector_erases() const {
        return sector_erases_;
    }

private:
    size_t offset(uint32_t address) const {
        return address - base_;
    }
    bool planned_cut_falls_on(const FlashOperation& operation);
    void tear(const FlashOperation& operation, double progress, uint64_t seed);
    void carry_out(const FlashOperation& operation);

    std::span<uint8_t> cells_;
    uint32_t base_;
    FlashTiming timing_;
    bool powered_ = true;
    std::optional<FlashOperation> in_flight_;

    std::optional<PowerCutPlan> plan_;
    uint64_t plan_seen_ = 0;
    std::function<void(const std::string&)> on_cut_;
    std::string last_cut_;

    uint64_t programs_ = 0;
    uint64_t erases_ = 0;
    uint64_t bytes_programmed_ = 0;
    uint64_t program_conflicts_ = 0;
    std::vector<uint32_t> sector_erases_;
};

// "1st", "2nd", "37th".
std::string ordinal(uint64_t n);

}  // namespace wren::sim::nwp
