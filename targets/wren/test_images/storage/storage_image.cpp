/*
 * Boots the kernel and hardware layers as the firmware does, then starts the intercom services, a
 * thread that brings up the NWP and publishes "wifi", the NVM and platform-info start-up hooks,
 * and a writer thread that exercises the persistent store for ever. The writer first uses check
 * and read_slot to test what the store holds against its counter. It then runs steps: each fills
 * g_buffer with a numbered pattern, writes it to slot step mod 8, and only then raises the
 * counter. Only the writer thread touches g_buffer, for reading back and for writing.
 */
#include "targets/wren/test_images/storage/storage_image.h"

#include <cstring>

#include "applications/services/intercom/intercom.h"
#include "applications/services/intercom/intercom_watchdog.h"
#include "applications/services/nvm/nvm.h"
#include "applications/services/sl_info/sl_info.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/thread.h"
#include "lib/nvm3/nvm3.h"
#include "sim/nwp/sl_wifi.h"
#include "targets/wren/kesu_hal/kesu_hal.h"
#include "targets/wren/kesu_hal/serial_control.h"

namespace {

constexpr const char* kTag = "NvmImage";
constexpr uint32_t kLogBaud = 230'400;
constexpr uint32_t kCounterKey = 0x10200;
constexpr uint32_t kSlotKey = 0x10100;
constexpr uint32_t kSlots = 8;
// Object size for each slot. The largest, 4092, sets the size of g_buffer, and every length is at
// least 4, so the step number always fits in front.
constexpr size_t kLengths[kSlots] = {116, 4092, 8, 300, 2000, 777, 1500, 64};

int g_wifi = 0;
uint8_t g_buffer[4092];

uint8_t pattern_byte(uint32_t step, size_t i) {
    // The result is cut to one byte: for step 2 and byte 4, 2*131 + 4*7 = 290, which is stored as
    // 34. fill and read_slot both use it, so a write and its check agree byte for byte.
    return static_cast<uint8_t>(step * 131u + i * 7u);
}

void fill(uint32_t step, uint8_t* bytes, size_t length) {
    // The step number goes first, in native byte order. read_slot copies it back the same way, so
    // the pattern starts at byte 4.
    std::memcpy(bytes, &step, 4);
    for (size_t i = 4; i < length; ++i) {
        bytes[i] = pattern_byte(step, i);
    }
}

// The step slot `slot` holds, if it holds a whole one of its own.
bool read_slot(Nvm* nvm, uint32_t slot, uint32_t* step, bool* present) {
    size_t length = 0;
    *present = nvm_exists(nvm, kSlotKey + slot, &length);
    // An absent object is not an error at this level; check decides whether absence fits the
    // counter.
    if (!*present) {
        return true;
    }
    // A length other than the slot's own means the object is not one this image wrote. Once the
    // length matches, the read fits in g_buffer.
    if (length != kLengths[slot] || !nvm_read(nvm, kSlotKey + slot, g_buffer, length)) {
        KESU_LOG_E(kTag, "nvm-image: MISMATCH slot %lu: %lu bytes or unreadable", static_cast<unsigned long>(slot),
                   static_cast<unsigned long>(length));
        return false;
    }
    std::memcpy(step, g_buffer, 4);
    for (size_t i = 4; i < length; ++i) {
        if (g_buffer[i] != pattern_byte(*step, i)) {
            KESU_LOG_E(kTag, "nvm-image: MISMATCH slot %lu: byte %lu of step %lu is not whole",
                       static_cast<unsigned long>(slot), static_cast<unsigned long>(i),
                       static_cast<unsigned long>(*step));
            return false;
        }
    }
    // A slot only ever receives steps whose number mod 8 is the slot's number, so any other step
    // means a misplaced object.
    if (*step % kSlots != slot) {
        KESU_LOG_E(kTag, "nvm-image: MISMATCH slot %lu holds step %lu", static_cast<unsigned long>(slot),
                   static_cast<unsigned long>(*step));
        return false;
    }
    return true;
}

// Every completed step is there; the one in progress (`counter`) may be.
void check(Nvm* nvm, uint32_t counter) {
    bool consistent = true;
    uint32_t whole = 0;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        uint32_t step = 0;
        bool present = false;
        // A slot that fails here has already logged its mismatch, and it is not counted as whole.
        if (!read_slot(nvm, slot, &step, &present)) {
            consistent = false;
            continue;
        }
        // The newest completed step of this slot, if any.
        const bool completed = counter > slot;
        // Steps 0 to counter - 1 are complete, and slot s got steps s, s + 8, and so on. For
        // counter 11 and slot 2, (11 - 1 - 2) / 8 * 8 = 8, so the newest step is 10.
        const uint32_t newest = completed ? slot + (counter - 1 - slot) / kSlots * kSlots : 0;
        // Step number counter is the one in progress, and its write may have landed before the
        // counter rose. For counter 10 and slot 2, both step 2 and step 10 are accepted.
        const bool in_progress = counter % kSlots == slot;
        bool ok = false;
        if (!present) {
            // Absence is acceptable only for a slot that no completed step has written.
            ok = !completed;
        } else {
            // Counts every present object that read back intact, even one that holds the wrong
            // step.
            ++whole;
            ok = (completed && step == newest) || (in_progress && step == counter);
        }
        if (!ok) {
            consistent = false;
            KESU_LOG_E(kTag, "nvm-image: MISMATCH slot %lu holds %s%lu, counter %lu", static_cast<unsigned long>(slot),
                       present ? "step " : "nothing ", static_cast<unsigned long>(present ? step : 0),
                       static_cast<unsigned long>(counter));
        }
        if (ok && present && slot == 0) {
            KESU_LOG_I(kTag, "nvm-image: the 116-byte object of step %lu read back whole",
                       static_cast<unsigned long>(step));
        }
    }
    if (consistent) {
        KESU_LOG_I(kTag, "nvm-image: counter %lu, %lu objects whole, consistent", static_cast<unsigned long>(counter),
                   static_cast<unsigned long>(whole));
    }
}

int32_t writer(void* /*context*/) {
    auto* nvm = static_cast<Nvm*>(kesu_record_open("nvm"));
    Nvm3Statistics statistics{};
    nvm3_getStatistics(nvm3_defaultHandle, &statistics);
    KESU_LOG_I(kTag, "nvm-image: store opened: %lu objects, %lu pages repaired, %lu records dropped",
               static_cast<unsigned long>(statistics.objects), static_cast<unsigned long>(statistics.pages_repaired),
               static_cast<unsigned long>(statistics.records_dropped));
    uint32_t counter = 0;
    // A missing or unreadable counter is taken as a store with no completed steps.
    if (!nvm_read_counter(nvm, kCounterKey, &counter)) {
        counter = 0;
    }
    check(nvm, counter);
    for (uint32_t step = counter;; ++step) {
        const uint32_t slot = step % kSlots;
        fill(step, g_buffer, kLengths[slot]);
        // The object is written before the counter is raised. A cut between the two therefore
        // leaves exactly the in-progress case that check accepts. A failed write trips kesu_check.
        kesu_check(nvm_write(nvm, kSlotKey + slot, g_buffer, kLengths[slot]));
        uint32_t value = 0;
        // The counter must come back as one past this step; any other value means the store and
        // the loop disagree.
        kesu_check(nvm_increment_counter(nvm, kCounterKey, &value) && value == step + 1);
        KESU_LOG_I(kTag, "nvm-image: step %lu done", static_cast<unsigned long>(step));
    }
}

// What the Wi-Fi service does for the others: the NWP runs, then "wifi".
int32_t wifi_stand_in(void* /*context*/) {
    sl_wifi_device_configuration_t configuration{};
    configuration.boot_option = 0x31;
    configuration.band = SL_WIFI_BAND_MODE_2_4GHZ;
    configuration.region_code = SL_WIFI_REGION_WORLD_DOMAIN;
    configuration.operation_mode = SL_WIFI_CLIENT_MODE;
    configuration.coex_mode = SL_WIFI_SYSTEM_WLAN_BLE_MODE;
    kesu_check(sl_wifi_init(&configuration, nullptr, nullptr) == SL_STATUS_OK);
    // The record only needs a non-null address; nothing in this image reads g_wifi.
    kesu_record_create("wifi", &g_wifi);
    return 0;
}

void start_service(const char* name, const char* appid, uint32_t stack, KesuThreadCallback entry) {
    KesuThread* thread = kesu_thread_alloc_service(name, stack, entry, nullptr);
    kesu_thread_set_appid(thread, appid);
    kesu_thread_start(thread);
}

// Adapts a start-up hook that takes and returns nothing into a thread entry. Each hook runs on its
// own thread, and that thread ends with 0 once the hook returns.
template <void (*Hook)()>
int32_t run_hook(void* /*context*/) {
    Hook();
    return 0;
}

int32_t init_task(void* /*context*/) {
    kesu_hal_init();
    kesu_hal_serial_control_set_logging_config(KesuHalSerialIdUlpuart, kLogBaud);
    start_service("IntercomWatchdogSrv", "intercom_watchdog", 512, &intercom_watchdog_srv);
    start_service("IntercomSrv", "intercom", 2048, &intercom_srv);
    kesu_thread_start(kesu_thread_alloc_ex("WifiStandIn", 2048, &wifi_stand_in, nullptr));
    kesu_thread_start(kesu_thread_alloc_ex("NvmStart", 2048, &run_hook<&nvm_on_system_start>, nullptr));
    kesu_thread_start(kesu_thread_alloc_ex("SlInfoStart", 1024, &run_hook<&sl_info_on_system_start>, nullptr));
    kesu_thread_start(kesu_thread_alloc_ex("NvmWriter", 2048, &writer, nullptr));
    kesu_background();
}

}  // namespace

int storage_image_main() {
    kesu_init();
    kesu_log_set_level(KesuLogLevelDebug);
    kesu_hal_init_early();
    // Everything after early init is started from the Init thread once the kernel runs. If
    // kesu_run ever returns, that is treated as a crash.
    kesu_thread_start(kesu_thread_alloc_ex("Init", 1024, &init_task, nullptr));
    kesu_run();
    kesu_crash("Kernel is Dead");
}
