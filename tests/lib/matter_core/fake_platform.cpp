// The unit tests' platform (see fake_platform.h).
#include "tests/lib/matter_core/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "lib/matter_core/crypto.h"
#include "mbedtls/platform.h"
#include "mbedtls/threading.h"
#include "mbedtls_wren.h"

using namespace chip;

namespace fake {
namespace {

// Fake clock in milliseconds, read by NowMs and GetMonotonicMilliseconds64. Only AdvanceMs and
// FireOne move it.
uint64_t gNow = 1000;
// When set, DRBG_get_bytes writes zeros and leaves gRandomState untouched.
bool gRandomZero = false;
// xorshift64* state. It must not be 0, which SeedRandom ensures, because every shift-and-xor of 0
// gives 0 again.
uint64_t gRandomState = 0x9E3779B97F4A7C15ull;
// Bytes currently held through CountedAlloc, from both the platform allocator and the mbedTLS
// hooks that Binder installs.
size_t gHeapInUse = 0;
// Every datagram from any fake end point, kept until TakeSent swaps it out.
std::vector<Sent> gSent;
// Events from PostEvent, run first-in first-out by DrainEvents.
std::deque<DeviceLayer::ChipDeviceEvent> gEvents;

// Each block gets a 16-byte header holding the requested size, and the caller receives the address
// just past it so CountedFree can recover the size. The 16-byte offset keeps the returned address
// aligned, modulo 16, like malloc's. A failed allocation counts nothing.
void* CountedAlloc(size_t size, bool zero) {
    auto* p = static_cast<uint8_t*>(zero ? std::calloc(1, size + 16) : std::malloc(size + 16));
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(p, &size, sizeof(size));
    gHeapInUse += size;
    return p + 16;
}

// Takes only addresses from CountedAlloc, since it reads the size from the 16 bytes before ptr.
// Null is ignored, as free does.
void CountedFree(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto* p = static_cast<uint8_t*>(ptr) - 16;
    size_t size = 0;
    std::memcpy(&size, p, sizeof(size));
    gHeapInUse -= size;
    std::free(p);
}

// Zeroed like calloc and counted in HeapInUse like every other block.
void* MbedCalloc(size_t n, size_t size) {
    return CountedAlloc(n * size, true);
}

// sequence orders timers that share a deadline, so they fire in the order they were queued.
struct Timer {
    uint64_t deadline;
    uint64_t sequence;
    System::TimerCompleteCallback cb;
    void* ctx;
};

class Layer : public System::Layer {
public:
    // mInit starts true, so the layer works even if Init is never called.
    CHIP_ERROR Init() override {
        mInit = true;
        return CHIP_NO_ERROR;
    }
    void Shutdown() override {
        mInit = false;
    }
    bool IsInitialized() const override {
        return mInit;
    }
    CHIP_ERROR StartTimer(System::Clock::Timeout delay, System::TimerCompleteCallback cb, void* ctx) override {
        // A restart replaces any pending entry with the same callback and context, ScheduleWork
        // entries included, instead of adding a second one.
        CancelTimer(cb, ctx);
        mTimers.push_back(Timer{gNow + delay.count(), mSequence++, cb, ctx});
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR ExtendTimerTo(System::Clock::Timeout delay, System::TimerCompleteCallback cb, void* ctx) override {
        // A missing timer reports 0 remaining, so this starts it. An existing timer is only ever
        // pushed later: with 300 ms left and a delay of 500 it restarts at now+500, while with 800
        // left it is kept.
        if (GetRemainingTime(cb, ctx) < delay) {
            return StartTimer(delay, cb, ctx);
        }
        return CHIP_NO_ERROR;
    }
    bool IsTimerActive(System::TimerCompleteCallback cb, void* ctx) override {
        return std::any_of(mTimers.begin(), mTimers.end(), [&](const Timer& t) { return t.cb == cb && t.ctx == ctx; });
    }
    System::Clock::Timeout GetRemainingTime(System::TimerCompleteCallback cb, void* ctx) override {
        for (const auto& t : mTimers) {
            if (t.cb == cb && t.ctx == ctx) {
                // The time left is the deadline minus the fake clock, narrowed to 32 bits. With
                // several matching entries, the first in the vector answers.
                return System::Clock::Milliseconds32(uint32_t(t.deadline - gNow));
            }
        }
        return System::Clock::Milliseconds32(0);
    }
    void CancelTimer(System::TimerCompleteCallback cb, void* ctx) override {
        mTimers.erase(
            std::remove_if(mTimers.begin(), mTimers.end(), [&](const Timer& t) { return t.cb == cb && t.ctx == ctx; }),
            mTimers.end());
    }
    CHIP_ERROR ScheduleWork(System::TimerCompleteCallback cb, void* ctx) override {
        // Queued as a timer due now, without cancelling earlier entries. It therefore runs only
        // when AdvanceMs calls FireOne, AdvanceMs(0) included, and never from DrainEvents.
        mTimers.push_back(Timer{gNow, mSequence++, cb, ctx});
        return CHIP_NO_ERROR;
    }
    // Fires the earliest timer due at or before `until`; false when none.
    bool FireOne(uint64_t until) {
        // Linear scan for the smallest deadline not after until; the lower sequence wins ties.
        auto best = mTimers.end();
        for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
            if (it->deadline <= until && (best == mTimers.end() || it->deadline < best->deadline ||
                                          (it->deadline == best->deadline && it->sequence < best->sequence))) {
                best = it;
            }
        }
        if (best == mTimers.end()) {
            return false;
        }
        // The timer is copied and erased before its callback runs, so the callback may start,
        // cancel or restart timers, its own included, without touching a stale entry.
        const Timer t = *best;
        mTimers.erase(best);
        // max keeps the clock from moving backward when a work item queued at an earlier time
        // fires.
        gNow = std::max(gNow, t.deadline);
        t.cb(this, t.ctx);
        return true;
    }

private:
    bool mInit = true;
    uint64_t mSequence = 0;
    std::vector<Timer> mTimers;
};

Layer gLayer;

class EndPoint : public Inet::UDPEndPoint {
public:
    CHIP_ERROR Bind(uint16_t port, Inet::InterfaceId) override {
        // Port 0 is given the fixed port 40000, which GetBoundPort then reports.
        mPort = port == 0 ? 40000 : port;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR Listen(Inet::OnUDPMessageReceived, void*) override {
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR JoinMulticastGroup(Inet::InterfaceId, const Inet::IPAddress&) override {
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SendTo(const Inet::IPAddress& address, uint16_t port, Inet::InterfaceId, const uint8_t* data,
                      size_t length) override {
        // Records a copy of the payload along with the fake time of sending.
        gSent.push_back(Sent{address, port, std::vector<uint8_t>(data, data + length), gNow});
        return CHIP_NO_ERROR;
    }
    uint16_t GetBoundPort() const override {
        return mPort;
    }
    void Free() override {
        // End points come only from the new in NewEndPoint, so delete matches it.
        delete this;
    }

private:
    uint16_t mPort = 0;
};

class EndPoints : public Inet::EndPointManager {
public:
    CHIP_ERROR NewEndPoint(Inet::UDPEndPoint** e) override {
        *e = new EndPoint();
        return CHIP_NO_ERROR;
    }
    size_t GetInterfaceAddresses(Inet::InterfaceAddress* out, size_t max) override {
        if (max == 0) {
            return 0;
        }
        // One address on interface 2 whenever the caller has room for at least one; max 0 gets
        // none.
        out[0].interface = 2;
        out[0].address = Inet::IPAddress{{0xFD, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
        return 1;
    }
};

EndPoints gEndPoints;

class Manager : public DeviceLayer::PlatformManager {
public:
    CHIP_ERROR InitChipStack() override {
        return CHIP_NO_ERROR;
    }
    void LockChipStack() override {}
    void UnlockChipStack() override {}
    // Always true, so lock-held checks pass on the tests' single thread.
    bool IsChipStackLockedByCurrentThread() const override {
        return true;
    }
    CHIP_ERROR PostEvent(const DeviceLayer::ChipDeviceEvent* event) override {
        // The event is copied into the queue and runs at the next DrainEvents, never inside
        // PostEvent.
        gEvents.push_back(*event);
        return CHIP_NO_ERROR;
    }
    void RunEventLoop() override {
        // Runs the queued events once and returns instead of blocking.
        DrainEvents();
    }
    void StopEventLoop() override {}
};

Manager gManager;

class Kvs : public DeviceLayer::PersistedStorage::KeyValueStoreManager {
public:
    // Copies at most size bytes starting at offset and reports how many it copied. If more remain,
    // it still copies the first part but returns BUFFER_TOO_SMALL. For a 10-byte value, offset 4
    // and size 4 copy 4 bytes and fail as too small, while offset 12 copies nothing and succeeds.
    CHIP_ERROR _Get(const char* key, void* value, size_t size, size_t* read, size_t offset) override {
        auto it = mValues.find(key);
        if (it == mValues.end()) {
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        }
        const auto& v = it->second;
        const size_t available = v.size() > offset ? v.size() - offset : 0;
        const size_t n = std::min(available, size);
        if (n > 0) {
            std::memcpy(value, v.data() + offset, n);
        }
        if (read != nullptr) {
            *read = n;
        }
        return available > size ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
    }
    CHIP_ERROR _Put(const char* key, const void* value, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(value);
        // A second put for the same key replaces the whole value.
        mValues[key] = std::vector<uint8_t>(p, p + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR _Delete(const char* key) override {
        // Deleting a key that is not present reports not-found.
        return mValues.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }

private:
    std::map<std::string, std::vector<uint8_t>> mValues;
};

Kvs gKvs;

class Config : public DeviceLayer::ConfigurationManager {
public:
    CHIP_ERROR GetSoftwareVersion(uint32_t& v) override {
        v = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t size) override {
        std::snprintf(buf, size, "1.0");
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetUniqueId(char* buf, size_t size) override {
        std::snprintf(buf, size, "0123456789ABCDEF");
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetRebootCount(uint32_t& c) override {
        c = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& h) override {
        h = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetRegulatoryLocation(uint8_t& l) override {
        l = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreRegulatoryLocation(uint8_t) override {
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreCountryCode(const char*, size_t) override {
        return CHIP_NO_ERROR;
    }
    void InitiateFactoryReset() override {}
};

Config gConfig;
DeviceLayer::DiagnosticDataProvider gDiagnostics;

class Connectivity : public DeviceLayer::ConnectivityManager {
public:
    CHIP_ERROR Init() override {
        return CHIP_NO_ERROR;
    }
    bool IsConnected() const override {
        return true;
    }
};
Connectivity gConnectivity;

// The tests run on one thread: mutexes that only track their state.
void MutexInit(mbedtls_threading_mutex_t* m) {
    m->is_valid = 1;
}
void MutexFree(mbedtls_threading_mutex_t* m) {
    m->is_valid = 0;
}
int MutexLock(mbedtls_threading_mutex_t* m) {
    // Locking succeeds only between MutexInit and MutexFree, and nothing ever waits.
    return m->is_valid ? 0 : MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
}
int MutexUnlock(mbedtls_threading_mutex_t* m) {
    return m->is_valid ? 0 : MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
}

// Constructed during static initialisation, so mbedTLS uses the counting allocator and the
// flag-only mutexes before any test runs.
struct Binder {
    Binder() {
        mbedtls_platform_set_calloc_free(MbedCalloc, CountedFree);
        mbedtls_threading_set_alt(MutexInit, MutexFree, MutexLock, MutexUnlock);
    }
} gBinder;

}  // namespace

void AdvanceMs(uint64_t ms) {
    // until is fixed first, so timers that callbacks start with deadlines inside the window also
    // fire in this call. At 1000, AdvanceMs(50) with timers at 1020 and 1070 fires the first at
    // 1020 and leaves the clock at 1050.
    const uint64_t until = gNow + ms;
    while (gLayer.FireOne(until)) {
        // Events a callback posts run before the next timer fires.
        DrainEvents();
    }
    // The clock ends at until even when no timer fired.
    gNow = until;
}

uint64_t NowMs() {
    return gNow;
}
void SetRandomZero(bool zero) {
    gRandomZero = zero;
}
void SeedRandom(uint64_t seed) {
    // A seed of 0 becomes 1, since a zero state would make every byte 0.
    gRandomState = seed ? seed : 1;
}
size_t HeapInUse() {
    return gHeapInUse;
}

void DrainEvents() {
    while (!gEvents.empty()) {
        // Popped before dispatch, so events a handler posts join the queue and run in this same
        // call.
        const auto e = gEvents.front();
        gEvents.pop_front();
        gManager.DispatchEvent(&e);
    }
}

std::vector<Sent> TakeSent() {
    std::vector<Sent> out;
    // The swap hands over all recorded datagrams and leaves the record empty.
    out.swap(gSent);
    return out;
}

}  // namespace fake

namespace chip {

CHIP_ERROR Platform::MemoryInit(void*, size_t) {
    return CHIP_NO_ERROR;
}
void* Platform::MemoryAlloc(size_t size) {
    // Platform allocations share the counter with mbedTLS ones, so HeapInUse covers both.
    return fake::CountedAlloc(size, false);
}
void* Platform::MemoryCalloc(size_t n, size_t size) {
    return fake::CountedAlloc(n * size, true);
}
void Platform::MemoryFree(void* p) {
    fake::CountedFree(p);
}
void Platform::Die(const char* message) {
    std::fprintf(stderr, "Die: %s\n", message);
    // Aborts so the test binary stops at once, with the message on stderr.
    std::abort();
}

void Logging::Platform::LogV(const char* module, uint8_t, const char* format, va_list args) {
    // Output appears only when MATTER_TEST_LOG is set, to any value.
    if (std::getenv("MATTER_TEST_LOG") != nullptr) {
        std::fprintf(stderr, "[%s] ", module);
        std::vfprintf(stderr, format, args);
        std::fprintf(stderr, "\n");
    }
}

System::Clock::Milliseconds64 System::Clock::GetMonotonicMilliseconds64() {
    // The core sees only the fake clock, which moves only through AdvanceMs.
    return System::Clock::Milliseconds64(fake::gNow);
}

CHIP_ERROR Crypto::DRBG_get_bytes(uint8_t* out, size_t length) {
    // Null output or zero length is refused before the state changes.
    VerifyOrReturnError(out != nullptr && length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    for (size_t i = 0; i < length; i++) {
        if (fake::gRandomZero) {
            out[i] = 0;
            continue;
        }
        // xorshift64*: repeatable across runs, good enough to look random.
        uint64_t& x = fake::gRandomState;
        // Each output byte advances the state by one xorshift step and takes the top 8 bits of the
        // multiplied state, so one seed always yields the same bytes.
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        out[i] = uint8_t((x * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return CHIP_NO_ERROR;
}

namespace DeviceLayer {
// Each accessor returns the same file-level instance for the whole run, so stored keys, queued
// events and sent datagrams carry across tests unless a test clears them.
PlatformManager& PlatformMgr() {
    return fake::gManager;
}
System::Layer& SystemLayer() {
    return fake::gLayer;
}
Inet::EndPointManager& UDPEndPointManager() {
    return fake::gEndPoints;
}
ConfigurationManager& ConfigurationMgr() {
    return fake::gConfig;
}
DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return fake::gDiagnostics;
}
ConnectivityManager& ConnectivityMgr() {
    return fake::gConnectivity;
}
namespace PersistedStorage {
KeyValueStoreManager& KeyValueStoreMgr() {
    return fake::gKvs;
}
}  // namespace PersistedStorage
}  // namespace DeviceLayer

}  // namespace chip
