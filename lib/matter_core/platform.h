// What the Matter core asks of its platform: the event loop and stack lock,
// timers and the clock, UDP end points, persistent storage, configuration,
// diagnostics, connectivity and the four identity providers.
//
// Threading contract. The core is single-threaded: it runs only on the
// platform's event-loop thread with the stack lock held (event handlers,
// timer callbacks, UDP receive callbacks, scheduled work). Another thread
// that touches the core takes the lock first (PlatformMgr().LockChipStack())
// or hands the work over with ScheduleWork / PostEvent, which are safe from
// any thread.
//
// Each accessor below (PlatformMgr(), SystemLayer(), UDPEndPointManager(),
// KeyValueStoreMgr(), ConfigurationMgr(), GetDiagnosticDataProvider(),
// ConnectivityMgr(), System::Clock::GetMonotonicMilliseconds64()) is defined
// by the platform.
#pragma once

#include <chrono>

#include "lib/matter_core/support.h"

namespace chip {

// ---- clock and timers ----
namespace System {
namespace Clock {
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Seconds16 = std::chrono::duration<uint16_t>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Timeout = Milliseconds32;
using Timestamp = Milliseconds64;

// Defined by the platform: time since start, never going back.
Milliseconds64 GetMonotonicMilliseconds64();
}  // namespace Clock

class Layer;
using TimerCompleteCallback = void (*)(Layer* layer, void* appState);

// Software timers and deferred work on the event-loop thread. A timer is
// identified by its (callback, appState) pair: starting it again replaces
// it. All operations need the stack lock.
class Layer {
public:
    virtual ~Layer() = default;
    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;
    // CHIP_ERROR_INCORRECT_STATE before Init; CHIP_ERROR_NO_MEMORY when the
    // timer pool is exhausted.
    virtual CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback callback, void* appState) = 0;
    // Restarts the timer with `delay` only when less than that remains.
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback callback, void* appState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback callback, void* appState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback callback, void* appState) = 0;
    virtual void CancelTimer(TimerCompleteCallback callback, void* appState) = 0;
    // Runs the callback soon, on the event-loop thread.
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback callback, void* appState) = 0;
};
}  // namespace System

// ---- IP and UDP ----
namespace Inet {

using InterfaceId = uint32_t;  // 0 = any / unspecified
inline constexpr InterfaceId kAnyInterface = 0;

struct IPAddress {
    uint8_t bytes[16] = {};
    bool IsLinkLocal() const {
        return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    }
    bool IsMulticast() const {
        return bytes[0] == 0xFF;
    }
    bool IsUnspecified() const {
        for (uint8_t b : bytes) {
            if (b != 0) {
                return false;
            }
        }
        return true;
    }
    bool operator==(const IPAddress& o) const {
        return std::memcmp(bytes, o.bytes, 16) == 0;
    }
};

struct IPPacketInfo {
    IPAddress SrcAddress;
    IPAddress DestAddress;
    uint16_t SrcPort = 0;
    uint16_t DestPort = 0;
    InterfaceId Interface = kAnyInterface;
};

struct InterfaceAddress {
    InterfaceId interface = kAnyInterface;
    IPAddress address;
};

class UDPEndPoint;
// Called on the event-loop thread with the stack lock held; `data` is valid
// for the duration of the call.
using OnUDPMessageReceived = void (*)(UDPEndPoint* endPoint, const uint8_t* data, size_t length,
                                      const IPPacketInfo& info, void* appState);

// An IPv6 UDP socket.
class UDPEndPoint {
public:
    virtual ~UDPEndPoint() = default;
    // Port 0 picks one; `interface` restricts reception to one interface.
    virtual CHIP_ERROR Bind(uint16_t port, InterfaceId interface) = 0;
    virtual CHIP_ERROR Listen(OnUDPMessageReceived onReceived, void* appState) = 0;
    virtual CHIP_ERROR JoinMulticastGroup(InterfaceId interface, const IPAddress& group) = 0;
    virtual CHIP_ERROR SendTo(const IPAddress& address, uint16_t port, InterfaceId interface, const uint8_t* data,
                              size_t length) = 0;
    virtual uint16_t GetBoundPort() const = 0;
    // Closes the socket and returns the end point to its manager.
    virtual void Free() = 0;
};

class EndPointManager {
public:
    virtual ~EndPointManager() = default;
    virtual CHIP_ERROR NewEndPoint(UDPEndPoint** endPoint) = 0;
    // Fills `out` with up to `max` IPv6 addresses of the interfaces that are
    // up (loopback excluded); returns how many.
    virtual size_t GetInterfaceAddresses(InterfaceAddress* out, size_t max) = 0;
};

}  // namespace Inet

// ---- storage ----

// String-keyed persistent storage of the core (fabrics, counters, attribute
// values). Keys are at most 32 characters.
class PersistentStorageDelegate {
public:
    virtual ~PersistentStorageDelegate() = default;
    // On entry `size` is the buffer's capacity, on success the value's
    // length. Missing -> CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND; too
    // long -> CHIP_ERROR_BUFFER_TOO_SMALL (buffer filled, size = capacity).
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    // Deleting a missing key is CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
};

namespace DeviceLayer {

// ---- events ----
namespace DeviceEventType {
enum : uint16_t {
    kNoOp = 1,
    kCallWorkFunct = 2,
    kChipLambdaEvent = 3,
    kWiFiConnectivityChange = 0x8000,
    kInternetConnectivityChange = 0x8002,
    kInterfaceIpAddressChanged = 0x800E,
    kCommissioningComplete = 0x800F,
    kFailSafeTimerExpired = 0x8010,
    kDnssdRestartNeeded = 0x8013,
    kServerReady = 0x8016,
    kSecureSessionEstablished = 0x8018,
    kCommissioningWindowOpened = 0x8019,
    kCommissioningWindowClosed = 0x801A,
};
inline bool IsPublic(uint16_t type) {
    return (type & 0x8000) != 0;
}
}  // namespace DeviceEventType

enum ConnectivityChange : int8_t { kConnectivity_Lost = -1, kConnectivity_NoChange = 0, kConnectivity_Established = 1 };
enum class InterfaceIpChangeType : uint8_t { kIpV4_Assigned = 0, kIpV4_Lost = 1, kIpV6_Assigned = 2, kIpV6_Lost = 3 };

using AsyncWorkFunct = void (*)(intptr_t arg);

struct ChipDeviceEvent {
    uint16_t Type;
    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            InterfaceIpChangeType Type;
        } InterfaceIpAddressChanged;
        struct {
            uint64_t nodeId;
            FabricIndex fabricIndex;
        } CommissioningComplete;
        struct {
            FabricIndex fabricIndex;
            bool addNocCommandHasBeenInvoked;
            bool updateNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            uint64_t PeerNodeId;
            chip::FabricIndex FabricIndex;
            uint8_t SecureSessionType;  // 1 PASE, 2 CASE
            uint16_t LocalSessionId;
        } SecureSessionEstablished;
    };
};

using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

// The event loop and the stack lock. The platform implements the queue, the
// lock and the loop; the core implements work scheduling, the handler list
// and the dispatch of one event.
class PlatformManager {
public:
    virtual ~PlatformManager() = default;

    // Once: brings up the platform's services and the system layer.
    virtual CHIP_ERROR InitChipStack() = 0;
    virtual void LockChipStack() = 0;
    virtual void UnlockChipStack() = 0;
    virtual bool IsChipStackLockedByCurrentThread() const = 0;
    // Queues a copy of the event; safe from any thread.
    virtual CHIP_ERROR PostEvent(const ChipDeviceEvent* event) = 0;
    // Runs the loop on the calling thread until StopEventLoop.
    virtual void RunEventLoop() = 0;
    virtual void StopEventLoop() = 0;

    // Queues `work(arg)` for the loop thread; safe from any thread.
    CHIP_ERROR ScheduleWork(AsyncWorkFunct work, intptr_t arg = 0);
    // PostEvent, and a failure stops the system (the platform's
    // Platform::Die).
    void PostEventOrDie(const ChipDeviceEvent* event);
    // Adds a handler of public events (at the head of the list, unless the
    // same pair is already registered). CHIP_ERROR_NO_MEMORY when the
    // platform heap is exhausted.
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0);

    // Called by the platform's loop for each event, on the loop thread with
    // the lock held: runs work items, or passes the event to OnPlatformEvent
    // and, for public types, to every handler (most recently added first).
    void DispatchEvent(const ChipDeviceEvent* event);

protected:
    // The platform's own view of each non-internal event (connectivity).
    virtual void OnPlatformEvent(const ChipDeviceEvent*) {}

private:
    struct AppEventHandler {
        AppEventHandler* Next;
        EventHandlerFunct Handler;
        intptr_t Arg;
    };
    AppEventHandler* mAppEventHandlerList = nullptr;
};

PlatformManager& PlatformMgr();
System::Layer& SystemLayer();
Inet::EndPointManager& UDPEndPointManager();

// ---- configuration and diagnostics ----

class ConfigurationManager {
public:
    virtual ~ConfigurationManager() = default;
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& version) = 0;
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& count) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t length) = 0;
    // Erases the platform's own Matter configuration (the core has erased
    // its data by then).
    virtual void InitiateFactoryReset() = 0;
};
ConfigurationManager& ConfigurationMgr();

struct NetworkInterface {
    char name[13];
    bool isOperational;
    uint8_t type;  // 0 unspecified, 1 Wi-Fi, 2 Ethernet, 3 cellular, 4 Thread
    uint8_t hardwareAddress[8];
    uint8_t hardwareAddressLength;
    uint8_t ipv6Addresses[8][16];
    uint8_t ipv6AddressCount;
    NetworkInterface* Next;
};

class DiagnosticDataProvider {
public:
    virtual ~DiagnosticDataProvider() = default;
    virtual CHIP_ERROR GetRebootCount(uint16_t&) {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual CHIP_ERROR GetUpTime(uint64_t&) {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t&) {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual CHIP_ERROR GetBootReason(uint8_t&) {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    // A list the caller releases with ReleaseNetworkInterfaces.
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** list) {
        *list = nullptr;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual void ReleaseNetworkInterfaces(NetworkInterface*) {}
};
DiagnosticDataProvider& GetDiagnosticDataProvider();

// The network seen by Matter: the platform turns its link changes into
// connectivity events (which make the core advertise again).
class ConnectivityManager {
public:
    virtual ~ConnectivityManager() = default;
    virtual CHIP_ERROR Init() = 0;
    virtual bool IsConnected() const = 0;
};
ConnectivityManager& ConnectivityMgr();

// ---- identity providers ----

class CommissionableDataProvider {
public:
    virtual ~CommissionableDataProvider() = default;
    virtual CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) = 0;
    virtual CHIP_ERROR SetSetupDiscriminator(uint16_t setupDiscriminator) = 0;
    virtual CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) = 0;
    virtual CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) = 0;
    virtual CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) = 0;
    virtual CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) = 0;
    virtual CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) = 0;
};

class DeviceInstanceInfoProvider {
public:
    virtual ~DeviceInstanceInfoProvider() = default;
    virtual CHIP_ERROR GetVendorName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetVendorId(uint16_t& vendorId) = 0;
    virtual CHIP_ERROR GetProductName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductId(uint16_t& productId) = 0;
    virtual CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductURL(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) = 0;
    virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) = 0;
    virtual CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) = 0;
    virtual CHIP_ERROR GetProductFinish(uint8_t*) {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetProductPrimaryColor(uint8_t*) {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

// Labels, locales and calendars of the device; this data model has none of
// the clusters that show them, so the core only hands over the storage.
class DeviceInfoProvider {
public:
    virtual ~DeviceInfoProvider() = default;
    void SetStorageDelegate(PersistentStorageDelegate* storage) {
        mStorage = storage;
    }

protected:
    PersistentStorageDelegate* mStorage = nullptr;
};

void SetCommissionableDataProvider(CommissionableDataProvider* provider);
CommissionableDataProvider* GetCommissionableDataProvider();
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);
DeviceInfoProvider* GetDeviceInfoProvider();

namespace PersistedStorage {
// The platform's key-value store behind the core's persistent storage.
class KeyValueStoreManager {
public:
    virtual ~KeyValueStoreManager() = default;
    // Reads from `offset_bytes` of the value; `read_bytes_size` (optional)
    // receives the bytes read. Missing -> ..._VALUE_NOT_FOUND; a value longer
    // than the buffer -> CHIP_ERROR_BUFFER_TOO_SMALL with the buffer filled.
    virtual CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                            size_t offset_bytes) = 0;
    virtual CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) = 0;
    virtual CHIP_ERROR _Delete(const char* key) = 0;
};
KeyValueStoreManager& KeyValueStoreMgr();
}  // namespace PersistedStorage

}  // namespace DeviceLayer

namespace Credentials {

class DeviceAttestationCredentialsProvider {
public:
    virtual ~DeviceAttestationCredentialsProvider() = default;
    virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) = 0;
    virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) = 0;
    virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) = 0;
    virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) = 0;
    // Raw 64-byte ECDSA P-256 / SHA-256 signature of `message` by the DAC key.
    virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out_signature) = 0;
};

void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();

}  // namespace Credentials

namespace Platform {
// Defined by the platform: stop the system after a broken invariant.
[[noreturn]] void Die(const char* message);
}  // namespace Platform

}  // namespace chip
