// The Matter server (see server.h).
#include "lib/matter_core/server.h"

#include "lib/matter_core/data_model.h"
#include "lib/matter_core/dnssd.h"

namespace chip {
namespace {

// Persistent storage over the platform's key-value store.
class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    // Reads through the platform key-value store. `size` goes in as the buffer's capacity and
    // comes back as the number of bytes read, narrowed to 16 bits. It is set from `read` even when
    // the read fails, and `read` starts at 0.
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        size_t read = 0;
        CHIP_ERROR err = DeviceLayer::PersistedStorage::KeyValueStoreMgr()._Get(key, buffer, size, &read, 0);
        size = uint16_t(read);
        return err;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        return DeviceLayer::PersistedStorage::KeyValueStoreMgr()._Put(key, value, size);
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return DeviceLayer::PersistedStorage::KeyValueStoreMgr()._Delete(key);
    }
};

// File-scope singletons: the storage fallback that InitializeStaticResourcesBeforeServerInit hands
// out, the one Server that GetInstance returns, and the DNS-SD server that Init attaches.
KvsPersistentStorageDelegate gKvsStorage;
Server gServer;
MdnsServer gMdns;

}  // namespace

// Fills in storage only when the caller left it null, so a delegate set beforehand is kept. Always
// succeeds.
CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    if (persistentStorageDelegate == nullptr) {
        persistentStorageDelegate = &gKvsStorage;
    }
    return CHIP_NO_ERROR;
}

Server& Server::GetInstance() {
    return gServer;
}

// Steps run in dependency order. Fabrics are loaded from storage before the exchange manager opens
// its port, and the secure channel and interaction model then receive both. mInitialized becomes
// true only after every required step has succeeded, and a second call returns
// CHIP_ERROR_INCORRECT_STATE.
CHIP_ERROR Server::Init(const ServerInitParams& params) {
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(params.persistentStorageDelegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = params.persistentStorageDelegate;
    ReturnErrorOnFailure(mFabrics.Init(mStorage));
    ReturnErrorOnFailure(mFabrics.AddFabricDelegate(&mFabricObserver));
    ReturnErrorOnFailure(mExchanges.Init(params.operationalServicePort));
    // Passes the Server itself as the delegate, so it answers whether PASE may start and which
    // verifier to use.
    ReturnErrorOnFailure(mSecureChannel.Init(&mExchanges, &mFabrics, this));
    ReturnErrorOnFailure(app::InteractionModelEngine::GetInstance()->Init(&mExchanges, &mFabrics));
    ReturnErrorOnFailure(app::DataModel::InitDataModel(mStorage));
    // DNS-SD is optional. On failure mMdns goes back to null, and RefreshAdvertisement and
    // OnPlatformEvent then skip advertising.
    mMdns = &gMdns;
    CHIP_ERROR err = mMdns->Init(mExchanges.GetPort());
    if (!err.IsSuccess()) {
        // Without DNS-SD the node still answers on its port; a controller
        // that knows the address can reach it.
        ChipLogError(AppServer, "DNS-SD unavailable: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
        mMdns = nullptr;
    }
    ReturnErrorOnFailure(DeviceLayer::PlatformMgr().AddEventHandler(OnPlatformEvent, reinterpret_cast<intptr_t>(this)));
    // Must be set before RefreshAdvertisement, which returns early while mInitialized is false.
    mInitialized = true;
    RefreshAdvertisement();
    ChipLogProgress(AppServer, "Server listening on UDP port %u with %u fabric(s)", mExchanges.GetPort(),
                    mFabrics.FabricCount());
    // Tells the platform's event handlers that the node is up.
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kServerReady;
    DeviceLayer::PlatformMgr().PostEvent(&event);
    return CHIP_NO_ERROR;
}

// Tears down roughly in reverse. The platform handler is removed first so that no network event
// re-advertises mid-teardown. Exchanges go last, after the secure channel and interaction model
// that use them.
void Server::Shutdown() {
    if (!mInitialized) {
        return;
    }
    DeviceLayer::PlatformMgr().RemoveEventHandler(OnPlatformEvent, reinterpret_cast<intptr_t>(this));
    if (mMdns != nullptr) {
        mMdns->Shutdown();
    }
    app::InteractionModelEngine::GetInstance()->Shutdown();
    mSecureChannel.Shutdown();
    mExchanges.Shutdown();
    mInitialized = false;
}

void Server::RefreshAdvertisement() {
    if (!mInitialized || mMdns == nullptr) {
        return;
    }
    CommissionableAdvertisement c;
    // The commissionable record is advertised only while a window is open and no PASE is under
    // way. Mode 2 marks an enhanced window; any other status, closed included, gives 1.
    c.enabled = mWindow.IsCommissioningWindowOpen() && !mWindow.IsPaseInProgress();
    c.discriminator = mWindow.GetDiscriminator();
    c.commissioningMode =
        mWindow.CommissioningWindowStatus() == CommissioningWindowManager::WindowStatus::kEnhancedWindowOpen ? 2 : 1;
    if (DeviceLayer::DeviceInstanceInfoProvider* p = DeviceLayer::GetDeviceInstanceInfoProvider()) {
        p->GetVendorId(c.vendorId);
        p->GetProductId(c.productId);
    }
    // One operational record per fabric in the table.
    OperationalAdvertisement ops[FabricTable::kMaxFabrics];
    size_t n = 0;
    mFabrics.ForEachFabric([&](const FabricInfo& f) {
        ops[n].compressedFabricId = f.compressedFabricId;
        ops[n].nodeId = f.nodeId;
        n++;
    });
    mMdns->Advertise(c, ops, n);
}

// Only the window manager reacts to PASE; CASE needs nothing here.
void Server::OnPaseEstablished(Messaging::Session&) {
    mWindow.OnPaseEstablished();
}

void Server::OnCaseEstablished(Messaging::Session&) {}

// Releases every session of PASE type, whichever exchange or fabric it belongs to.
void Server::ReleasePaseSessions() {
    mExchanges.ForEachSession([&](Messaging::Session& s) {
        if (s.type == Messaging::SessionType::kPASE) {
            mExchanges.ReleaseSession(&s);
        }
    });
}

// `arg` is the Server pointer registered in Init.
void Server::OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg) {
    auto* self = reinterpret_cast<Server*>(arg);
    switch (event->Type) {
        case DeviceLayer::DeviceEventType::kDnssdRestartNeeded:
        case DeviceLayer::DeviceEventType::kInterfaceIpAddressChanged:
            self->RefreshAdvertisement();
            if (self->mMdns != nullptr) {
                self->mMdns->Announce();
            }
            break;
        default:
            break;
    }
}

// Subscriptions for the removed fabric are shut down before its sessions are released.
// Re-advertising then drops the fabric's operational record.
void Server::FabricObserver::OnFabricRemoved(const FabricTable&, FabricIndex index) {
    Server& s = Server::GetInstance();
    app::InteractionModelEngine::GetInstance()->ShutdownSubscriptionsForFabric(index);
    s.mExchanges.ReleaseSessionsForFabric(index);
    s.RefreshAdvertisement();
}

void Server::FabricObserver::OnFabricCommitted(const FabricTable&, FabricIndex) {
    Server::GetInstance().RefreshAdvertisement();
}

// Defers the erase to the event loop with no argument, since DoFactoryReset finds the Server
// through GetInstance.
void Server::ScheduleFactoryReset() {
    DeviceLayer::PlatformMgr().ScheduleWork(DoFactoryReset, 0);
}

// Disarms the fail-safe and closes the window before deleting fabrics, then erases the data model,
// then starts the platform reset. Re-advertising last reflects the empty fabric table.
void Server::DoFactoryReset(intptr_t) {
    Server& s = Server::GetInstance();
    ChipLogProgress(AppServer, "Factory reset: erasing fabrics and stored data");
    s.mFailSafe.DisarmFailSafe();
    s.mWindow.CloseCommissioningWindow();
    s.mFabrics.DeleteAllFabrics();
    app::DataModel::EraseDataModel();
    DeviceLayer::ConfigurationMgr().InitiateFactoryReset();
    s.RefreshAdvertisement();
}

}  // namespace chip
