/*
 * Models NOR flash cells held in a caller-supplied span, at a sector-aligned bus base. Operations
 * are built per page or per sector, checked by valid, and either applied at once or started with
 * begin and finished with complete, one at a time through in_flight_. begin consults any planned
 * cut first: when it falls, the operation is torn bit by bit from a seeded generator, counted, and
 * the chip stays off until power_on. cut_power instead tears whatever is in flight, without
 * counting it.
 */
#include "sim/nwp/flash_chip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace wren::sim::nwp {

namespace {

// SplitMix64: cheap, and every seed gives a well-mixed sequence.
class Tears {
public:
    explicit Tears(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ += 0x9E37'79B9'7F4A'7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
        return z ^ (z >> 31);
    }
    // A value in (0, 1).
    double fraction() {
        // The top 53 bits plus a half, divided by 2^53, keep the value strictly between 0 and 1,
        // so progress 0 changes no bit and progress 1 changes every bit.
        return (static_cast<double>(next() >> 11) + 0.5) / static_cast<double>(1ull << 53);
    }
    // Of the bits of `mask`, those that made it, each with `progress`.
    uint8_t bits(uint8_t mask, double progress) {
        uint8_t made = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // A draw is taken only for set bits of mask, so how far the sequence advances depends
            // on the cell contents.
            if ((mask & (1u << bit)) != 0 && fraction() < progress) {
                made = static_cast<uint8_t>(made | (1u << bit));
            }
        }
        return made;
    }

private:
    uint64_t state_;
};

const char* trigger_name(PowerCutPlan::Trigger trigger) {
    switch (trigger) {
        case PowerCutPlan::Trigger::Program:
            return "flash program";
        case PowerCutPlan::Trigger::Erase:
            return "flash erase";
        case PowerCutPlan::Trigger::Operation:
            break;
    }
    return "flash operation";
}

}  // namespace

std::string ordinal(uint64_t n) {
    const char* suffix = "th";
    // Teens take th: 11 gives 11th and 112 gives 112th, while 21 gives 21st and 102 gives 102nd.
    if (n % 100 < 11 || n % 100 > 13) {
        switch (n % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return std::to_string(n) + suffix;
}

FlashChip::FlashChip(std::span<uint8_t> cells, uint32_t base, FlashTiming timing)
    : cells_(cells), base_(base), timing_(timing), sector_erases_(cells.size() / kFlashSectorSize, 0) {
    if (cells.size() % kFlashSectorSize != 0 || base % kFlashSectorSize != 0) {
        std::abort();
    }
}

void FlashChip::read(uint32_t address, std::span<uint8_t> out) const {
    const auto cells = view(address, out.size());
    std::copy(cells.begin(), cells.end(), out.begin());
}

std::span<const uint8_t> FlashChip::view(uint32_t address, size_t length) const {
    if (!contains(address, length)) {
        std::abort();
    }
    // offset is computed only after contains has passed, so address minus base cannot wrap.
    return cells_.subspan(offset(address), length);
}

Nanos FlashChip::read_time(size_t length) const {
    return timing_.read_setup + timing_.read_per_byte * length;
}

std::vector<FlashOperation> FlashChip::program_operations(uint32_t address, std::span<const uint8_t> data) {
    std::vector<FlashOperation> operations;
    size_t done = 0;
    while (done < data.size()) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        // Splits at page boundaries: with 256-byte pages, 300 bytes starting 0xF0 into a page give
        // 16 bytes up to the page end, then 256, then 28.
        const size_t room = kFlashPageSize - at % kFlashPageSize;
        const size_t n = std::min(room, data.size() - done);
        FlashOperation operation;
        operation.kind = FlashOperation::Kind::Program;
        operation.address = at;
        operation.data.assign(data.begin() + static_cast<ptrdiff_t>(done),
                              data.begin() + static_cast<ptrdiff_t>(done + n));
        operations.push_back(std::move(operation));
        done += n;
    }
    return operations;
}

FlashOperation FlashChip::erase_operation(uint32_t sector_address) {
    FlashOperation operation;
    operation.kind = FlashOperation::Kind::Erase;
    operation.address = sector_address;
    return operation;
}

bool FlashChip::valid(const FlashOperation& operation) const {
    if (operation.kind == FlashOperation::Kind::Erase) {
        return operation.address % kFlashSectorSize == 0 && contains(operation.address, kFlashSectorSize);
    }
    // The empty check also keeps data.size() - 1 from wrapping, both here and in duration.
    return !operation.data.empty() && contains(operation.address, operation.data.size()) &&
           operation.address / kFlashPageSize == (operation.address + operation.data.size() - 1) / kFlashPageSize;
}

Nanos FlashChip::duration(const FlashOperation& operation) const {
    if (operation.kind == FlashOperation::Kind::Erase) {
        return timing_.erase_sector;
    }
    // With the default timing a full page costs 30 us + 255 * 2.5 us = 667.5 us.
    return timing_.program_first_byte + timing_.program_per_byte * (operation.data.size() - 1);
}

bool FlashChip::apply(const FlashOperation& operation) {
    if (!begin(operation)) {
        return false;
    }
    complete();
    return true;
}

bool FlashChip::begin(const FlashOperation& operation) {
    // Contract breaches abort even while the power is off; a refused operation leaves in_flight_
    // empty, so a later complete does nothing.
    if (!valid(operation) || in_flight_) {
        std::abort();  // the driver broke the chip's contract
    }
    if (!powered_) {
        return false;
    }
    if (planned_cut_falls_on(operation)) {
        return false;
    }
    in_flight_ = operation;
    return true;
}

void FlashChip::complete() {
    // Also reached after cut_power has dropped the operation in flight.
    if (!in_flight_) {
        return;
    }
    carry_out(*in_flight_);
    in_flight_.reset();
}

void FlashChip::carry_out(const FlashOperation& operation) {
    if (operation.kind == FlashOperation::Kind::Erase) {
        std::memset(cells_.data() + offset(operation.address), 0xFF, kFlashSectorSize);
        ++erases_;
        ++sector_erases_[offset(operation.address) / kFlashSectorSize];
        return;
    }
    uint8_t* cell = cells_.data() + offset(operation.address);
    for (uint8_t byte : operation.data) {
        // A bit the data wants as 1 over a cell bit already 0 is a conflict, counted once per
        // byte; the AND below keeps the 0.
        if ((byte & ~*cell & 0xFF) != 0) {
            ++program_conflicts_;
        }
        *cell = static_cast<uint8_t>(*cell & byte);
        ++cell;
    }
    ++programs_;
    bytes_programmed_ += operation.data.size();
}

void FlashChip::plan_power_cut(const PowerCutPlan& plan, std::function<void(const std::string&)> on_cut) {
    plan_ = plan;
    // Matching operations are counted afresh from this call.
    plan_seen_ = 0;
    on_cut_ = std::move(on_cut);
}

void FlashChip::cancel_power_cut() {
    plan_.reset();
    on_cut_ = nullptr;
}

bool FlashChip::planned_cut_falls_on(const FlashOperation& operation) {
    if (!plan_) {
        return false;
    }
    const bool erase = operation.kind == FlashOperation::Kind::Erase;
    const bool matches =
        plan_->trigger == PowerCutPlan::Trigger::Operation || (plan_->trigger == PowerCutPlan::Trigger::Erase) == erase;
    // Non-matching operations are not counted: with trigger Erase and count 3, the third erase is
    // cut however many programs come between.
    if (!matches || ++plan_seen_ < plan_->count) {
        return false;
    }
    // The plan is cleared before tearing so it cannot fall twice; its seed yields both the
    // progress and the tear's seed, so the same plan tears the same bits.
    const PowerCutPlan plan = *plan_;
    plan_.reset();
    Tears tears(plan.seed);
    const double progress = tears.fraction();
    tear(operation, progress, tears.next());
    // A torn operation counts in programs or erases, but not in bytes_programmed or
    // program_conflicts.
    if (erase) {
        ++erases_;
        ++sector_erases_[offset(operation.address) / kFlashSectorSize];
    } else {
        ++programs_;
    }
    powered_ = false;
    last_cut_ = "the " + ordinal(plan.count) + " " + trigger_name(plan.trigger);
    // on_cut_ is emptied before the call, so the callback runs once, and a callback that plans a
    // new cut keeps that cut's callback.
    if (auto on_cut = std::move(on_cut_)) {
        on_cut_ = nullptr;
        on_cut(last_cut_);
    }
    return true;
}

void FlashChip::cut_power(double progress, uint64_t seed) {
    // A second cut while off changes nothing, not even last_cut.
    if (!powered_) {
        return;
    }
    if (in_flight_) {
        // progress 0 leaves the cells untouched; 1 makes every change the operation would have
        // made.
        tear(*in_flight_, std::clamp(progress, 0.0, 1.0), seed);
        in_flight_.reset();
    }
    powered_ = false;
    plan_.reset();
    on_cut_ = nullptr;
    last_cut_ = "a cut from outside";
}

// Changes only bits the operation would have changed, each with chance progress; the statistics
// are left to the callers.
void FlashChip::tear(const FlashOperation& operation, double progress, uint64_t seed) {
    Tears tears(seed);
    if (operation.kind == FlashOperation::Kind::Erase) {
        // Every zero of the sector is on its way to one.
        uint8_t* cell = cells_.data() + offset(operation.address);
        for (uint32_t i = 0; i < kFlashSectorSize; ++i, ++cell) {
            // The zeros of a cell are exactly the bits an erase would set.
            const uint8_t zeros = static_cast<uint8_t>(~*cell);
            if (zeros != 0) {
                *cell = static_cast<uint8_t>(*cell | tears.bits(zeros, progress));
            }
        }
        return;
    }
    // Every one the data clears is on its way to zero.
    uint8_t* cell = cells_.data() + offset(operation.address);
    for (uint8_t byte : operation.data) {
        const uint8_t clearing = static_cast<uint8_t>(*cell & ~byte);
        if (clearing != 0) {
            *cell = static_cast<uint8_t>(*cell & ~tears.bits(clearing, progress));
        }
        ++cell;
    }
}

}  // namespace wren::sim::nwp
