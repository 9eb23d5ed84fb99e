// The default store: the NVM area of the co-processor's flash, reached
// through the NWP's common-flash commands (the M4 may read its flash in
// place, but only the NWP writes it; reading through the NWP too keeps the
// store's view in step with what the NWP has written).
#include <array>

#include "lib/nvm3/nvm3.h"
#include "sim/nwp/sl_flash.h"

namespace {

constexpr uint32_t kNvmAreaAddress = 0x083F'5000;
constexpr uint32_t kNvmAreaSize = 0xA000;
constexpr size_t kCacheEntries = 200;

bool nwp_read(void* /*context*/, uint32_t address, void* out, size_t length) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (length > 0) {
        const size_t n = length < SL_SI91X_COMMON_FLASH_READ_MAX ? length : SL_SI91X_COMMON_FLASH_READ_MAX;
        if (sl_si91x_command_to_read_common_flash(address, n, bytes) != SL_STATUS_OK) {
            return false;
        }
        address += static_cast<uint32_t>(n);
        bytes += n;
        length -= n;
    }
    return true;
}

bool nwp_program(void* /*context*/, uint32_t address, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const size_t n = length < SL_SI91X_COMMON_FLASH_WRITE_MAX ? length : SL_SI91X_COMMON_FLASH_WRITE_MAX;
        if (sl_si91x_command_to_write_common_flash(address, bytes, static_cast<uint16_t>(n), 0) != SL_STATUS_OK) {
            return false;
        }
        address += static_cast<uint32_t>(n);
        bytes += n;
        length -= n;
    }
    return true;
}

bool nwp_erase(void* /*context*/, uint32_t address) {
    return sl_si91x_command_to_write_common_flash(address, nullptr, 0, 1) == SL_STATUS_OK;
}

const Nvm3FlashDriver kNwpDriver = {&nwp_read, &nwp_program, &nwp_erase, nullptr};

std::array<Nvm3CacheEntry, kCacheEntries> g_cache;
Nvm3Handle g_default;

}  // namespace

Nvm3Handle* const nvm3_defaultHandle = &g_default;

Nvm3Status nvm3_initDefault(void) {
    const Nvm3Init init = {kNvmAreaAddress, kNvmAreaSize, g_cache.data(), g_cache.size(), &kNwpDriver};
    return nvm3_open(nvm3_defaultHandle, &init);
}
