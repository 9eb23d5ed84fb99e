// The core's half of the platform interfaces: work scheduling, event
// handlers and dispatch, provider registration, the log front end.
#include "lib/matter_core/platform.h"

namespace chip {

// Maps a few integer codes to short static names; every other code gives "ERROR".
const char* ErrorStr(ChipError error) {
    switch (error.AsInteger()) {
        case 0x00:
            return "OK";
        case 0x03:
            return "INCORRECT_STATE";
        case 0x0B:
            return "NO_MEMORY";
        case 0x14:
            return "INVALID_SIGNATURE";
        case 0x19:
            return "BUFFER_TOO_SMALL";
        case 0x2F:
            return "INVALID_ARGUMENT";
        case 0x32:
            return "TIMEOUT";
        case 0xA0:
            return "VALUE_NOT_FOUND";
        case 0xAC:
            return "INTERNAL";
        default:
            return "ERROR";
    }
}

namespace Logging {
// Gathers the variadic arguments and hands them as a va_list to Platform::LogV.
void Log(const char* module, uint8_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Platform::LogV(module, category, format, args);
    va_end(args);
}
}  // namespace Logging

namespace DeviceLayer {

// Wraps the work in a kCallWorkFunct event that DispatchEvent runs on the loop thread. The event
// is a local, so this relies on PostEvent queuing a copy. On failure the work never runs and the
// error is logged and returned.
CHIP_ERROR PlatformManager::ScheduleWork(AsyncWorkFunct work, intptr_t arg) {
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = work;
    event.CallWorkFunct.Arg = arg;
    CHIP_ERROR err = PostEvent(&event);
    if (!err.IsSuccess()) {
        ChipLogError(DeviceLayer, "Failed to schedule work: %lx", static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

void PlatformManager::PostEventOrDie(const ChipDeviceEvent* event) {
    if (!PostEvent(event).IsSuccess()) {
        chip::Platform::Die("Failed to post a Matter event");
    }
}

// A pair already present returns success without a second node, so it runs once per event. New
// nodes go at the head, so DispatchEvent calls the most recent first.
CHIP_ERROR PlatformManager::AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    for (AppEventHandler* h = mAppEventHandlerList; h != nullptr; h = h->Next) {
        if (h->Handler == handler && h->Arg == arg) {
            return CHIP_NO_ERROR;
        }
    }
    auto* h = static_cast<AppEventHandler*>(chip::Platform::MemoryAlloc(sizeof(AppEventHandler)));
    VerifyOrReturnError(h != nullptr, CHIP_ERROR_NO_MEMORY);
    h->Next = mAppEventHandlerList;
    h->Handler = handler;
    h->Arg = arg;
    mAppEventHandlerList = h;
    return CHIP_NO_ERROR;
}

void PlatformManager::RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    // Walking the address of each link lets the head and inner nodes be unlinked by the same code.
    // After a removal the link is not advanced, so the node that moved up is checked too. A pair
    // not in the list is a no-op.
    AppEventHandler** link = &mAppEventHandlerList;
    while (*link != nullptr) {
        AppEventHandler* h = *link;
        if (h->Handler == handler && h->Arg == arg) {
            *link = h->Next;
            chip::Platform::MemoryFree(h);
        } else {
            link = &h->Next;
        }
    }
}

// Work items and no-ops end here, reaching neither OnPlatformEvent nor the handlers. Every other
// event goes to OnPlatformEvent, and only types with bit 0x8000 set go on to the handlers.
void PlatformManager::DispatchEvent(const ChipDeviceEvent* event) {
    switch (event->Type) {
        case DeviceEventType::kNoOp:
            return;
        case DeviceEventType::kCallWorkFunct:
            event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
            return;
        default:
            break;
    }
    OnPlatformEvent(event);
    if (!DeviceEventType::IsPublic(event->Type)) {
        return;
    }
    // A handler may remove itself while it runs: take the next link first.
    AppEventHandler* h = mAppEventHandlerList;
    while (h != nullptr) {
        AppEventHandler* next = h->Next;
        h->Handler(event, h->Arg);
        h = next;
    }
}

namespace {
// Namespace-scope pointers start zero-initialized, so each getter returns nullptr until its setter
// runs. Setters only store the pointer and take no ownership.
CommissionableDataProvider* gCommissionableDataProvider;
DeviceInstanceInfoProvider* gDeviceInstanceInfoProvider;
DeviceInfoProvider* gDeviceInfoProvider;
}  // namespace

void SetCommissionableDataProvider(CommissionableDataProvider* p) {
    gCommissionableDataProvider = p;
}
CommissionableDataProvider* GetCommissionableDataProvider() {
    return gCommissionableDataProvider;
}
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* p) {
    gDeviceInstanceInfoProvider = p;
}
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    return gDeviceInstanceInfoProvider;
}
void SetDeviceInfoProvider(DeviceInfoProvider* p) {
    gDeviceInfoProvider = p;
}
DeviceInfoProvider* GetDeviceInfoProvider() {
    return gDeviceInfoProvider;
}

}  // namespace DeviceLayer

namespace Credentials {
namespace {
// Zero-initialized like the device-layer providers, so GetDeviceAttestationCredentialsProvider
// returns nullptr before the first Set.
DeviceAttestationCredentialsProvider* gDacProvider;
}
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* p) {
    gDacProvider = p;
}
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
    return gDacProvider;
}
}  // namespace Credentials

}  // namespace chip
