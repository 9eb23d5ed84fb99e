// The Matter server: one node on one operational port, with its fabric
// table, secure channel, interaction model and data model, commissioning
// (window and fail-safe) and DNS-SD advertisement.
//
// Start: the platform's stack is up (PlatformMgr().InitChipStack()), the
// identity providers are installed, then, with the stack lock held:
//
//   static chip::CommonCaseDeviceServerInitParams params;
//   params.InitializeStaticResourcesBeforeServerInit();
//   chip::Server::GetInstance().Init(params);
//
// and the platform's event loop runs the node. All of it runs on the event
// loop thread with the stack lock held.
#pragma once

#include "lib/matter_core/fabric_table.h"
#include "lib/matter_core/interaction_model.h"
#include "lib/matter_core/secure_channel.h"
#include "lib/matter_core/transport.h"

namespace chip {

class MdnsServer;

struct ServerInitParams {
    uint16_t operationalServicePort = Messaging::kMatterPort;
    uint16_t userDirectedCommissioningPort = 5550;
    // Where the node keeps fabrics, counters and attribute values.
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
};

// The parameters of an ordinary device: persistent storage over the
// platform's key-value store.
class CommonCaseDeviceServerInitParams : public ServerInitParams {
public:
    CHIP_ERROR InitializeStaticResourcesBeforeServerInit();
};

// The fail-safe: while armed, commissioning changes are pending and roll
// back when it expires.
class FailSafeContext {
public:
    static constexpr uint16_t kMaxCumulativeFailsafeSeconds = 900;

    // Arms or re-arms for `seconds` on behalf of `fabricIndex`; 0 expires it
    // at once.
    CHIP_ERROR ArmFailSafe(FabricIndex fabricIndex, uint16_t seconds);
    void DisarmFailSafe();
    void ForceFailSafeTimerExpiry();
    bool IsFailSafeArmed() const {
        return mArmed;
    }
    bool IsFailSafeArmed(FabricIndex accessingFabric) const {
        return mArmed && mFabricIndex == accessingFabric;
    }
    bool AddNocCommandHasBeenInvoked() const {
        return mAddNocInvoked;
    }
    bool UpdateNocCommandHasBeenInvoked() const {
        return mUpdateNocInvoked;
    }
    bool AddTrustedRootCertHasBeenInvoked() const {
        return mAddTrustedRootInvoked;
    }
    void SetAddNocCommandInvoked(FabricIndex nocFabricIndex) {
        mAddNocInvoked = true;
        mFabricIndex = nocFabricIndex;
    }
    void SetUpdateNocCommandInvoked() {
        mUpdateNocInvoked = true;
    }
    void SetAddTrustedRootCertInvoked() {
        mAddTrustedRootInvoked = true;
    }
    void SetCsrRequestForUpdateNoc(bool forUpdate) {
        mCsrForUpdate = forUpdate;
    }
    bool IsCsrRequestForUpdateNoc() const {
        return mCsrForUpdate;
    }
    FabricIndex GetFabricIndex() const {
        return mFabricIndex;
    }

private:
    static void OnTimer(System::Layer*, void* self);
    void Expire();
    bool mArmed = false;
    bool mAddNocInvoked = false;
    bool mUpdateNocInvoked = false;
    bool mAddTrustedRootInvoked = false;
    bool mCsrForUpdate = false;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    uint64_t mCumulativeDeadlineMs = 0;
};

enum class CommissioningWindowAdvertisement : uint8_t { kAllSupported, kDnssdOnly };

class CommissioningWindowManager {
public:
    enum class WindowStatus : uint8_t { kClosed = 0, kEnhancedWindowOpen = 1, kBasicWindowOpen = 2 };

    // Opens a window with the device's own passcode (its verifier from the
    // commissionable data provider). Fails with CHIP_ERROR_INCORRECT_STATE
    // while one is open or the fail-safe is armed.
    CHIP_ERROR OpenBasicCommissioningWindow(
        System::Clock::Seconds32 timeout = System::Clock::Seconds32(900),
        CommissioningWindowAdvertisement advertisement = CommissioningWindowAdvertisement::kAllSupported);
    // Opens a window with a verifier given by an administrator.
    CHIP_ERROR OpenEnhancedCommissioningWindow(System::Clock::Seconds32 timeout, uint16_t discriminator,
                                               const Crypto::Spake2pVerifier& verifier, uint32_t iterations,
                                               ByteSpan salt, FabricIndex fabricIndex, VendorId vendorId);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const {
        return mStatus != WindowStatus::kClosed;
    }
    WindowStatus CommissioningWindowStatus() const {
        return mStatus;
    }
    // The window's discriminator (the provider's, or the enhanced window's).
    uint16_t GetDiscriminator() const {
        return mDiscriminator;
    }
    FabricIndex GetOpenerFabricIndex() const {
        return mOpenerFabric;
    }
    VendorId GetOpenerVendorId() const {
        return mOpenerVendor;
    }
    bool IsPaseInProgress() const {
        return mPaseActive;
    }

private:
    friend class Server;
    friend class FailSafeContext;
    static void OnWindowTimeout(System::Layer*, void* self);
    void OnPaseEstablished();
    void OnFailSafeExpired();
    WindowStatus mStatus = WindowStatus::kClosed;
    bool mPaseActive = false;
    bool mUseEnhanced = false;
    uint16_t mDiscriminator = 0;
    Crypto::Spake2pVerifier mVerifier = {};
    uint32_t mIterations = 0;
    uint8_t mSalt[32] = {};
    size_t mSaltLength = 0;
    FabricIndex mOpenerFabric = kUndefinedFabricIndex;
    VendorId mOpenerVendor = 0;
};

class Server : public SessionEstablishmentDelegate {
public:
    static Server& GetInstance();

    CHIP_ERROR Init(const ServerInitParams& params);
    void Shutdown();

    FabricTable& GetFabricTable() {
        return mFabrics;
    }
    PersistentStorageDelegate& GetPersistentStorage() {
        return *mStorage;
    }
    CommissioningWindowManager& GetCommissioningWindowManager() {
        return mWindow;
    }
    FailSafeContext& GetFailSafeContext() {
        return mFailSafe;
    }
    Messaging::ExchangeManager& GetExchangeManager() {
        return mExchanges;
    }
    uint16_t GetSecuredPort() const {
        return mExchanges.GetPort();
    }

    // Erases every fabric and the node's stored data, on the event loop;
    // safe from any thread.
    void ScheduleFactoryReset();

    // Re-advertises the node (after a network change, a fabric change, a
    // window opening or closing).
    void RefreshAdvertisement();

    // SessionEstablishmentDelegate
    bool IsPaseAllowed() override;
    CHIP_ERROR GetPaseVerifier(Crypto::Spake2pVerifier& verifier, uint32_t& iterations, uint8_t* salt,
                               size_t& saltLength) override;
    void OnPaseEstablished(Messaging::Session& session) override;
    void OnPaseFailed() override {}
    void OnCaseEstablished(Messaging::Session& session) override;

    // Ends the PASE sessions (commissioning over or abandoned).
    void ReleasePaseSessions();

private:
    class FabricObserver : public FabricTable::Delegate {
    public:
        void OnFabricRemoved(const FabricTable&, FabricIndex index) override;
        void OnFabricCommitted(const FabricTable&, FabricIndex) override;
    };
    static void OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
    static void DoFactoryReset(intptr_t);

    bool mInitialized = false;
    PersistentStorageDelegate* mStorage = nullptr;
    FabricTable mFabrics;
    Messaging::ExchangeManager mExchanges;
    SessionEstablishmentServer mSecureChannel;
    CommissioningWindowManager mWindow;
    FailSafeContext mFailSafe;
    FabricObserver mFabricObserver;
    MdnsServer* mMdns = nullptr;
};

}  // namespace chip
