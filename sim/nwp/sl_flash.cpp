// The kit's common-flash calls (sl_flash.h) on the driver core.
#include "sim/nwp/sl_flash.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/rtos/rtos.h"
#include "sim/nwp/nwp_flash_protocol.h"
#include "sim/nwp/nwp_kit.h"

using namespace wren::sim::nwp;

static_assert(SL_SI91X_COMMON_FLASH_READ_MAX == kFlashReadMax);
static_assert(SL_SI91X_COMMON_FLASH_WRITE_MAX == kFlashWriteMax);

namespace {

// A write's command is its header and its data in one buffer. The buffer
// is the kit's, not the caller's (callers run on stacks of 2 KiB), and one
// write uses it at a time: the lock is held from the copy until the NWP has
// answered, which serialises nothing the flash would not serialise anyway.
struct WriteBuffer {
    rtos::Queue lock_storage;
    rtos::QueueHandle lock = nullptr;
    alignas(4) std::array<uint8_t, kMaxPayload> bytes{};
};
WriteBuffer g_write;

rtos::QueueHandle write_lock() {
    if (g_write.lock == nullptr) {
        // Two first callers at once: the critical section lets one create it.
        rtos::enter_critical();
        if (g_write.lock == nullptr) {
            g_write.lock = rtos::mutex_create_static(&g_write.lock_storage);
        }
        rtos::exit_critical();
    }
    return g_write.lock;
}

}  // namespace

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t read_address, size_t length, uint8_t* output_buffer) {
    if (output_buffer == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (length == 0 || length > kFlashReadMax) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const FlashReadRequest request{read_address, static_cast<uint32_t>(length)};
    size_t answered = 0;
    const sl_status_t status = kit_command(kCommandFlashRead, kit_bytes(request), {output_buffer, length}, &answered);
    if (status == SL_STATUS_OK && answered != length) {
        return SL_STATUS_FAIL;
    }
    return status;
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address, const uint8_t* write_data,
                                                   uint16_t write_data_length, uint8_t flash_sector_erase_enable) {
    const bool erase = flash_sector_erase_enable != 0;
    const size_t length = write_data == nullptr ? 0 : write_data_length;
    if (!erase && write_data == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if ((!erase && length == 0) || length > kFlashWriteMax) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const FlashWriteRequest header{write_address, static_cast<uint16_t>(length), static_cast<uint8_t>(erase ? 1 : 0),
                                   0};
    rtos::QueueHandle lock = write_lock();
    rtos::semaphore_take(lock, rtos::kWaitForever);
    std::memcpy(g_write.bytes.data(), &header, sizeof header);
    if (length > 0) {
        std::memcpy(g_write.bytes.data() + sizeof header, write_data, length);
    }
    const sl_status_t status = kit_command(kCommandFlashWrite, {g_write.bytes.data(), sizeof header + length});
    rtos::semaphore_give(lock);
    return status;
}
