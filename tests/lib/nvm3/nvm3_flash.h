// An object store on a flash area of its own, for tests and benchmarks that
// drive the store directly (no NWP): the flash chip model over a vector,
// bound to the store's driver interface, with the chip's power cuts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "lib/nvm3/nvm3.h"
#include "sim/nwp/flash_chip.h"

namespace wren::test {

class Nvm3Flash {
public:
    static constexpr uint32_t kAddress = 0x083F'5000;
    static constexpr uint32_t kSize = 0xA000;

    Nvm3Flash() : cells_(kSize, 0xFF), chip_(cells_, kAddress) {}
    Nvm3Flash(const Nvm3Flash&) = delete;
    Nvm3Flash& operator=(const Nvm3Flash&) = delete;

    sim::nwp::FlashChip& chip() {
        return chip_;
    }
    std::vector<uint8_t>& cells() {
        return cells_;
    }
    // Opens `handle` on the area with a cache of `cache_entries` (at most 512).
    Nvm3Status open(Nvm3Handle& handle, size_t cache_entries = 200) {
        handle = Nvm3Handle{};
        const Nvm3Init init{kAddress, kSize, cache_.data(), cache_entries, &driver_};
        return nvm3_open(&handle, &init);
    }

private:
    static bool read(void* context, uint32_t address, void* out, size_t length) {
        auto& self = *static_cast<Nvm3Flash*>(context);
        if (!self.chip_.powered()) {
            return false;
        }
        self.chip_.read(address, {static_cast<uint8_t*>(out), length});
        return true;
    }
    static bool program(void* context, uint32_t address, const void* data, size_t length) {
        auto& self = *static_cast<Nvm3Flash*>(context);
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (const auto& operation : sim::nwp::FlashChip::program_operations(address, {bytes, length})) {
            if (!self.chip_.apply(operation)) {
                return false;
            }
        }
        return true;
    }
    static bool erase(void* context, uint32_t address) {
        auto& self = *static_cast<Nvm3Flash*>(context);
        return self.chip_.apply(sim::nwp::FlashChip::erase_operation(address));
    }

    std::vector<uint8_t> cells_;
    sim::nwp::FlashChip chip_;
    std::array<Nvm3CacheEntry, 512> cache_{};
    const Nvm3FlashDriver driver_{&read, &program, &erase, this};
};

}  // namespace wren::test
