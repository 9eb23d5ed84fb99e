/*
 * Turns flash read and write commands into jobs on a queue and runs them one at a time against the
 * flash chip, in arrival order. on_read and on_write check the request, map its address through
 * bus_address and enqueue a job; enqueue starts run_front only when nothing is working. run_front
 * schedules the front job's read or its next chip operation, and the read callback or step answers
 * or advances it and calls run_front again, so the queue drains itself. The generation counter,
 * bumped by shutdown, makes callbacks scheduled before it do nothing.
 */
#include "sim/nwp/nwp_flash.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "sim/nwp/flash_image.h"
#include "sim/nwp/nwp_flash_protocol.h"
#include "sim/nwp/sl_status.h"

namespace wren::sim::nwp {

std::unique_ptr<Subsystem> make_nwp_flash(NwpModel& model) {
    return std::make_unique<NwpFlash>(model, flash_chip());
}

NwpFlash& nwp_flash() {
    return static_cast<NwpFlash&>(nwp_model().subsystem("flash"));
}

NwpFlash::NwpFlash(NwpModel& model, FlashChip& chip) : model_(model), chip_(chip) {
    model.add_command(kCommandFlashRead, [this](const Command& command) { on_read(command); });
    model.add_command(kCommandFlashWrite, [this](const Command& command) { on_write(command); });
}

// A range that starts in the key area must end there too: with address = size − 16 and length 32,
// the check fails because 32 > 16. Comparing against size − address keeps address + length from
// overflowing.
std::optional<uint32_t> NwpFlash::bus_address(uint32_t address, uint32_t length) {
    if (address < kNwpKeyArea.size) {
        if (length > kNwpKeyArea.size - address) {
            return std::nullopt;
        }
        return kNwpKeyArea.address + address;
    }
    if (kM4WritableArea.contains(address, length)) {
        return address;
    }
    return std::nullopt;
}

void NwpFlash::on_read(const Command& command) {
    FlashReadRequest request{};
    if (command.payload.size() != sizeof request) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kCommandOverhead);
        return;
    }
    std::memcpy(&request, command.payload.data(), sizeof request);
    const auto at = bus_address(request.address, request.length);
    // A zero length can pass bus_address, so it is refused here together with reads above
    // kFlashReadMax.
    if (!at || request.length == 0 || request.length > kFlashReadMax) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kCommandOverhead);
        return;
    }
    Job job;
    job.tag = command.tag;
    job.kind = command.kind;
    job.read = true;
    job.address = *at;
    job.length = request.length;
    enqueue(std::move(job));
}

void NwpFlash::on_write(const Command& command) {
    FlashWriteRequest request{};
    if (command.payload.size() < sizeof request) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kCommandOverhead);
        return;
    }
    std::memcpy(&request, command.payload.data(), sizeof request);
    const std::span<const uint8_t> data(command.payload.data() + sizeof request,
                                        command.payload.size() - sizeof request);
    const bool erase = request.erase != 0;
    std::optional<uint32_t> at;
    // The data bytes after the header must match the announced length exactly. A write with
    // neither data nor erase leaves `at` empty and is refused.
    if (data.size() == request.length && data.size() <= kFlashWriteMax) {
        if (erase && data.empty()) {
            // A sector erase: the whole sector must be reachable.
            at = bus_address(request.address, kFlashSectorSize);
            // Alignment is checked on the bus address, so a key-area offset counts as aligned only
            // where the key area's address plus the offset falls on a sector boundary.
            if (at && *at % kFlashSectorSize != 0) {
                at.reset();
            }
        } else if (!data.empty()) {
            at = bus_address(request.address, request.length);
            // The first and last byte must share a sector index; with sectors of S bytes, 16 bytes
            // starting at S − 8 fall in sectors 0 and 1 and are refused.
            if (at && erase && *at / kFlashSectorSize != (*at + request.length - 1) / kFlashSectorSize) {
                at.reset();
            }
        }
    }
    if (!at) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kCommandOverhead);
        return;
    }
    Job job;
    job.tag = command.tag;
    job.kind = command.kind;
    if (erase) {
        job.operations.push_back(FlashChip::erase_operation(*at - *at % kFlashSectorSize));
    }
    auto programs = FlashChip::program_operations(*at, data);
    std::move(programs.begin(), programs.end(), std::back_inserter(job.operations));
    enqueue(std::move(job));
}

void NwpFlash::enqueue(Job job) {
    jobs_.push_back(std::move(job));
    // Only a job arriving at an idle queue starts the chain; later jobs wait until run_front
    // reaches them.
    if (!working_) {
        working_ = true;
        run_front();
    }
}

// Starts the front job's next step: a read, or its next operation.
void NwpFlash::run_front() {
    if (jobs_.empty()) {
        working_ = false;
        return;
    }
    Job& job = jobs_.front();
    // Captured so that callbacks scheduled now are ignored after a shutdown.
    const uint64_t generation = generation_;
    if (job.read) {
        duration_ = chip_.read_time(job.length);
        started_ = engine().now();
        model_.schedule(kCommandOverhead + duration_, [this, generation] {
            // When the power is off, the read is never answered and working_ stays true, so the
            // jobs behind it never start.
            if (generation != generation_ || !chip_.powered()) {
                return;
            }
            Job done = std::move(jobs_.front());
            jobs_.pop_front();
            const auto cells = chip_.view(done.address, done.length);
            model_.answer(done.tag, done.kind, SL_STATUS_OK, cells);
            run_front();
        });
        return;
    }
    if (job.next == job.operations.size()) {
        Job done = std::move(jobs_.front());
        jobs_.pop_front();
        model_.answer(done.tag, done.kind, SL_STATUS_OK, {}, kCommandOverhead);
        run_front();
        return;
    }
    const FlashOperation& operation = job.operations[job.next];
    // The job stays at the front and working_ stays true, so the queue stops here.
    if (!chip_.begin(operation)) {
        return;  // the power is off: nothing goes on
    }
    duration_ = chip_.duration(operation);
    started_ = engine().now();
    // Operations take only their own duration; the command overhead is added once, when the last
    // one is answered.
    model_.schedule(duration_, [this, generation] {
        if (generation != generation_) {
            return;
        }
        step();
    });
}

void NwpFlash::step() {
    if (!chip_.powered()) {
        return;
    }
    // The cells change only here, at the end of the operation, which is what lets a power cut in
    // mid-operation tear it.
    chip_.complete();
    ++jobs_.front().next;
    run_front();
}

void NwpFlash::cut_power_now(uint64_t seed) {
    double progress = 0;
    if (chip_.busy() && duration_ > 0) {
        // The share of the operation's time that has passed: for example, 20 us into a 40 us
        // operation gives 0.5. When the chip is idle it stays 0.
        progress = static_cast<double>(engine().now() - started_) / static_cast<double>(duration_);
    }
    chip_.cut_power(progress, seed);
}

void NwpFlash::shutdown() {
    // The operation in flight completes before the generation moves on, so its result lands even
    // though its callback will now be ignored.
    chip_.complete();
    ++generation_;
    working_ = false;
    std::deque<Job> jobs;
    // The queue is swapped out first so that answering works on a local copy; the job that was
    // working is answered NOT_INITIALIZED too.
    jobs.swap(jobs_);
    for (const Job& job : jobs) {
        model_.answer(job.tag, job.kind, SL_STATUS_NOT_INITIALIZED);
    }
}

}  // namespace wren::sim::nwp
