// The object store on the simulated chip, in virtual time: the default
// store on the NVM area through the NWP's common-flash commands, as the NVM
// service uses it (one thread, so the lock hooks need not lock).
//
//   writes/s, reads/s, increments/s   of 116-byte objects (the BLE bond's
//                                     size) over 20 keys, repacks included,
//                                     and the same write against the
//                                     flash's own bound (programming the
//                                     record's two parts, no erase)
//   churn                             20000 writes of 16-600 bytes over 30
//                                     keys (about 9 KiB live): bytes erased
//                                     per byte of data written, per byte of
//                                     record written, and the erase counts
//                                     of the area's pages
//   open                              opening the store after the churn
//
// A system figure in simulated time, not a timed function: no Google
// Benchmark. Prints one line per figure.
#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "lib/nvm3/nvm3.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "sim/engine/engine.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "sim/nwp/sl_wifi.h"

void nvm3_lockBegin() {}
void nvm3_lockEnd() {}

namespace {

using wren::sim::engine;
using wren::sim::nwp::flash_chip;

double seconds_since(uint64_t start) {
    return static_cast<double>(engine().now() - start) / 1e9;
}

std::vector<uint8_t> bytes(uint32_t seed, size_t length) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    }
    return out;
}

void fail(const char* what, Nvm3Status status) {
    std::printf("nvm-bench: %s failed: 0x%x\n", what, static_cast<unsigned>(status));
    engine().halt("benchmark failed");
}

void run(void* /*argument*/) {
    sl_wifi_device_configuration_t configuration{};
    configuration.boot_option = 0x31;
    configuration.operation_mode = SL_WIFI_CLIENT_MODE;
    if (sl_wifi_init(&configuration, nullptr, nullptr) != SL_STATUS_OK) {
        engine().halt("the NWP did not boot");
    }
    if (const Nvm3Status status = nvm3_initDefault(); status != Nvm3StatusOk) {
        fail("open", status);
    }
    Nvm3Handle* store = nvm3_defaultHandle;
    constexpr int kOps = 2000;

    // 116-byte objects.
    uint64_t start = engine().now();
    uint64_t erased_before = flash_chip().erases();
    for (int i = 0; i < kOps; ++i) {
        const auto data = bytes(static_cast<uint32_t>(i), 116);
        if (const Nvm3Status status = nvm3_writeData(store, 0x10000 + i % 20, data.data(), data.size());
            status != Nvm3StatusOk) {
            fail("write", status);
        }
    }
    const double write_seconds = seconds_since(start);
    const double writes_per_second = kOps / write_seconds;
    // The flash's own bound: programming a 16-byte header and 116 bytes of
    // data (two programs), and erasing the record's share of a page, with
    // nothing copied, no mailbox and no reads.
    const auto& timing = flash_chip().timing();
    const double program_only =
        static_cast<double>(2 * timing.program_first_byte + timing.program_per_byte * (15 + 115)) / 1e9;
    const double bound = program_only + static_cast<double>(timing.erase_sector) / 1e9 * 132.0 / 4072.0;
    std::printf(
        "writes/s            %8.0f  (116-byte objects over 20 keys, %llu erases; %.2f of the flash's bound "
        "of %.0f/s: programming the record and erasing its share of a page)\n",
        writes_per_second, static_cast<unsigned long long>(flash_chip().erases() - erased_before),
        writes_per_second * bound, 1.0 / bound);

    start = engine().now();
    std::array<uint8_t, 116> out{};
    for (int i = 0; i < kOps; ++i) {
        if (const Nvm3Status status = nvm3_readData(store, 0x10000 + i % 20, out.data(), out.size());
            status != Nvm3StatusOk) {
            fail("read", status);
        }
    }
    std::printf("reads/s             %8.0f  (116-byte objects)\n", kOps / seconds_since(start));

    start = engine().now();
    for (int i = 0; i < kOps; ++i) {
        if (const Nvm3Status status = nvm3_incrementCounter(store, 0x87400 + i % 3, nullptr); status != Nvm3StatusOk) {
            fail("increment", status);
        }
    }
    std::printf("increments/s        %8.0f\n", kOps / seconds_since(start));

    // A long churn.
    if (const Nvm3Status status = nvm3_eraseAll(store); status != Nvm3StatusOk) {
        fail("erase all", status);
    }
    std::mt19937 random(7);
    const uint64_t erases = flash_chip().erases();
    const uint64_t programmed = flash_chip().bytes_programmed();
    uint64_t data_bytes = 0;
    uint64_t record_bytes = 0;
    start = engine().now();
    constexpr int kChurn = 20000;
    for (int i = 0; i < kChurn; ++i) {
        const size_t length = 16 + random() % 585;
        const auto data = bytes(static_cast<uint32_t>(i), length);
        if (const Nvm3Status status = nvm3_writeData(store, 0x87200 + random() % 30, data.data(), data.size());
            status != Nvm3StatusOk) {
            fail("churn", status);
        }
        data_bytes += length;
        record_bytes += 16 + (length + 3) / 4 * 4;
    }
    const double churn_seconds = seconds_since(start);
    const double erased = static_cast<double>((flash_chip().erases() - erases) * wren::sim::nwp::kFlashSectorSize);
    Nvm3Statistics statistics{};
    nvm3_getStatistics(store, &statistics);
    std::printf("churn writes/s      %8.0f  (%d writes of 16-600 bytes over 30 keys, %u bytes live at the end)\n",
                kChurn / churn_seconds, kChurn, statistics.live_bytes);
    std::printf(
        "erased per written  %8.2f  bytes erased per byte of data (%.2f per byte of record; %.2f bytes "
        "programmed per byte of record)\n",
        erased / static_cast<double>(data_bytes), erased / static_cast<double>(record_bytes),
        static_cast<double>(flash_chip().bytes_programmed() - programmed) / static_cast<double>(record_bytes));
    std::printf("erase counts        %8u  to %u per page over the area (%u repacks since open)\n",
                statistics.erase_count_min, statistics.erase_count_max, statistics.repacks);

    nvm3_close(store);
    start = engine().now();
    if (const Nvm3Status status = nvm3_initDefault(); status != Nvm3StatusOk) {
        fail("reopen", status);
    }
    std::printf("open                %8.1f  ms of simulated time after the churn\n", seconds_since(start) * 1e3);
    engine().stop("done");
}

}  // namespace

int main() {
    rtos::kernel_reset_for_new_run();
    wren::sim::EngineConfig config;
    config.mode = wren::sim::TimeMode::Virtual;
    wren::sim::Engine chip(config);
    static rtos::Task task;
    static std::array<uint32_t, 4096> stack{};
    const wren::sim::Outcome outcome = chip.run([] {
        rtos::task_create_static(&run, "NvmBench", stack.size(), nullptr, 16, stack.data(), &task);
        rtos::scheduler_start();
    });
    if (outcome.kind != wren::sim::Outcome::Kind::Stopped) {
        std::printf("nvm-bench: the chip halted: %s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
