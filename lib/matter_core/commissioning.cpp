// Commissioning: the fail-safe, the commissioning window and the clusters
// that commission a node (General Commissioning, Operational Credentials,
// Administrator Commissioning).
#include "lib/matter_core/server.h"

namespace chip {

using app::AccessContext;
using app::ClusterInfo;
using app::ClusterServer;
using app::CommandHandler;
using app::ConcreteCommandPath;
using Protocols::InteractionModel::Status;
using TLV::AnonymousTag;
using TLV::ContextTag;

// ---- fail-safe ----

CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex fabricIndex, uint16_t seconds) {
    // The current time is read once, so the cumulative deadline and this call's deadline share one
    // base. Only the first arming records the fabric, clears the step flags and fixes the
    // cumulative deadline. Re-arming while armed keeps all of that and only restarts the timer, so
    // repeated calls can never push expiry past the first arming plus
    // kMaxCumulativeFailsafeSeconds.
    const uint64_t now = Messaging::NowMs();
    if (!mArmed) {
        mArmed = true;
        mFabricIndex = fabricIndex;
        mAddNocInvoked = false;
        mUpdateNocInvoked = false;
        mAddTrustedRootInvoked = false;
        mCsrForUpdate = false;
        // This is fixed once per arming period, and only DisarmFailSafe (directly or through
        // Expire) lets a later call set a new one.
        mCumulativeDeadlineMs = now + uint64_t(kMaxCumulativeFailsafeSeconds) * 1000;
    }
    // A zero expiry means expire now, and it runs the full rollback. If the context was not armed,
    // the block above arms it first, so a zero call on a disarmed context still runs Expire and
    // posts the expiry event.
    if (seconds == 0) {
        ForceFailSafeTimerExpiry();
        return CHIP_NO_ERROR;
    }
    // Never past the cumulative limit from the first arming.
    uint64_t deadline = std::min(now + uint64_t(seconds) * 1000, mCumulativeDeadlineMs);
    // The remaining time fits in 32-bit milliseconds, since even 65535 s is 65,535,000 ms. Once
    // the cumulative deadline has passed, min() makes the interval 0.
    return DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(uint32_t(deadline - now)), OnTimer,
                                                 this);
}

// The timer is cancelled first so OnTimer cannot fire later on a context that is already disarmed.
// Every step flag and the fabric are reset, so the next ArmFailSafe starts a fresh period.
// CommissioningComplete, Expire and DoRemoveFabric call this; it does no rollback of its own.
void FailSafeContext::DisarmFailSafe() {
    DeviceLayer::SystemLayer().CancelTimer(OnTimer, this);
    mArmed = false;
    mAddNocInvoked = false;
    mUpdateNocInvoked = false;
    mAddTrustedRootInvoked = false;
    mCsrForUpdate = false;
    mFabricIndex = kUndefinedFabricIndex;
}

// Does nothing when not armed, so RevokeCommissioning can call it whether or not a fail-safe
// exists.
void FailSafeContext::ForceFailSafeTimerExpiry() {
    if (mArmed) {
        Expire();
    }
}

// Timer callback; self is the FailSafeContext that ArmFailSafe passed to StartTimer.
void FailSafeContext::OnTimer(System::Layer*, void* self) {
    static_cast<FailSafeContext*>(self)->Expire();
}

void FailSafeContext::Expire() {
    ChipLogProgress(FailSafe, "Fail-safe expired: rolling back");
    // These are copied before DisarmFailSafe clears them, because the event posted below must
    // report the state from before expiry.
    const FabricIndex fabric = mFabricIndex;
    const bool addNoc = mAddNocInvoked;
    const bool updateNoc = mUpdateNocInvoked;
    DisarmFailSafe();
    Server& server = Server::GetInstance();
    FabricTable& fabrics = server.GetFabricTable();
    // Sessions and subscriptions of the pending fabric are released while its index is still
    // valid, before RevertPendingFabricData discards it.
    if (fabrics.HasPendingFabric()) {
        const FabricIndex pending = fabrics.PendingFabricIndex();
        server.GetExchangeManager().ReleaseSessionsForFabric(pending);
        app::InteractionModelEngine::GetInstance()->ShutdownSubscriptionsForFabric(pending);
    }
    // Called unconditionally, so a pending trusted root or key with no pending fabric is also
    // reverted.
    fabrics.RevertPendingFabricData();
    // PASE sessions are dropped, and the window manager clears its PASE flag so a still-open
    // window can take a new commissioner.
    server.ReleasePaseSessions();
    server.GetCommissioningWindowManager().OnFailSafeExpired();
    // The event carries the fabric and the AddNOC/UpdateNOC flags captured above; the fields were
    // cleared by the time this runs.
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
    event.FailSafeTimerExpired.fabricIndex = fabric;
    event.FailSafeTimerExpired.addNocCommandHasBeenInvoked = addNoc;
    event.FailSafeTimerExpired.updateNocCommandHasBeenInvoked = updateNoc;
    DeviceLayer::PlatformMgr().PostEvent(&event);
    // Advertising is refreshed last, once the window, fabric and session state has settled.
    server.RefreshAdvertisement();
}

// ---- commissioning window ----

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(System::Clock::Seconds32 timeout,
                                                                    CommissioningWindowAdvertisement) {
    // A basic window is refused while any window is open or any fabric holds the fail-safe, so it
    // can't interrupt a commissioning in progress.
    VerifyOrReturnError(!IsCommissioningWindowOpen() && !Server::GetInstance().GetFailSafeContext().IsFailSafeArmed(),
                        CHIP_ERROR_INCORRECT_STATE);
    // The discriminator comes from the commissionable data provider. A missing provider or a read
    // failure returns before any window state changes.
    DeviceLayer::CommissionableDataProvider* p = DeviceLayer::GetCommissionableDataProvider();
    VerifyOrReturnError(p != nullptr, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(p->GetSetupDiscriminator(mDiscriminator));
    // With mUseEnhanced false, GetPaseVerifier reads verifier, salt and iterations from the
    // provider instead of the stored copies.
    mUseEnhanced = false;
    mStatus = WindowStatus::kBasicWindowOpen;
    mPaseActive = false;
    // A basic window has no opener, so Administrator Commissioning attributes 1 and 2 read as
    // null.
    mOpenerFabric = kUndefinedFabricIndex;
    mOpenerVendor = 0;
    // Seconds are converted to milliseconds in 32 bits; for example 900 s becomes 900000 ms.
    ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(timeout.count() * 1000u),
                                                               OnWindowTimeout, this));
    ChipLogProgress(AppServer, "Commissioning window open for %lu s", static_cast<unsigned long>(timeout.count()));
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningWindowOpened;
    DeviceLayer::PlatformMgr().PostEvent(&event);
    Server::GetInstance().RefreshAdvertisement();
    return CHIP_NO_ERROR;
}

// Unlike the basic window, only an open window is checked here; the Administrator Commissioning
// command checks the fail-safe and the parameter ranges before calling.
CHIP_ERROR CommissioningWindowManager::OpenEnhancedCommissioningWindow(System::Clock::Seconds32 timeout,
                                                                       uint16_t discriminator,
                                                                       const Crypto::Spake2pVerifier& verifier,
                                                                       uint32_t iterations, ByteSpan salt,
                                                                       FabricIndex fabricIndex, VendorId vendorId) {
    VerifyOrReturnError(!IsCommissioningWindowOpen(), CHIP_ERROR_INCORRECT_STATE);
    // The salt must be 16 bytes to sizeof(mSalt). Checking this before the memcpy keeps the copy
    // inside mSalt.
    VerifyOrReturnError(salt.size() >= 16 && salt.size() <= sizeof(mSalt), CHIP_ERROR_INVALID_ARGUMENT);
    mUseEnhanced = true;
    mDiscriminator = discriminator;
    // The verifier, iterations and salt are kept so GetPaseVerifier can serve them for the
    // lifetime of the window.
    mVerifier = verifier;
    mIterations = iterations;
    std::memcpy(mSalt, salt.data(), salt.size());
    mSaltLength = salt.size();
    mStatus = WindowStatus::kEnhancedWindowOpen;
    mPaseActive = false;
    // The opener's fabric and vendor are exposed through Administrator Commissioning attributes 1
    // and 2.
    mOpenerFabric = fabricIndex;
    mOpenerVendor = vendorId;
    ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(timeout.count() * 1000u),
                                                               OnWindowTimeout, this));
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningWindowOpened;
    DeviceLayer::PlatformMgr().PostEvent(&event);
    Server::GetInstance().RefreshAdvertisement();
    return CHIP_NO_ERROR;
}

// Returns quietly when already closed, so CommissioningComplete can call it whether or not a
// window exists.
void CommissioningWindowManager::CloseCommissioningWindow() {
    if (!IsCommissioningWindowOpen()) {
        return;
    }
    // The window timer is cancelled so OnWindowTimeout cannot fire after a manual close.
    DeviceLayer::SystemLayer().CancelTimer(OnWindowTimeout, this);
    mStatus = WindowStatus::kClosed;
    mPaseActive = false;
    mOpenerFabric = kUndefinedFabricIndex;
    mOpenerVendor = 0;
    // The stored verifier is wiped when the window closes.
    Crypto::ClearSecretData(&mVerifier, sizeof(mVerifier));
    ChipLogProgress(AppServer, "Commissioning window closed");
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningWindowClosed;
    DeviceLayer::PlatformMgr().PostEvent(&event);
    Server::GetInstance().RefreshAdvertisement();
}

// Timer callback for the window; self is the manager passed to StartTimer.
void CommissioningWindowManager::OnWindowTimeout(System::Layer*, void* self) {
    auto* m = static_cast<CommissioningWindowManager*>(self);
    // A commissioner already on PASE finishes under its fail-safe.
    if (m->mPaseActive) {
        // Only the status changes, which stops commissionable advertising. The PASE flag, opener
        // and verifier stay until the fail-safe expires or commissioning completes, and no closed
        // event is posted here.
        m->mStatus = WindowStatus::kClosed;
        Server::GetInstance().RefreshAdvertisement();
        return;
    }
    m->CloseCommissioningWindow();
}

// Setting mPaseActive makes Server::IsPaseAllowed false, so no second commissioner can start PASE
// on the same window. Advertising is refreshed to reflect this.
void CommissioningWindowManager::OnPaseEstablished() {
    mPaseActive = true;
    Server::GetInstance().RefreshAdvertisement();
}

// Called from FailSafeContext::Expire. Only the PASE flag is cleared; the window status is left as
// it is.
void CommissioningWindowManager::OnFailSafeExpired() {
    // The window takes a new commissioner if it is still open.
    mPaseActive = false;
}

// ---- General Commissioning ----

namespace {

// Encoded as a uint8 in field 0 of the ArmFailSafe, SetRegulatoryConfig and CommissioningComplete
// responses.
enum class CommissioningError : uint8_t {
    kOk = 0,
    kValueOutsideRange = 1,
    kInvalidAuthentication = 2,
    kNoFailSafe = 3,
    kBusyWithOtherAdmin = 4
};

// The response has the error code in context tag 0 and the debug text in tag 1; the text defaults
// to empty.
void RespondCommissioning(CommandHandler& handler, const ConcreteCommandPath& path, CommandId response,
                          CommissioningError error, const char* debugText = "") {
    TLV::TLVWriter* w = handler.PrepareResponse(path, response);
    w->Put(ContextTag(0), uint8_t(error));
    w->PutString(ContextTag(1), debugText);
    handler.FinishResponse();
}

class GeneralCommissioningCluster : public ClusterServer {
public:
    // Each accepted command id is answered by the generated id one above it (0x00→0x01, 0x02→0x03,
    // 0x04→0x05), matching the RespondCommissioning calls below.
    static constexpr AttributeId kAttributes[] = {0, 1, 2, 3, 4};
    static constexpr CommandId kAccepted[] = {0x00, 0x02, 0x04};
    static constexpr CommandId kGenerated[] = {0x01, 0x03, 0x05};
    GeneralCommissioningCluster() : ClusterServer(0, 0x0030, ClusterInfo{kAttributes, kAccepted, kGenerated, 2, 0}) {}
    // Only attribute 0, the breadcrumb, accepts writes, and a write needs administer privilege.
    bool IsWritable(AttributeId id) const override {
        return id == 0;
    }
    Access::Privilege WritePrivilege(AttributeId) const override {
        return Access::Privilege::kAdminister;
    }
    Access::Privilege InvokePrivilege(CommandId) const override {
        return Access::Privilege::kAdminister;
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        // This holds the fallback reported for attribute 2 when the stored location can't be read.
        uint8_t location = kIndoorOutdoor;
        switch (id) {
            case 0:
                w.Put(tag, mBreadcrumb);
                break;
            case 1: {
                TLV::TLVType st;
                w.StartContainer(tag, TLV::kTLVType_Structure, st);
                // Attribute 1 is a structure of two uint16 values: 60 in tag 0, and the cumulative
                // fail-safe limit in tag 1.
                w.Put(ContextTag(0), uint16_t(60));
                w.Put(ContextTag(1), uint16_t(FailSafeContext::kMaxCumulativeFailsafeSeconds));
                w.EndContainer(st);
                break;
            }
            case 2:
                // A failed read of the stored location falls back to 2 instead of failing the
                // read.
                if (!DeviceLayer::ConfigurationMgr().GetRegulatoryLocation(location).IsSuccess()) {
                    location = kIndoorOutdoor;
                }
                w.Put(tag, location);
                break;
            case 3:
                // Attribute 3 always reports 2, the highest value SetRegulatoryConfig accepts.
                w.Put(tag, kIndoorOutdoor);
                break;
            case 4:
                w.PutBoolean(tag, true);
                break;
            default:
                return Status::UnsupportedAttribute;
        }
        return Status::Success;
    }
    // The value must decode as an unsigned integer into 64 bits; any other TLV type gives
    // InvalidDataType and the breadcrumb stays unchanged.
    Status WriteAttribute(AttributeId, const AccessContext&, TLV::TLVReader& value, bool) override {
        uint64_t v = 0;
        if (!value.Get(v).IsSuccess()) {
            return Status::InvalidDataType;
        }
        SetBreadcrumb(v);
        return Status::Success;
    }
    // The attribute is marked dirty only when the value changes, so writing the same breadcrumb
    // again triggers no report.
    void SetBreadcrumb(uint64_t v) {
        if (v != mBreadcrumb) {
            mBreadcrumb = v;
            MarkDirty(0);
        }
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        Server& server = Server::GetInstance();
        FailSafeContext& failSafe = server.GetFailSafeContext();
        const FabricIndex accessing = handler.GetAccessingFabricIndex();
        TLV::TLVType st;
        // Each command's fields must form a TLV container. Otherwise the command is rejected
        // before its id is examined.
        if (!fields.EnterContainer(st).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        switch (path.mCommandId) {
            case 0x00: {  // ArmFailSafe
                uint16_t expiry = 0;
                uint64_t breadcrumb = 0;
                // Both fields are required and are read in order: expiry at tag 0, then breadcrumb
                // at tag 1.
                if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(expiry).IsSuccess() ||
                    !fields.Next(ContextTag(1)).IsSuccess() || !fields.Get(breadcrumb).IsSuccess()) {
                    handler.AddStatus(path, Status::InvalidCommand);
                    return;
                }
                // Another administrator's fail-safe, or a window opened by one.
                if ((failSafe.IsFailSafeArmed() && !failSafe.IsFailSafeArmed(accessing)) ||
                    (!failSafe.IsFailSafeArmed() &&
                     server.GetCommissioningWindowManager().IsCommissioningWindowOpen() &&
                     handler.GetAccessContext().subject.authMode == Access::AuthMode::kCase)) {
                    RespondCommissioning(handler, path, 0x01, CommissioningError::kBusyWithOtherAdmin);
                    return;
                }
                // The fail-safe is armed for the caller's fabric. An expiry of 0 makes ArmFailSafe
                // expire it immediately, which is why the breadcrumb is then reset to 0 instead of
                // taking the supplied value.
                if (failSafe.ArmFailSafe(accessing, expiry).IsSuccess()) {
                    if (expiry > 0) {
                        SetBreadcrumb(breadcrumb);
                    } else {
                        SetBreadcrumb(0);
                    }
                    RespondCommissioning(handler, path, 0x01, CommissioningError::kOk);
                } else {
                    // ArmFailSafe fails only when the timer could not be started.
                    handler.AddStatus(path, Status::Failure);
                }
                return;
            }
            case 0x02: {  // SetRegulatoryConfig
                uint8_t config = 0;
                CharSpan country;
                uint64_t breadcrumb = 0;
                if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(config).IsSuccess() ||
                    !fields.Next(ContextTag(1)).IsSuccess() || !fields.Get(country).IsSuccess() ||
                    !fields.Next(ContextTag(2)).IsSuccess() || !fields.Get(breadcrumb).IsSuccess()) {
                    handler.AddStatus(path, Status::InvalidCommand);
                    return;
                }
                // The country code must be exactly two characters. This is checked before the
                // configuration value, so a bad code wins over an out-of-range value.
                if (country.size() != 2) {
                    handler.AddStatus(path, Status::ConstraintError);
                    return;
                }
                // Values above 2 get a cluster response with ValueOutsideRange, not a status.
                if (config > kIndoorOutdoor) {
                    RespondCommissioning(handler, path, 0x03, CommissioningError::kValueOutsideRange);
                    return;
                }
                // The store results are not checked. Attribute 2 is marked dirty and the
                // breadcrumb is updated whether or not storage succeeded.
                DeviceLayer::ConfigurationMgr().StoreRegulatoryLocation(config);
                DeviceLayer::ConfigurationMgr().StoreCountryCode(country.data(), country.size());
                MarkDirty(2);
                SetBreadcrumb(breadcrumb);
                RespondCommissioning(handler, path, 0x03, CommissioningError::kOk);
                return;
            }
            case 0x04: {  // CommissioningComplete
                const auto& access = handler.GetAccessContext();
                // Checks run in a fixed order: any fail-safe at all, then CASE authentication,
                // then ownership by the caller's fabric. A PASE caller therefore gets
                // InvalidAuthentication even when it holds the fail-safe.
                if (!failSafe.IsFailSafeArmed()) {
                    RespondCommissioning(handler, path, 0x05, CommissioningError::kNoFailSafe);
                    return;
                }
                if (access.subject.authMode != Access::AuthMode::kCase || !failSafe.IsFailSafeArmed(accessing)) {
                    RespondCommissioning(handler, path, 0x05, CommissioningError::kInvalidAuthentication);
                    return;
                }
                FabricTable& fabrics = server.GetFabricTable();
                // A failed commit returns Failure and leaves the fail-safe armed, so its later
                // expiry reverts the pending data.
                if (fabrics.HasPendingFabric() && !fabrics.CommitPendingFabricData().IsSuccess()) {
                    handler.AddStatus(path, Status::Failure);
                    return;
                }
                // The node id is looked up after the commit, so a newly added fabric is found.
                const NodeId nodeId = fabrics.FindFabricWithIndex(accessing)
                                          ? fabrics.FindFabricWithIndex(accessing)->nodeId
                                          : kUndefinedNodeId;
                // Disarming cancels the fail-safe timer before anything else. This stops Expire
                // from later reverting data that was just committed.
                failSafe.DisarmFailSafe();
                SetBreadcrumb(0);
                server.GetCommissioningWindowManager().CloseCommissioningWindow();
                // PASE sessions are released once commissioning has finished over CASE.
                server.ReleasePaseSessions();
                RespondCommissioning(handler, path, 0x05, CommissioningError::kOk);
                ChipLogProgress(AppServer, "Commissioning complete on fabric %u", accessing);
                DeviceLayer::ChipDeviceEvent event{};
                event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
                event.CommissioningComplete.nodeId = nodeId;
                event.CommissioningComplete.fabricIndex = accessing;
                DeviceLayer::PlatformMgr().PostEvent(&event);
                server.RefreshAdvertisement();
                return;
            }
            default:
                handler.AddStatus(path, Status::UnsupportedCommand);
                return;
        }
    }

private:
    // Regulatory location values run from 0 to this value; it is also the fallback and the value
    // of attribute 3.
    static constexpr uint8_t kIndoorOutdoor = 2;
    uint64_t mBreadcrumb = 0;
};

// ---- Operational Credentials ----

using NocStatus = FabricTable::NocStatus;

void RespondNoc(CommandHandler& handler, const ConcreteCommandPath& path, NocStatus status,
                FabricIndex index = kUndefinedFabricIndex) {
    // Every operational-credentials command answered with a fabric status uses response 0x08. The
    // fabric index in tag 1 is written only when the status is kOk.
    TLV::TLVWriter* w = handler.PrepareResponse(path, 0x08);
    w->Put(ContextTag(0), uint8_t(status));
    if (status == NocStatus::kOk) {
        w->Put(ContextTag(1), index);
    }
    handler.FinishResponse();
}

// Signs (elements || attestation challenge) with the device attestation key.
CHIP_ERROR SignWithChallenge(ByteSpan elements, const uint8_t challenge[16], MutableByteSpan& signature) {
    Credentials::DeviceAttestationCredentialsProvider* dac = Credentials::GetDeviceAttestationCredentialsProvider();
    VerifyOrReturnError(dac != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // A heap buffer holds elements followed by the 16-byte challenge; for example, 300 bytes of
    // elements give a 316-byte buffer. It is freed whether signing succeeds or not.
    auto* tbs = static_cast<uint8_t*>(Platform::MemoryAlloc(elements.size() + 16));
    VerifyOrReturnError(tbs != nullptr, CHIP_ERROR_NO_MEMORY);
    std::memcpy(tbs, elements.data(), elements.size());
    std::memcpy(tbs + elements.size(), challenge, 16);
    CHIP_ERROR err = dac->SignWithDeviceAttestationKey(ByteSpan(tbs, elements.size() + 16), signature);
    Platform::MemoryFree(tbs);
    return err;
}

class OperationalCredentialsCluster : public ClusterServer {
public:
    static constexpr AttributeId kAttributes[] = {0, 1, 2, 3, 4, 5};
    static constexpr CommandId kAccepted[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x09, 0x0A, 0x0B};
    static constexpr CommandId kGenerated[] = {0x01, 0x03, 0x05, 0x08};
    OperationalCredentialsCluster() : ClusterServer(0, 0x003E, ClusterInfo{kAttributes, kAccepted, kGenerated, 1, 0}) {}
    // Attribute 0, the list of NOCs, needs administer privilege to read; every other attribute
    // needs only view.
    Access::Privilege ReadPrivilege(AttributeId id) const override {
        return id == 0 ? Access::Privilege::kAdminister : Access::Privilege::kView;
    }
    Access::Privilege InvokePrivilege(CommandId) const override {
        return Access::Privilege::kAdminister;
    }
    // Commands 0x07 and 0x09 act on the caller's own fabric.
    bool IsFabricScopedCommand(CommandId id) const override {
        return id == 0x07 || id == 0x09;
    }
    Status ReadAttribute(AttributeId id, const AccessContext& ctx, TLV::TLVWriter& w, TLV::Tag tag) override {
        FabricTable& fabrics = Server::GetInstance().GetFabricTable();
        TLV::TLVType list;
        switch (id) {
            case 0:
            case 1:
                w.StartContainer(tag, TLV::kTLVType_Array, list);
                fabrics.ForEachFabric([&](const FabricInfo& f) {
                    // For a fabric-filtered read, only the caller's fabric is listed in attributes
                    // 0 and 1.
                    if (ctx.fabricFiltered && f.fabricIndex != ctx.subject.fabricIndex) {
                        return;
                    }
                    TLV::TLVType st;
                    w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, st);
                    if (id == 0) {
                        w.Put(ContextTag(1), f.Noc());
                        // A fabric without an intermediate certificate reports null in tag 2
                        // instead of an empty byte string.
                        if (f.icacLength > 0) {
                            w.Put(ContextTag(2), f.Icac());
                        } else {
                            w.PutNull(ContextTag(2));
                        }
                    } else {
                        w.Put(ContextTag(1), f.rootPublicKey.Span());
                        w.Put(ContextTag(2), f.vendorId);
                        w.Put(ContextTag(3), f.fabricId);
                        w.Put(ContextTag(4), f.nodeId);
                        w.PutString(ContextTag(5), f.label);
                    }
                    // Every entry in attributes 0 and 1 ends with the fabric index in tag 254.
                    w.Put(ContextTag(254), f.fabricIndex);
                    w.EndContainer(st);
                });
                w.EndContainer(list);
                break;
            case 2:
                w.Put(tag, FabricTable::kMaxFabrics);
                break;
            case 3:
                w.Put(tag, fabrics.FabricCount());
                break;
            case 4:
                w.StartContainer(tag, TLV::kTLVType_Array, list);
                // The root certificate list is never filtered by the caller's fabric.
                fabrics.ForEachFabric([&](const FabricInfo& f) { w.Put(AnonymousTag(), f.Rcac()); });
                w.EndContainer(list);
                break;
            case 5:
                // Attribute 5 reports the fabric of the reader, not anything stored in the table.
                w.Put(tag, ctx.subject.fabricIndex);
                break;
            default:
                return Status::UnsupportedAttribute;
        }
        return Status::Success;
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        TLV::TLVType st;
        if (!fields.EnterContainer(st).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        switch (path.mCommandId) {
            case 0x00:
                return AttestationRequest(handler, path, fields);
            case 0x02:
                return CertificateChainRequest(handler, path, fields);
            case 0x04:
                return CsrRequest(handler, path, fields);
            case 0x06:
            case 0x07:
                // Add (0x06) and Update (0x07) share one parser; AddOrUpdateNoc tells them apart
                // by command id.
                return AddOrUpdateNoc(handler, path, fields);
            case 0x09:
                return UpdateFabricLabel(handler, path, fields);
            case 0x0A:
                return RemoveFabric(handler, path, fields);
            case 0x0B:
                return AddTrustedRoot(handler, path, fields);
            default:
                handler.AddStatus(path, Status::UnsupportedCommand);
        }
    }

private:
    static const uint8_t* Challenge(CommandHandler& handler) {
        // The attestation challenge is taken from the session that carried the command.
        return handler.GetAccessContext().session->attestationChallenge;
    }

    // The fail-safe must be armed by the caller's fabric, and this step not
    // already done (`done`); otherwise the command is answered here.
    static bool CheckFailSafe(CommandHandler& handler, const ConcreteCommandPath& path, bool done) {
        // A missing or foreign fail-safe yields FailsafeRequired, which takes precedence over
        // ConstraintError for a step already done.
        if (!Server::GetInstance().GetFailSafeContext().IsFailSafeArmed(handler.GetAccessingFabricIndex())) {
            handler.AddStatus(path, Status::FailsafeRequired);
            return false;
        }
        if (done) {
            handler.AddStatus(path, Status::ConstraintError);
            return false;
        }
        return true;
    }

    // Answers with the encoded elements and their signature by the device
    // attestation key over (elements || attestation challenge).
    static void RespondSigned(CommandHandler& handler, const ConcreteCommandPath& path, CommandId response,
                              const TLV::TLVWriter& w, const uint8_t* elements) {
        // A 64-byte signature buffer is used. A writer error, such as elements overflowing their
        // buffer, or a signing failure both give Failure before any response is prepared.
        uint8_t sig[64];
        MutableByteSpan sigSpan(sig);
        if (!w.Error().IsSuccess() ||
            !SignWithChallenge(ByteSpan(elements, w.GetLengthWritten()), Challenge(handler), sigSpan).IsSuccess()) {
            handler.AddStatus(path, Status::Failure);
            return;
        }
        TLV::TLVWriter* rw = handler.PrepareResponse(path, response);
        rw->Put(ContextTag(0), ByteSpan(elements, w.GetLengthWritten()));
        rw->Put(ContextTag(1), ByteSpan(sigSpan));
        handler.FinishResponse();
    }
    void AttestationRequest(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        ByteSpan nonce;
        // The attestation nonce must be exactly 32 bytes.
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(nonce).IsSuccess() || nonce.size() != 32) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Credentials::DeviceAttestationCredentialsProvider* dac = Credentials::GetDeviceAttestationCredentialsProvider();
        uint8_t cd[800];
        uint8_t fw[64];
        MutableByteSpan cdSpan(cd);
        MutableByteSpan fwSpan(fw);
        // The certification declaration is required. Firmware information is optional: if it can't
        // be read, tag 4 is left out of the elements.
        if (dac == nullptr || !dac->GetCertificationDeclaration(cdSpan).IsSuccess()) {
            handler.AddStatus(path, Status::Failure);
            return;
        }
        if (!dac->GetFirmwareInformation(fwSpan).IsSuccess()) {
            fwSpan = MutableByteSpan();
        }
        // The buffer must hold the declaration (up to 800 bytes), the 32-byte nonce, up to 64
        // bytes of firmware information and TLV overhead. If the encoding does not fit,
        // RespondSigned sees the writer error and answers Failure.
        uint8_t elements[900];
        TLV::TLVWriter w;
        w.Init(elements, sizeof(elements));
        TLV::TLVType outer;
        w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), ByteSpan(cdSpan));
        w.Put(ContextTag(2), nonce);
        w.Put(ContextTag(3), uint32_t(0));  // no trusted time
        if (!fwSpan.empty()) {
            w.Put(ContextTag(4), ByteSpan(fwSpan));
        }
        w.EndContainer(outer);
        RespondSigned(handler, path, 0x01, w, elements);
    }
    void CertificateChainRequest(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        uint8_t type = 0;
        // Only type 1 (device attestation certificate) and type 2 (intermediate certificate) are
        // accepted; any other value gives InvalidCommand.
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(type).IsSuccess() || (type != 1 && type != 2)) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Credentials::DeviceAttestationCredentialsProvider* dac = Credentials::GetDeviceAttestationCredentialsProvider();
        uint8_t cert[600];
        MutableByteSpan span(cert);
        CHIP_ERROR err = dac == nullptr ? CHIP_ERROR_INCORRECT_STATE
                         : type == 1    ? dac->GetDeviceAttestationCert(span)
                                        : dac->GetProductAttestationIntermediateCert(span);
        if (!err.IsSuccess()) {
            handler.AddStatus(path, Status::Failure);
            return;
        }
        TLV::TLVWriter* w = handler.PrepareResponse(path, 0x03);
        w->Put(ContextTag(0), ByteSpan(span));
        handler.FinishResponse();
    }
    void CsrRequest(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        ByteSpan nonce;
        bool forUpdate = false;
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(nonce).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // Tag 1 is optional. If its value fails to decode, forUpdate stays false.
        if (fields.Next(ContextTag(1)).IsSuccess()) {
            fields.Get(forUpdate);
        }
        if (nonce.size() != 32) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Server& server = Server::GetInstance();
        FailSafeContext& failSafe = server.GetFailSafeContext();
        // A CSR is refused once AddNOC or UpdateNOC has succeeded in the current fail-safe period.
        if (!CheckFailSafe(handler, path,
                           failSafe.AddNocCommandHasBeenInvoked() || failSafe.UpdateNocCommandHasBeenInvoked())) {
            return;
        }
        uint8_t csr[Crypto::kMAX_CSR_Length + 64];
        // csrLength goes in as the buffer capacity and comes back as the length of the CSR
        // produced.
        size_t csrLength = sizeof(csr);
        if (!server.GetFabricTable().AllocatePendingOperationalKey(csr, csrLength).IsSuccess()) {
            handler.AddStatus(path, Status::Failure);
            return;
        }
        // The flag is recorded only after the key is allocated. AddOrUpdateNoc then requires an
        // Add to follow a CSR without this flag, and an Update to follow one with it.
        failSafe.SetCsrRequestForUpdateNoc(forUpdate);
        uint8_t elements[Crypto::kMAX_CSR_Length + 128];
        TLV::TLVWriter w;
        w.Init(elements, sizeof(elements));
        TLV::TLVType outer;
        w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), ByteSpan(csr, csrLength));
        w.Put(ContextTag(2), nonce);
        w.EndContainer(outer);
        RespondSigned(handler, path, 0x05, w, elements);
    }
    void AddTrustedRoot(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        ByteSpan root;
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(root).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Server& server = Server::GetInstance();
        FailSafeContext& failSafe = server.GetFailSafeContext();
        // A root is refused if one was already added, or if AddNOC has already run, in this
        // fail-safe period.
        if (!CheckFailSafe(handler, path,
                           failSafe.AddTrustedRootCertHasBeenInvoked() || failSafe.AddNocCommandHasBeenInvoked())) {
            return;
        }
        if (!server.GetFabricTable().AddNewPendingTrustedRootCert(root).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // The flag is set only after the root is accepted, so a rejected root can be retried;
        // attribute 4 is marked dirty.
        failSafe.SetAddTrustedRootCertInvoked();
        MarkDirty(4);
        handler.AddStatus(path, Status::Success);
    }
    void AddOrUpdateNoc(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        const bool add = path.mCommandId == 0x06;
        ByteSpan noc;
        ByteSpan icac;
        ByteSpan ipk;
        uint64_t adminSubject = 0;
        uint16_t adminVendor = 0;
        CHIP_ERROR err;
        // Fields are taken by tag in any order and unknown tags are skipped. Get results are
        // ignored, so a field of the wrong type stays empty and is caught by the checks that
        // follow.
        while ((err = fields.Next()) == CHIP_NO_ERROR) {
            switch (TLV::TagNumOfContextTag(fields.GetTag())) {
                case 0:
                    fields.Get(noc);
                    break;
                case 1:
                    if (fields.GetType() != TLV::kTLVType_Null) {
                        fields.Get(icac);
                    }
                    break;
                case 2:
                    fields.Get(ipk);
                    break;
                case 3:
                    fields.Get(adminSubject);
                    break;
                case 4:
                    fields.Get(adminVendor);
                    break;
                default:
                    break;
            }
        }
        // The loop must end exactly at the end of the container. The NOC is always required; the
        // IPK is required only for Add.
        if (err != CHIP_ERROR_END_OF_TLV || noc.empty() || (add && ipk.empty())) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Server& server = Server::GetInstance();
        FailSafeContext& failSafe = server.GetFailSafeContext();
        const FabricIndex accessing = handler.GetAccessingFabricIndex();
        // The fail-safe must be held by the caller's fabric.
        if (!failSafe.IsFailSafeArmed(accessing)) {
            handler.AddStatus(path, Status::FailsafeRequired);
            return;
        }
        // Only one NOC step is allowed per fail-safe period, and it must match the CSR kind.
        // Example: a CSR with forUpdate=true followed by AddNOC gives true==true, so
        // ConstraintError; a CSR with false followed by AddNOC passes.
        if (failSafe.AddNocCommandHasBeenInvoked() || failSafe.UpdateNocCommandHasBeenInvoked() ||
            failSafe.IsCsrRequestForUpdateNoc() == add) {
            handler.AddStatus(path, Status::ConstraintError);
            return;
        }
        FabricTable& fabrics = server.GetFabricTable();
        FabricIndex index = kUndefinedFabricIndex;
        NocStatus status;
        if (add) {
            // Add returns the new fabric's index through index. Update works on the caller's own
            // fabric.
            status = fabrics.AddNewPendingFabric(noc, icac, ipk, adminSubject, adminVendor, index);
        } else {
            index = accessing;
            status = fabrics.UpdatePendingFabric(accessing, noc, icac);
        }
        if (status == NocStatus::kOk) {
            if (add) {
                failSafe.SetAddNocCommandInvoked(index);
                // The commissioner's PASE session now speaks for the new
                // fabric (its CommissioningComplete comes over CASE).
                Messaging::Session* s = handler.GetAccessContext().session;
                // Only a PASE session is rebound; a CASE session keeps its fabric.
                if (s != nullptr && s->type == Messaging::SessionType::kPASE) {
                    s->fabricIndex = index;
                }
            } else {
                failSafe.SetUpdateNocCommandInvoked();
            }
            // On success, the NOC, fabric and fabric-count attributes are marked dirty and
            // advertising is refreshed. The response goes out in every case, carrying the table's
            // status.
            MarkDirty(0);
            MarkDirty(1);
            MarkDirty(3);
            server.RefreshAdvertisement();
        }
        RespondNoc(handler, path, status, index);
    }
    void UpdateFabricLabel(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        CharSpan label;
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(label).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // Labels longer than 32 characters get a status, not a NOC response.
        if (label.size() > 32) {
            handler.AddStatus(path, Status::ConstraintError);
            return;
        }
        const FabricIndex index = handler.GetAccessingFabricIndex();
        // The label is always set on the caller's own fabric, and the response carries that index
        // when the status is kOk.
        const NocStatus status = Server::GetInstance().GetFabricTable().SetFabricLabel(index, label);
        if (status == NocStatus::kOk) {
            MarkDirty(1);
        }
        RespondNoc(handler, path, status, index);
    }
    void RemoveFabric(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
        FabricIndex index = 0;
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(index).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // An unknown index gets kInvalidFabricIndex with no index field, and nothing is scheduled.
        if (Server::GetInstance().GetFabricTable().FindFabricWithIndex(index) == nullptr) {
            RespondNoc(handler, path, NocStatus::kInvalidFabricIndex);
            return;
        }
        // Answer first: removing the caller's own fabric ends the session the
        // answer travels on, so the removal waits for the acknowledgement.
        RespondNoc(handler, path, NocStatus::kOk, index);
        // A single static slot holds the index until the timer fires 500 ms later.
        sPendingRemoval = index;
        DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(kRemovalDelayMs), DoRemoveFabric, this);
    }
    static void DoRemoveFabric(System::Layer*, void* self) {
        auto* c = static_cast<OperationalCredentialsCluster*>(self);
        // The slot is cleared before the removal, so a later RemoveFabric starts from an empty
        // slot.
        const FabricIndex index = sPendingRemoval;
        sPendingRemoval = kUndefinedFabricIndex;
        Server& server = Server::GetInstance();
        // A fail-safe held by the removed fabric is disarmed without Expire's rollback, and the
        // fabric is then deleted.
        if (server.GetFailSafeContext().IsFailSafeArmed(index)) {
            server.GetFailSafeContext().DisarmFailSafe();
        }
        server.GetFabricTable().Delete(index);
        // Attributes 0, 1, 3 and 4 all depend on the set of fabrics, so each is marked dirty.
        c->MarkDirty(0);
        c->MarkDirty(1);
        c->MarkDirty(3);
        c->MarkDirty(4);
    }
    static constexpr uint32_t kRemovalDelayMs = 500;
    static inline FabricIndex sPendingRemoval = kUndefinedFabricIndex;
};

// ---- Administrator Commissioning ----

class AdministratorCommissioningCluster : public ClusterServer {
public:
    static constexpr AttributeId kAttributes[] = {0, 1, 2};
    static constexpr CommandId kAccepted[] = {0x00, 0x02};
    // There are no generated commands: both commands are answered with a status only.
    AdministratorCommissioningCluster() : ClusterServer(0, 0x003C, ClusterInfo{kAttributes, kAccepted, {}, 1, 0}) {}
    Access::Privilege InvokePrivilege(CommandId) const override {
        return Access::Privilege::kAdminister;
    }
    bool NeedsTimedInvoke(CommandId) const override {
        // Every command of this cluster must arrive as a timed invoke.
        return true;
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
        switch (id) {
            case 0:
                w.Put(tag, uint8_t(window.CommissioningWindowStatus()));
                break;
            case 1:
                // With no opener fabric (a basic window, or none at all), attributes 1 and 2 read
                // as null.
                if (window.GetOpenerFabricIndex() == kUndefinedFabricIndex) {
                    w.PutNull(tag);
                } else {
                    w.Put(tag, window.GetOpenerFabricIndex());
                }
                break;
            case 2:
                if (window.GetOpenerFabricIndex() == kUndefinedFabricIndex) {
                    w.PutNull(tag);
                } else {
                    w.Put(tag, window.GetOpenerVendorId());
                }
                break;
            default:
                return Status::UnsupportedAttribute;
        }
        return Status::Success;
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        // These cluster-specific codes are sent with a Failure status and hasClusterStatus set.
        constexpr uint8_t kBusy = 2;
        constexpr uint8_t kPakeParameterError = 3;
        constexpr uint8_t kWindowNotOpen = 4;
        Server& server = Server::GetInstance();
        CommissioningWindowManager& window = server.GetCommissioningWindowManager();
        // Revoke reads no fields. It first forces fail-safe expiry, which rolls back pending data
        // and releases PASE, and then closes the window.
        if (path.mCommandId == 0x02) {
            if (!window.IsCommissioningWindowOpen()) {
                handler.AddStatus(path, Status::Failure, kWindowNotOpen, /*hasClusterStatus=*/true);
                return;
            }
            server.GetFailSafeContext().ForceFailSafeTimerExpiry();
            window.CloseCommissioningWindow();
            MarkDirty(0);
            handler.AddStatus(path, Status::Success);
            return;
        }
        TLV::TLVType st;
        uint16_t timeout = 0;
        ByteSpan verifierBytes;
        uint16_t discriminator = 0;
        uint32_t iterations = 0;
        ByteSpan salt;
        // All five fields are required, in tag order 0 to 4.
        if (!fields.EnterContainer(st).IsSuccess() || !fields.Next(ContextTag(0)).IsSuccess() ||
            !fields.Get(timeout).IsSuccess() || !fields.Next(ContextTag(1)).IsSuccess() ||
            !fields.Get(verifierBytes).IsSuccess() || !fields.Next(ContextTag(2)).IsSuccess() ||
            !fields.Get(discriminator).IsSuccess() || !fields.Next(ContextTag(3)).IsSuccess() ||
            !fields.Get(iterations).IsSuccess() || !fields.Next(ContextTag(4)).IsSuccess() ||
            !fields.Get(salt).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // The busy check runs before parameter validation, so a busy node reports kBusy even when
        // the parameters are bad.
        if (window.IsCommissioningWindowOpen() || server.GetFailSafeContext().IsFailSafeArmed()) {
            handler.AddStatus(path, Status::Failure, kBusy, /*hasClusterStatus=*/true);
            return;
        }
        Crypto::Spake2pVerifier verifier;
        // Accepted ranges: timeout 180–900 s, discriminator up to 0xFFF, iterations 1000–100000,
        // salt 16–32 bytes, and a verifier that deserializes. Example: a timeout of 179 gives
        // kPakeParameterError.
        if (timeout < 180 || timeout > 900 || discriminator > 0xFFF || iterations < 1000 || iterations > 100000 ||
            salt.size() < 16 || salt.size() > 32 || !verifier.Deserialize(verifierBytes).IsSuccess()) {
            handler.AddStatus(path, Status::Failure, kPakeParameterError, /*hasClusterStatus=*/true);
            return;
        }
        // The opener vendor is taken from the caller's fabric entry, or 0 when that fabric isn't
        // in the table.
        const FabricInfo* f = server.GetFabricTable().FindFabricWithIndex(handler.GetAccessingFabricIndex());
        if (!window
                 .OpenEnhancedCommissioningWindow(System::Clock::Seconds32(timeout), discriminator, verifier,
                                                  iterations, salt, handler.GetAccessingFabricIndex(),
                                                  f ? f->vendorId : VendorId(0))
                 .IsSuccess()) {
            handler.AddStatus(path, Status::Failure);
            return;
        }
        // Window status, opener fabric and opener vendor have all changed, so all three attributes
        // are marked dirty.
        MarkDirty(0);
        MarkDirty(1);
        MarkDirty(2);
        handler.AddStatus(path, Status::Success);
    }
};

GeneralCommissioningCluster gGeneralCommissioning;
OperationalCredentialsCluster gOperationalCredentials;
AdministratorCommissioningCluster gAdministratorCommissioning;

}  // namespace

namespace app {
// Only General Commissioning is registered here, and the endpoint argument is not used. The other
// two clusters are registered by RegisterRootClustersAfterCommissioning.
void RegisterCommissioningClusters(EndpointId) {
    RegisterCluster(&gGeneralCommissioning);
}
void RegisterRootClustersAfterCommissioning() {
    RegisterCluster(&gAdministratorCommissioning);
    RegisterCluster(&gOperationalCredentials);
}
}  // namespace app

bool Server::IsPaseAllowed() {
    // PASE needs an open window, no PASE already running on it, and no armed fail-safe.
    return mWindow.IsCommissioningWindowOpen() && !mWindow.IsPaseInProgress() && !mFailSafe.IsFailSafeArmed();
}

// saltLength goes in as the capacity of salt and comes back as the number of bytes written.
CHIP_ERROR Server::GetPaseVerifier(Crypto::Spake2pVerifier& verifier, uint32_t& iterations, uint8_t* salt,
                                   size_t& saltLength) {
    if (mWindow.mUseEnhanced) {
        verifier = mWindow.mVerifier;
        iterations = mWindow.mIterations;
        // Verifier and iterations are already assigned when this check fails, so on
        // BUFFER_TOO_SMALL the outputs are partly written.
        VerifyOrReturnError(saltLength >= mWindow.mSaltLength, CHIP_ERROR_BUFFER_TOO_SMALL);
        std::memcpy(salt, mWindow.mSalt, mWindow.mSaltLength);
        saltLength = mWindow.mSaltLength;
        return CHIP_NO_ERROR;
    }
    DeviceLayer::CommissionableDataProvider* p = DeviceLayer::GetCommissionableDataProvider();
    VerifyOrReturnError(p != nullptr, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(p->GetSpake2pIterationCount(iterations));
    // The span starts at the caller's capacity and the provider shrinks it to the real salt
    // length.
    MutableByteSpan saltSpan(salt, saltLength);
    ReturnErrorOnFailure(p->GetSpake2pSalt(saltSpan));
    saltLength = saltSpan.size();
    uint8_t v[Crypto::kSpake2p_VerifierSerialized_Length];
    MutableByteSpan vSpan(v);
    size_t vLength = 0;
    ReturnErrorOnFailure(p->GetSpake2pVerifier(vSpan, vLength));
    CHIP_ERROR err = verifier.Deserialize(ByteSpan(v, vLength));
    // The temporary serialized verifier is wiped whether or not deserialization succeeded.
    Crypto::ClearSecretData(v, sizeof(v));
    return err;
}

}  // namespace chip
