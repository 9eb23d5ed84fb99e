// The fabric table: the operational identities this node holds (one per
// fabric: root, optional intermediate and node certificates, the node's
// operational key, the identity protection key, vendor and label) and each
// fabric's access control entries.
//
// Commissioning builds a fabric in steps under the fail-safe: a new
// operational key (CSRRequest), a trusted root (AddTrustedRootCertificate),
// then the node certificate (AddNOC), which makes the fabric usable for CASE
// at once but keeps it pending; CommitPendingFabricData() makes it
// permanent (CommissioningComplete), RevertPendingFabricData() drops
// everything pending (the fail-safe expired). Only committed fabrics are
// stored.
//
// Storage: one value per fabric, "f/<index>", holding its certificates, key,
// identity protection key, label and access control list as TLV, and the
// list of indexes under "g/fidx". The operational key is stored with the
// rest, so the storage must be the device's protected storage.
#pragma once

#include "lib/matter_core/certificates.h"
#include "lib/matter_core/platform.h"

namespace chip {

namespace Access {

enum class Privilege : uint8_t { kView = 1, kProxyView = 2, kOperate = 3, kManage = 4, kAdminister = 5 };
enum class AuthMode : uint8_t { kNone = 0, kPase = 1, kCase = 2, kGroup = 3 };

struct AccessControlEntry {
    static constexpr size_t kMaxSubjects = 4;
    static constexpr size_t kMaxTargets = 3;
    struct Target {
        bool hasCluster = false;
        ClusterId cluster = 0;
        bool hasEndpoint = false;
        EndpointId endpoint = 0;
        bool hasDeviceType = false;
        uint32_t deviceType = 0;
    };
    Privilege privilege = Privilege::kView;
    AuthMode authMode = AuthMode::kCase;
    uint64_t subjects[kMaxSubjects] = {};
    uint8_t subjectCount = 0;
    Target targets[kMaxTargets];
    uint8_t targetCount = 0;
};

// Who is asking: from the session a request arrived on.
struct SubjectDescriptor {
    AuthMode authMode = AuthMode::kNone;
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    NodeId subject = kUndefinedNodeId;
    uint32_t cats[3] = {};
};

}  // namespace Access

struct FabricInfo {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    NodeId nodeId = kUndefinedNodeId;
    FabricId fabricId = 0;
    uint64_t compressedFabricId = 0;
    VendorId vendorId = 0;
    char label[33] = {};
    Crypto::P256PublicKey rootPublicKey;
    uint8_t rcac[Credentials::kMaxCHIPCertLength];
    uint16_t rcacLength = 0;
    uint8_t icac[Credentials::kMaxCHIPCertLength];
    uint16_t icacLength = 0;
    uint8_t noc[Credentials::kMaxCHIPCertLength];
    uint16_t nocLength = 0;
    Crypto::P256Keypair operationalKey;
    uint8_t ipkEpochKey[16] = {};
    uint8_t operationalIpk[16] = {};  // derived from the epoch key and the compressed fabric id
    static constexpr size_t kMaxAcl = 4;
    Access::AccessControlEntry acl[kMaxAcl];
    uint8_t aclCount = 0;

    ByteSpan Rcac() const {
        return ByteSpan(rcac, rcacLength);
    }
    ByteSpan Icac() const {
        return ByteSpan(icac, icacLength);
    }
    ByteSpan Noc() const {
        return ByteSpan(noc, nocLength);
    }
};

class FabricTable {
public:
    static constexpr uint8_t kMaxFabrics = 5;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void FabricWillBeRemoved(const FabricTable&, FabricIndex) {}
        virtual void OnFabricRemoved(const FabricTable&, FabricIndex) {}
        virtual void OnFabricCommitted(const FabricTable&, FabricIndex) {}
        virtual void OnFabricUpdated(const FabricTable&, FabricIndex) {}

    private:
        friend class FabricTable;
        Delegate* next = nullptr;
    };

    // Loads the stored fabrics.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    // Fabrics in use, pending included.
    uint8_t FabricCount() const;
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    FabricInfo* FindFabricWithIndex(FabricIndex index);
    template <typename F>
    void ForEachFabric(F&& f) const {
        for (const auto& slot : mFabrics) {
            if (slot.inUse) {
                f(slot.info);
            }
        }
    }

    // ---- commissioning steps (under the fail-safe) ----
    // A new operational key pair; its CSR goes to `csr`.
    CHIP_ERROR AllocatePendingOperationalKey(uint8_t* csr, size_t& csrLength);
    CHIP_ERROR AddNewPendingTrustedRootCert(ByteSpan rcac);
    bool HasPendingTrustedRoot() const {
        return mPendingRootLength > 0;
    }
    bool HasPendingOperationalKey() const {
        return mPendingKeyValid;
    }
    // Results of AddNOC, in the Operational Credentials cluster's terms.
    enum class NocStatus : uint8_t {
        kOk = 0,
        kInvalidPublicKey = 1,
        kInvalidNodeOpId = 2,
        kInvalidNOC = 3,
        kMissingCsr = 4,
        kTableFull = 5,
        kInvalidAdminSubject = 6,
        kFabricConflict = 9,
        kLabelConflict = 10,
        kInvalidFabricIndex = 11,
    };
    NocStatus AddNewPendingFabric(ByteSpan noc, ByteSpan icac, ByteSpan ipk, uint64_t caseAdminSubject,
                                  VendorId adminVendor, FabricIndex& outIndex);
    // Replaces the node certificates of an existing fabric (UpdateNOC).
    NocStatus UpdatePendingFabric(FabricIndex index, ByteSpan noc, ByteSpan icac);
    bool HasPendingFabric() const {
        return mPendingFabric != kUndefinedFabricIndex;
    }
    FabricIndex PendingFabricIndex() const {
        return mPendingFabric;
    }
    CHIP_ERROR CommitPendingFabricData();
    void RevertPendingFabricData();

    NocStatus SetFabricLabel(FabricIndex index, CharSpan label);
    CHIP_ERROR Delete(FabricIndex index);
    // Deletes every fabric (factory reset).
    void DeleteAllFabrics();

    // Replaces a fabric's access control list (and stores it when the fabric
    // is committed).
    CHIP_ERROR SetAcl(FabricIndex index, const Access::AccessControlEntry* entries, uint8_t count);

    // Whether `subject` may act with `required` privilege on
    // (endpoint, cluster).
    bool Check(const Access::SubjectDescriptor& subject, EndpointId endpoint, ClusterId cluster,
               Access::Privilege required) const;

private:
    struct Slot {
        bool inUse = false;
        bool committed = false;
        FabricInfo info;
    };
    CHIP_ERROR Store(const FabricInfo& f);
    CHIP_ERROR Load(FabricIndex index, FabricInfo& f);
    CHIP_ERROR StoreIndexList();
    Slot* FindSlot(FabricIndex index);

    PersistentStorageDelegate* mStorage = nullptr;
    Slot mFabrics[kMaxFabrics];
    Delegate* mDelegates = nullptr;
    FabricIndex mNextIndex = 1;
    FabricIndex mPendingFabric = kUndefinedFabricIndex;
    bool mPendingIsUpdate = false;
    // The fabric as it was before UpdateNOC, for a revert.
    FabricInfo* mUpdateBackup = nullptr;
    Crypto::P256Keypair mPendingKey;
    bool mPendingKeyValid = false;
    uint8_t mPendingRoot[Credentials::kMaxCHIPCertLength];
    uint16_t mPendingRootLength = 0;
};

// Compressed fabric id of (root public key, fabric id).
CHIP_ERROR GenerateCompressedFabricId(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId, uint64_t& out);
// Operational identity protection key from an epoch key.
CHIP_ERROR DeriveGroupOperationalKey(const uint8_t epochKey[16], uint64_t compressedFabricId, uint8_t out[16]);

}  // namespace chip
