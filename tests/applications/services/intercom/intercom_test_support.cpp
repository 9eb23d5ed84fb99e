/*
 * Boots the link's services in the service table's order and gives the tests small views into the
 * running system: the intercom record and its status, a task's scheduler state found by name, a
 * frame's raw wire bytes, and patterned payloads.
 */
#include "tests/applications/services/intercom/intercom_test_support.h"

#include <array>
#include <vector>

#include "applications/services/intercom/intercom_watchdog.h"
#include "applications/services/link_echo/link_echo.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/state.h"
#include "lib/kesu/core/thread.h"

namespace intercom_test {

namespace {

// The application id is set before the start, so it is already in place when the entry function
// runs.
void start_service(const char* name, const char* appid, uint32_t stack, KesuThreadCallback entry) {
    KesuThread* thread = kesu_thread_alloc_service(name, stack, entry, nullptr);
    kesu_thread_set_appid(thread, appid);
    kesu_thread_start(thread);
}

}  // namespace

void start_link_services(bool echo) {
    // The watchdog starts first, then the link service, with the service table's stack sizes of
    // 512 and 2048.
    start_service("IntercomWatchdogSrv", "intercom_watchdog", 512, &intercom_watchdog_srv);
    start_service("IntercomSrv", "intercom", 2048, &intercom_srv);
    if (echo) {
        start_service("LinkEchoSrv", "link_echo", 1024, &link_echo_srv);
    }
}

Intercom* open_intercom() {
    return static_cast<Intercom*>(kesu_record_open("intercom"));
}

IntercomStatus link_status(Intercom* intercom) {
    uint8_t status = 0;
    kesu_state_get(intercom_get_state(intercom), &status);
    return static_cast<IntercomStatus>(status);
}

std::optional<rtos::TaskState> task_state_of(const std::string& name) {
    std::array<rtos::TaskStatus, 32> tasks{};
    const uint32_t count = rtos::task_system_state(tasks.data(), tasks.size(), nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        if (name == tasks[i].name) {
            return tasks[i].state;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    // The whole struct goes out whatever the payload's size. The zeroing by frame{} makes the
    // unused tail the same on every call with the same arguments.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    return {bytes, bytes + sizeof(frame)};
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // With seed 0, byte 1 is 13 and byte 256 is (3328 + 1) mod 256 = 1. The i >> 8 term shifts
        // each 256-byte block, so no block repeats the one before it.
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    }
    return bytes;
}

}  // namespace intercom_test
