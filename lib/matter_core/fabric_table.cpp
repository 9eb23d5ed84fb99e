// Fabric table and access control (see fabric_table.h).
#include "lib/matter_core/fabric_table.h"

#include <cstdio>

#include "lib/matter_core/tlv.h"

namespace chip {
namespace {

using TLV::ContextTag;

constexpr char kIndexListKey[] = "g/fidx";
constexpr size_t kFabricBlobMax = 1800;
constexpr uint64_t kCatPrefix = 0xFFFFFFFD00000000ull;

// Builds the storage key for one fabric's blob: "f/" plus the index as two lowercase hex digits
// and a terminator, so index 26 (0x1A) gives "f/1a". Only five of the eight bytes are written.
void FabricKey(FabricIndex index, char key[8]) {
    static const char kHex[] = "0123456789abcdef";
    key[0] = 'f';
    key[1] = '/';
    key[2] = kHex[index >> 4];
    key[3] = kHex[index & 0xF];
    key[4] = '\0';
}

// Maps privileges onto a comparable rank for Check. Any value outside the listed cases gets rank
// 0, so such an entry ranks below every listed privilege.
uint8_t PrivilegeRank(Access::Privilege p) {
    // ProxyView sits beside View: it grants View, nothing above.
    switch (p) {
        case Access::Privilege::kView:
        case Access::Privilege::kProxyView:
            return 1;
        case Access::Privilege::kOperate:
            return 2;
        case Access::Privilege::kManage:
            return 3;
        case Access::Privilege::kAdminister:
            return 4;
    }
    return 0;
}

// An entry subject matches on exact equality with the session's subject, or as a CASE
// authenticated tag held by the session.
bool SubjectMatches(uint64_t entrySubject, const Access::SubjectDescriptor& s) {
    if (entrySubject == s.subject) {
        return true;
    }
    // Only subjects whose upper 32 bits equal those of kCatPrefix are compared as tags; the lower
    // 32 bits hold the tag.
    if ((entrySubject & 0xFFFFFFFF00000000ull) == kCatPrefix) {
        const uint32_t cat = uint32_t(entrySubject);
        // Zero slots in s.cats are skipped. Example: entry tag 0x00AB0002 is matched by a held
        // 0x00AB0003 (same identifier 0x00AB, version 3 >= 2), but not by 0x00AB0001 or
        // 0x00AC0005.
        for (uint32_t held : s.cats) {
            // Same identifier (upper 16 bits), version at least the entry's.
            if (held != 0 && (held >> 16) == (cat >> 16) && (held & 0xFFFF) >= (cat & 0xFFFF)) {
                return true;
            }
        }
    }
    return false;
}

// Writes the ACL as an array of structures: tag 1 privilege, tag 2 auth mode, tag 3 subject array,
// tag 4 target array. DecodeAcl reads these tags in the same order, so both must change together.
CHIP_ERROR EncodeAcl(TLV::TLVWriter& w, TLV::Tag tag, const Access::AccessControlEntry* acl, uint8_t count) {
    TLV::TLVType list;
    ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Array, list));
    for (uint8_t i = 0; i < count; i++) {
        const auto& e = acl[i];
        TLV::TLVType st;
        TLV::TLVType inner;
        ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, st));
        ReturnErrorOnFailure(w.Put(ContextTag(1), uint8_t(e.privilege)));
        ReturnErrorOnFailure(w.Put(ContextTag(2), uint8_t(e.authMode)));
        ReturnErrorOnFailure(w.StartContainer(ContextTag(3), TLV::kTLVType_Array, inner));
        for (uint8_t k = 0; k < e.subjectCount; k++) {
            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), e.subjects[k]));
        }
        ReturnErrorOnFailure(w.EndContainer(inner));
        // `inner` is reused because the subject array was closed on the line above.
        ReturnErrorOnFailure(w.StartContainer(ContextTag(4), TLV::kTLVType_Array, inner));
        for (uint8_t k = 0; k < e.targetCount; k++) {
            const auto& t = e.targets[k];
            TLV::TLVType ts;
            ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, ts));
            // Each target field is written only when its has-flag is set, so a target may be an
            // empty structure.
            if (t.hasCluster) {
                ReturnErrorOnFailure(w.Put(ContextTag(0), t.cluster));
            }
            if (t.hasEndpoint) {
                ReturnErrorOnFailure(w.Put(ContextTag(1), t.endpoint));
            }
            if (t.hasDeviceType) {
                ReturnErrorOnFailure(w.Put(ContextTag(2), t.deviceType));
            }
            ReturnErrorOnFailure(w.EndContainer(ts));
        }
        ReturnErrorOnFailure(w.EndContainer(inner));
        ReturnErrorOnFailure(w.EndContainer(st));
    }
    return w.EndContainer(list);
}

// Resets `count` and fills `acl` from the array written by EncodeAcl. More than kMaxAcl entries
// fails with CHIP_ERROR_NO_MEMORY, and entries already decoded stay in `acl`.
CHIP_ERROR DecodeAcl(TLV::TLVReader& r, Access::AccessControlEntry* acl, uint8_t& count) {
    TLV::TLVType list;
    ReturnErrorOnFailure(r.EnterContainer(list));
    count = 0;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(count < FabricInfo::kMaxAcl, CHIP_ERROR_NO_MEMORY);
        auto& e = acl[count++];
        // The entry is reset first, so counts, has-flags and fields missing from storage start at
        // their defaults.
        e = Access::AccessControlEntry();
        TLV::TLVType st;
        ReturnErrorOnFailure(r.EnterContainer(st));
        uint8_t v = 0;
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        ReturnErrorOnFailure(r.Get(v));
        e.privilege = Access::Privilege(v);
        ReturnErrorOnFailure(r.Next(ContextTag(2)));
        ReturnErrorOnFailure(r.Get(v));
        e.authMode = Access::AuthMode(v);
        TLV::TLVType inner;
        ReturnErrorOnFailure(r.Next(ContextTag(3)));
        ReturnErrorOnFailure(r.EnterContainer(inner));
        // Next() runs before the capacity test, so once kMaxSubjects subjects are read, the
        // remaining subjects are not copied into the entry.
        while ((err = r.Next()) == CHIP_NO_ERROR && e.subjectCount < e.kMaxSubjects) {
            ReturnErrorOnFailure(r.Get(e.subjects[e.subjectCount++]));
        }
        ReturnErrorOnFailure(r.ExitContainer(inner));
        ReturnErrorOnFailure(r.Next(ContextTag(4)));
        ReturnErrorOnFailure(r.EnterContainer(inner));
        while ((err = r.Next()) == CHIP_NO_ERROR && e.targetCount < e.kMaxTargets) {
            auto& t = e.targets[e.targetCount++];
            TLV::TLVType ts;
            ReturnErrorOnFailure(r.EnterContainer(ts));
            // Target fields are read by tag in any order. Tags other than 0 to 2 are ignored, and
            // a has-flag is set only when the value reads successfully.
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                const uint32_t tag = TLV::TagNumOfContextTag(r.GetTag());
                if (tag == 0) {
                    t.hasCluster = r.Get(t.cluster).IsSuccess();
                } else if (tag == 1) {
                    t.hasEndpoint = r.Get(t.endpoint).IsSuccess();
                } else if (tag == 2) {
                    t.hasDeviceType = r.Get(t.deviceType).IsSuccess();
                }
            }
            ReturnErrorOnFailure(r.ExitContainer(ts));
        }
        ReturnErrorOnFailure(r.ExitContainer(inner));
        ReturnErrorOnFailure(r.ExitContainer(st));
    }
    // The list is well formed only if the last Next() hit the end of the container. Any other
    // reader error is returned as it is.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(list);
}

}  // namespace

// Derives the 64-bit compressed fabric id with HKDF-SHA256. The input key is the 64 bytes after
// the root public key's first byte, the salt is the fabric id in big-endian, and the info string
// is used without its terminating NUL.
CHIP_ERROR GenerateCompressedFabricId(const Crypto::P256PublicKey& rootPublicKey, FabricId fabricId, uint64_t& out) {
    uint8_t salt[8];
    Encoding::PutBE64(salt, fabricId);
    uint8_t id[8];
    static const char kInfo[] = "CompressedFabric";
    Crypto::HKDF_sha hkdf;
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(rootPublicKey.ConstBytes() + 1, 64, salt, sizeof(salt),
                                          reinterpret_cast<const uint8_t*>(kInfo), sizeof(kInfo) - 1, id, sizeof(id)));
    // Folds the 8 output bytes big-endian, so id[0] becomes the most significant byte of `out`.
    out = 0;
    for (uint8_t b : id) {
        out = (out << 8) | b;
    }
    return CHIP_NO_ERROR;
}

// Derives the 16-byte operational group key from the epoch key, with the compressed fabric id
// (big-endian) as the salt.
CHIP_ERROR DeriveGroupOperationalKey(const uint8_t epochKey[16], uint64_t compressedFabricId, uint8_t out[16]) {
    uint8_t salt[8];
    Encoding::PutBE64(salt, compressedFabricId);
    static const char kInfo[] = "GroupKey v1.0";
    Crypto::HKDF_sha hkdf;
    return hkdf.HKDF_SHA256(epochKey, 16, salt, sizeof(salt), reinterpret_cast<const uint8_t*>(kInfo),
                            sizeof(kInfo) - 1, out, 16);
}

// Linear search over the slots. Slots not in use never match, but pending (uncommitted) fabrics
// do.
FabricTable::Slot* FabricTable::FindSlot(FabricIndex index) {
    for (auto& s : mFabrics) {
        if (s.inUse && s.info.fabricIndex == index) {
            return &s;
        }
    }
    return nullptr;
}

// Reuses the non-const lookup; the lookup only reads the table.
const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) const {
    return const_cast<FabricTable*>(this)->FindFabricWithIndex(index);
}

FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) {
    Slot* s = FindSlot(index);
    return s ? &s->info : nullptr;
}

// Counts every in-use slot, including a pending fabric that is not yet committed.
uint8_t FabricTable::FabricCount() const {
    uint8_t n = 0;
    for (const auto& s : mFabrics) {
        n = uint8_t(n + (s.inUse ? 1 : 0));
    }
    return n;
}

// Registering a delegate that is already listed does nothing. New delegates go to the head of the
// list, so callbacks run in reverse order of registration.
CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        if (d == delegate) {
            return CHIP_NO_ERROR;
        }
    }
    // The table keeps only this pointer and links through delegate->next, so the delegate must
    // stay valid until it is removed.
    delegate->next = mDelegates;
    mDelegates = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    // Walks the address of each link, so removing the head needs no special case. A delegate that
    // is not listed is ignored.
    for (Delegate** link = &mDelegates; *link != nullptr; link = &(*link)->next) {
        if (*link == delegate) {
            *link = delegate->next;
            return;
        }
    }
}

// Restores the table from storage. When the index list is absent the table simply starts empty.
CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    mStorage = storage;
    uint8_t buf[32];
    uint16_t size = sizeof(buf);
    CHIP_ERROR err = mStorage->SyncGetKeyValue(kIndexListKey, buf, size);
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        return CHIP_NO_ERROR;
    }
    ReturnErrorOnFailure(err);
    TLV::TLVReader r;
    // The index list is a structure: tag 1 holds mNextIndex and tag 2 holds the array of committed
    // fabric indices, as written by StoreIndexList.
    r.Init(buf, size);
    TLV::TLVType outer;
    TLV::TLVType arr;
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(mNextIndex));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.EnterContainer(arr));
    uint8_t slot = 0;
    // At most kMaxFabrics indices are loaded. A fabric that fails to load is logged and left out,
    // its slot is reused for the next index, and Init still succeeds.
    while ((err = r.Next()) == CHIP_NO_ERROR && slot < kMaxFabrics) {
        FabricIndex index = 0;
        ReturnErrorOnFailure(r.Get(index));
        if (Load(index, mFabrics[slot].info).IsSuccess()) {
            mFabrics[slot].inUse = true;
            mFabrics[slot].committed = true;
            slot++;
        } else {
            ChipLogError(FabricTable, "Fabric %u could not be loaded", index);
        }
    }
    ChipLogProgress(FabricTable, "Loaded %u fabric(s)", slot);
    return CHIP_NO_ERROR;
}

// Rewrites the index list. Only fabrics that are both in use and committed are listed, so a
// pending fabric is not reloaded after a restart.
CHIP_ERROR FabricTable::StoreIndexList() {
    uint8_t buf[32];
    TLV::TLVWriter w;
    w.Init(buf, sizeof(buf));
    TLV::TLVType outer;
    TLV::TLVType arr;
    ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), mNextIndex));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(2), TLV::kTLVType_Array, arr));
    for (const auto& s : mFabrics) {
        if (s.inUse && s.committed) {
            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), s.info.fabricIndex));
        }
    }
    ReturnErrorOnFailure(w.EndContainer(arr));
    ReturnErrorOnFailure(w.EndContainer(outer));
    return mStorage->SyncSetKeyValue(kIndexListKey, buf, uint16_t(w.GetLengthWritten()));
}

// Serializes one fabric into a heap buffer and saves it under FabricKey(index). Tag order: 1 RCAC,
// 2 ICAC, 3 NOC, 4 serialized keypair, 5 IPK epoch key, 6 vendor id, 7 label, 8 ACL. Load depends
// on this order.
CHIP_ERROR FabricTable::Store(const FabricInfo& f) {
    auto* buf = static_cast<uint8_t*>(Platform::MemoryAlloc(kFabricBlobMax));
    VerifyOrReturnError(buf != nullptr, CHIP_ERROR_NO_MEMORY);
    TLV::TLVWriter w;
    w.Init(buf, kFabricBlobMax);
    TLV::TLVType outer;
    Crypto::P256SerializedKeypair key;
    CHIP_ERROR err = f.operationalKey.Serialize(key);
    if (err.IsSuccess()) {
        // The result of each write is not checked here; the outcome is taken from w.Error() after
        // the structure is closed.
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), f.Rcac());
        w.Put(ContextTag(2), f.Icac());
        w.Put(ContextTag(3), f.Noc());
        w.Put(ContextTag(4), key.Span());
        w.Put(ContextTag(5), ByteSpan(f.ipkEpochKey, 16));
        w.Put(ContextTag(6), f.vendorId);
        w.PutString(ContextTag(7), f.label);
        EncodeAcl(w, ContextTag(8), f.acl, f.aclCount);
        w.EndContainer(outer);
        err = w.Error();
    }
    if (err.IsSuccess()) {
        char k[8];
        FabricKey(f.fabricIndex, k);
        err = mStorage->SyncSetKeyValue(k, buf, uint16_t(w.GetLengthWritten()));
    }
    // The buffer holds the serialized private key, so it is wiped before it is freed, whether or
    // not the store succeeded.
    Crypto::ClearSecretData(buf, kFabricBlobMax);
    Platform::MemoryFree(buf);
    return err;
}

// Reads and parses a fabric blob. The parsing sits in a lambda so that every early return still
// reaches the wipe and free below.
CHIP_ERROR FabricTable::Load(FabricIndex index, FabricInfo& f) {
    auto* buf = static_cast<uint8_t*>(Platform::MemoryAlloc(kFabricBlobMax));
    VerifyOrReturnError(buf != nullptr, CHIP_ERROR_NO_MEMORY);
    char k[8];
    FabricKey(index, k);
    uint16_t size = kFabricBlobMax;
    CHIP_ERROR err = mStorage->SyncGetKeyValue(k, buf, size);
    auto parse = [&]() -> CHIP_ERROR {
        // A storage read failure is returned from inside the lambda so the buffer is still cleaned
        // up.
        ReturnErrorOnFailure(err);
        TLV::TLVReader r;
        r.Init(buf, size);
        TLV::TLVType outer;
        ByteSpan s;
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(r.EnterContainer(outer));
        MutableByteSpan rcac(f.rcac);
        MutableByteSpan icac(f.icac);
        MutableByteSpan noc(f.noc);
        // Each Next(ContextTag(n)) expects exactly that tag next, so a blob with fields out of
        // order or missing fails to load.
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        ReturnErrorOnFailure(r.Get(s));
        ReturnErrorOnFailure(rcac.CopyFrom(s));
        ReturnErrorOnFailure(r.Next(ContextTag(2)));
        ReturnErrorOnFailure(r.Get(s));
        ReturnErrorOnFailure(icac.CopyFrom(s));
        ReturnErrorOnFailure(r.Next(ContextTag(3)));
        ReturnErrorOnFailure(r.Get(s));
        ReturnErrorOnFailure(noc.CopyFrom(s));
        f.rcacLength = uint16_t(rcac.size());
        f.icacLength = uint16_t(icac.size());
        f.nocLength = uint16_t(noc.size());
        ReturnErrorOnFailure(r.Next(ContextTag(4)));
        ReturnErrorOnFailure(r.Get(s));
        Crypto::P256SerializedKeypair key;
        // The stored keypair must be exactly the serialized size; shorter or longer data is
        // rejected before copying.
        VerifyOrReturnError(s.size() == key.Capacity(), CHIP_ERROR_INVALID_ARGUMENT);
        std::memcpy(key.Bytes(), s.data(), s.size());
        ReturnErrorOnFailure(key.SetLength(s.size()));
        ReturnErrorOnFailure(f.operationalKey.Deserialize(key));
        ReturnErrorOnFailure(r.Next(ContextTag(5)));
        ReturnErrorOnFailure(r.GetBytes(f.ipkEpochKey, 16));
        ReturnErrorOnFailure(r.Next(ContextTag(6)));
        ReturnErrorOnFailure(r.Get(f.vendorId));
        ReturnErrorOnFailure(r.Next(ContextTag(7)));
        ReturnErrorOnFailure(r.GetString(f.label, sizeof(f.label)));
        ReturnErrorOnFailure(r.Next(ContextTag(8)));
        ReturnErrorOnFailure(DecodeAcl(r, f.acl, f.aclCount));
        Credentials::OperationalIdentity id;
        // Node id, fabric id and root public key are not stored. They are recovered by verifying
        // the stored certificate chain, and the compressed id and operational IPK are then derived
        // again.
        ReturnErrorOnFailure(Credentials::VerifyCertificateChain(f.Noc(), f.Icac(), f.Rcac(), id));
        f.fabricIndex = index;
        f.nodeId = id.nodeId;
        f.fabricId = id.fabricId;
        f.rootPublicKey = id.rootPublicKey;
        ReturnErrorOnFailure(GenerateCompressedFabricId(f.rootPublicKey, f.fabricId, f.compressedFabricId));
        return DeriveGroupOperationalKey(f.ipkEpochKey, f.compressedFabricId, f.operationalIpk);
    };
    err = parse();
    Crypto::ClearSecretData(buf, kFabricBlobMax);
    Platform::MemoryFree(buf);
    return err;
}

// Generates a fresh operational keypair that replaces any earlier pending one, and writes its CSR.
// AddNewPendingFabric and UpdatePendingFabric require this step first.
CHIP_ERROR FabricTable::AllocatePendingOperationalKey(uint8_t* csr, size_t& csrLength) {
    ReturnErrorOnFailure(mPendingKey.Initialize(Crypto::ECPKeyTarget::ECDSA));
    mPendingKeyValid = true;
    return mPendingKey.NewCertificateSigningRequest(csr, csrLength);
}

CHIP_ERROR FabricTable::AddNewPendingTrustedRootCert(ByteSpan rcac) {
    // Only one pending root at a time, and none while a fabric is pending. It is cleared by commit
    // or revert.
    VerifyOrReturnError(mPendingRootLength == 0 && !HasPendingFabric(), CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(rcac.size() <= sizeof(mPendingRoot), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(Credentials::ValidateChipRCAC(rcac));
    std::memcpy(mPendingRoot, rcac.data(), rcac.size());
    mPendingRootLength = uint16_t(rcac.size());
    return CHIP_NO_ERROR;
}

// Adds a fabric that is in use but not committed. The order of the checks decides which status is
// reported: missing CSR, then bad input or state, then chain verification, then key mismatch,
// admin subject, conflict and full table.
FabricTable::NocStatus FabricTable::AddNewPendingFabric(ByteSpan noc, ByteSpan icac, ByteSpan ipk,
                                                        uint64_t caseAdminSubject, VendorId adminVendor,
                                                        FabricIndex& outIndex) {
    if (!mPendingKeyValid) {
        return NocStatus::kMissingCsr;
    }
    if (mPendingRootLength == 0 || HasPendingFabric() || noc.size() > Credentials::kMaxCHIPCertLength ||
        icac.size() > Credentials::kMaxCHIPCertLength || ipk.size() != 16) {
        return NocStatus::kInvalidNOC;
    }
    Credentials::OperationalIdentity id;
    if (!Credentials::VerifyCertificateChain(noc, icac, ByteSpan(mPendingRoot, mPendingRootLength), id).IsSuccess()) {
        return NocStatus::kInvalidNOC;
    }
    // The NOC must certify the key whose CSR was produced by AllocatePendingOperationalKey.
    if (!id.nocPublicKey.Matches(mPendingKey.Pubkey())) {
        return NocStatus::kInvalidPublicKey;
    }
    // The admin subject: an operational node id or a CASE authenticated tag.
    const bool catSubject = (caseAdminSubject & 0xFFFFFFFF00000000ull) == kCatPrefix;
    // A subject that is not a tag must be a node id from 1 to 0xFFFFFFEFFFFFFFFF; zero and larger
    // values are rejected.
    if (!catSubject && (caseAdminSubject == 0 || caseAdminSubject > 0xFFFFFFEFFFFFFFFFull)) {
        return NocStatus::kInvalidAdminSubject;
    }
    Slot* slot = nullptr;
    // A fabric with the same root key and fabric id is a conflict even while it is only pending.
    // Otherwise the first free slot is taken.
    for (auto& s : mFabrics) {
        if (s.inUse && s.info.rootPublicKey.Matches(id.rootPublicKey) && s.info.fabricId == id.fabricId) {
            return NocStatus::kFabricConflict;
        }
        if (!s.inUse && slot == nullptr) {
            slot = &s;
        }
    }
    if (slot == nullptr) {
        return NocStatus::kTableFull;
    }
    FabricInfo& f = slot->info;
    // Destroying and re-constructing the slot's FabricInfo drops anything left by a previous
    // occupant.
    f.~FabricInfo();
    new (&f) FabricInfo();
    // Next free index, 1..254.
    FabricIndex index = mNextIndex;
    // Skips 0, 0xFF and indices in use, wrapping through uint8_t. Example: mNextIndex 3 with 3 in
    // use picks 4 and sets mNextIndex to 5; picking 254 resets mNextIndex to 1.
    while (FindSlot(index) != nullptr || index == 0 || index == 0xFF) {
        index = uint8_t(index + 1);
    }
    mNextIndex = uint8_t(index + 1 == 0xFF ? 1 : index + 1);
    f.fabricIndex = index;
    f.nodeId = id.nodeId;
    f.fabricId = id.fabricId;
    f.rootPublicKey = id.rootPublicKey;
    f.vendorId = adminVendor;
    std::memcpy(f.rcac, mPendingRoot, mPendingRootLength);
    f.rcacLength = mPendingRootLength;
    std::memcpy(f.icac, icac.data(), icac.size());
    f.icacLength = uint16_t(icac.size());
    std::memcpy(f.noc, noc.data(), noc.size());
    f.nocLength = uint16_t(noc.size());
    Crypto::P256SerializedKeypair key;
    // The pending key is moved into the fabric by serializing and deserializing it. On this and
    // the next failure the slot stays free, because inUse is set only at the end.
    if (!mPendingKey.Serialize(key).IsSuccess() || !f.operationalKey.Deserialize(key).IsSuccess()) {
        return NocStatus::kInvalidPublicKey;
    }
    std::memcpy(f.ipkEpochKey, ipk.data(), 16);
    if (!GenerateCompressedFabricId(f.rootPublicKey, f.fabricId, f.compressedFabricId).IsSuccess() ||
        !DeriveGroupOperationalKey(f.ipkEpochKey, f.compressedFabricId, f.operationalIpk).IsSuccess()) {
        return NocStatus::kInvalidNOC;
    }
    // The commissioner's administrator entry.
    f.aclCount = 1;
    // The only starting ACL entry gives the admin subject Administer over CASE. Its empty target
    // list covers the whole node.
    f.acl[0] = Access::AccessControlEntry();
    f.acl[0].privilege = Access::Privilege::kAdminister;
    f.acl[0].authMode = Access::AuthMode::kCase;
    f.acl[0].subjects[0] = caseAdminSubject;
    f.acl[0].subjectCount = 1;
    slot->inUse = true;
    slot->committed = false;
    mPendingFabric = index;
    mPendingIsUpdate = false;
    // The pending key now lives in the fabric. The pending root is kept until commit or revert.
    mPendingKey.Clear();
    mPendingKeyValid = false;
    outIndex = index;
    ChipLogProgress(FabricTable, "Fabric %u added (pending): node 0x%08lx%08lx", index,
                    static_cast<unsigned long>(f.nodeId >> 32), static_cast<unsigned long>(f.nodeId & 0xFFFFFFFF));
    return NocStatus::kOk;
}

// Replaces the NOC/ICAC of an existing fabric, keeping its root and fabric id. The node id may
// change. Fails if any fabric is already pending.
FabricTable::NocStatus FabricTable::UpdatePendingFabric(FabricIndex index, ByteSpan noc, ByteSpan icac) {
    Slot* slot = FindSlot(index);
    if (slot == nullptr || HasPendingFabric()) {
        return NocStatus::kInvalidFabricIndex;
    }
    if (!mPendingKeyValid) {
        return NocStatus::kMissingCsr;
    }
    FabricInfo& f = slot->info;
    Credentials::OperationalIdentity id;
    if (noc.size() > Credentials::kMaxCHIPCertLength || icac.size() > Credentials::kMaxCHIPCertLength ||
        !Credentials::VerifyCertificateChain(noc, icac, f.Rcac(), id).IsSuccess() || id.fabricId != f.fabricId) {
        return NocStatus::kInvalidNOC;
    }
    if (!id.nocPublicKey.Matches(mPendingKey.Pubkey())) {
        return NocStatus::kInvalidPublicKey;
    }
    // A full byte copy of the fabric is kept so that a revert can restore it. An allocation
    // failure is reported as kTableFull.
    mUpdateBackup = Platform::New<FabricInfo>();
    if (mUpdateBackup == nullptr) {
        return NocStatus::kTableFull;
    }
    std::memcpy(static_cast<void*>(mUpdateBackup), static_cast<const void*>(&f), sizeof(FabricInfo));
    std::memcpy(f.icac, icac.data(), icac.size());
    f.icacLength = uint16_t(icac.size());
    std::memcpy(f.noc, noc.data(), noc.size());
    f.nocLength = uint16_t(noc.size());
    f.nodeId = id.nodeId;
    Crypto::P256SerializedKeypair key;
    mPendingKey.Serialize(key);
    f.operationalKey.Deserialize(key);
    mPendingKey.Clear();
    mPendingKeyValid = false;
    mPendingFabric = index;
    mPendingIsUpdate = true;
    return NocStatus::kOk;
}

// Persists the pending fabric, then the index list. If Store fails, the pending state remains so
// RevertPendingFabricData can still undo it.
CHIP_ERROR FabricTable::CommitPendingFabricData() {
    VerifyOrReturnError(HasPendingFabric(), CHIP_ERROR_INCORRECT_STATE);
    Slot* slot = FindSlot(mPendingFabric);
    VerifyOrReturnError(slot != nullptr, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(Store(slot->info));
    slot->committed = true;
    // The index list is written after `committed` is set, so it now includes this fabric.
    ReturnErrorOnFailure(StoreIndexList());
    const FabricIndex index = mPendingFabric;
    const bool update = mPendingIsUpdate;
    // Pending state is cleared before the delegates run, so they see no pending fabric. An update
    // gets OnFabricUpdated; a new fabric gets OnFabricCommitted.
    mPendingFabric = kUndefinedFabricIndex;
    mPendingRootLength = 0;
    if (mUpdateBackup != nullptr) {
        Platform::Delete(mUpdateBackup);
        mUpdateBackup = nullptr;
    }
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        if (update) {
            d->OnFabricUpdated(*this, index);
        } else {
            d->OnFabricCommitted(*this, index);
        }
    }
    return CHIP_NO_ERROR;
}

// Can be called when nothing is pending; it still resets all pending state, including the pending
// root and key.
void FabricTable::RevertPendingFabricData() {
    if (HasPendingFabric()) {
        Slot* slot = FindSlot(mPendingFabric);
        if (slot != nullptr) {
            // An update gets the backed-up bytes restored, while a new pending fabric has its key
            // cleared and its slot freed.
            if (mPendingIsUpdate && mUpdateBackup != nullptr) {
                std::memcpy(static_cast<void*>(&slot->info), static_cast<const void*>(mUpdateBackup),
                            sizeof(FabricInfo));
            } else if (!mPendingIsUpdate) {
                slot->info.operationalKey.Clear();
                slot->inUse = false;
            }
        }
    }
    // The backup holds key material, so it is wiped before it is freed.
    if (mUpdateBackup != nullptr) {
        Crypto::ClearSecretData(mUpdateBackup, sizeof(FabricInfo));
        Platform::MemoryFree(mUpdateBackup);
        mUpdateBackup = nullptr;
    }
    mPendingFabric = kUndefinedFabricIndex;
    mPendingIsUpdate = false;
    mPendingRootLength = 0;
    mPendingKey.Clear();
    mPendingKeyValid = false;
}

// Labels longer than 32 characters and labels used by another fabric are both reported as
// kLabelConflict. The comparison is exact in length and bytes, and an empty label never conflicts.
FabricTable::NocStatus FabricTable::SetFabricLabel(FabricIndex index, CharSpan label) {
    Slot* slot = FindSlot(index);
    if (slot == nullptr) {
        return NocStatus::kInvalidFabricIndex;
    }
    if (label.size() > 32) {
        return NocStatus::kLabelConflict;
    }
    for (const auto& s : mFabrics) {
        if (s.inUse && &s != slot && label.size() > 0 && std::strlen(s.info.label) == label.size() &&
            std::memcmp(s.info.label, label.data(), label.size()) == 0) {
            return NocStatus::kLabelConflict;
        }
    }
    std::memcpy(slot->info.label, label.data(), label.size());
    slot->info.label[label.size()] = '\0';
    // Only a committed fabric is rewritten to storage. A pending fabric's label is saved at
    // commit.
    if (slot->committed) {
        Store(slot->info);
    }
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        d->OnFabricUpdated(*this, index);
    }
    return NocStatus::kOk;
}

// FabricWillBeRemoved runs before any state changes, and OnFabricRemoved runs after the slot and
// storage are cleared.
CHIP_ERROR FabricTable::Delete(FabricIndex index) {
    Slot* slot = FindSlot(index);
    VerifyOrReturnError(slot != nullptr, CHIP_ERROR_NOT_FOUND);
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        d->FabricWillBeRemoved(*this, index);
    }
    // Deleting the pending fabric first undoes the pending change: an update is rolled back, and a
    // new fabric's slot is freed.
    if (index == mPendingFabric) {
        RevertPendingFabricData();
    }
    const bool wasCommitted = slot->committed;
    slot->info.operationalKey.Clear();
    Crypto::ClearSecretData(slot->info.ipkEpochKey, sizeof(slot->info.ipkEpochKey));
    slot->inUse = false;
    slot->committed = false;
    // Storage and the index list are touched only for a fabric that was committed.
    if (wasCommitted) {
        char k[8];
        FabricKey(index, k);
        mStorage->SyncDeleteKeyValue(k);
        StoreIndexList();
    }
    ChipLogProgress(FabricTable, "Fabric %u removed", index);
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        d->OnFabricRemoved(*this, index);
    }
    return CHIP_NO_ERROR;
}

// The revert runs first, so a pending new fabric is discarded without going through Delete's
// callbacks.
void FabricTable::DeleteAllFabrics() {
    RevertPendingFabricData();
    for (auto& s : mFabrics) {
        if (s.inUse) {
            Delete(s.info.fabricIndex);
        }
    }
}

// Replaces a fabric's whole ACL. Too many entries fails with CHIP_ERROR_NO_MEMORY and leaves the
// list unchanged. The ACL is persisted at once only for a committed fabric.
CHIP_ERROR FabricTable::SetAcl(FabricIndex index, const Access::AccessControlEntry* entries, uint8_t count) {
    Slot* slot = FindSlot(index);
    VerifyOrReturnError(slot != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    VerifyOrReturnError(count <= FabricInfo::kMaxAcl, CHIP_ERROR_NO_MEMORY);
    for (uint8_t i = 0; i < count; i++) {
        slot->info.acl[i] = entries[i];
    }
    slot->info.aclCount = count;
    return slot->committed ? Store(slot->info) : CHIP_NO_ERROR;
}

// Grants access if an entry with CASE auth mode covers the privilege, subject and target. The
// first entry that matches decides.
bool FabricTable::Check(const Access::SubjectDescriptor& subject, EndpointId endpoint, ClusterId cluster,
                        Access::Privilege required) const {
    // A commissioner on a PASE session administers the node it commissions.
    if (subject.authMode == Access::AuthMode::kPase) {
        return true;
    }
    // Any auth mode other than PASE or CASE is denied.
    if (subject.authMode != Access::AuthMode::kCase) {
        return false;
    }
    // The fabric is found with FindSlot's rules, so a pending fabric's ACL applies too.
    const FabricInfo* f = FindFabricWithIndex(subject.fabricIndex);
    if (f == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < f->aclCount; i++) {
        const auto& e = f->acl[i];
        if (e.authMode != Access::AuthMode::kCase || PrivilegeRank(e.privilege) < PrivilegeRank(required)) {
            continue;
        }
        // ProxyView and View share rank 1, so this stops a plain View entry from granting
        // ProxyView. Operate and higher still grant it.
        if (required == Access::Privilege::kProxyView && e.privilege == Access::Privilege::kView) {
            continue;
        }
        // An empty subject list matches every CASE subject on the fabric.
        bool subjectOk = e.subjectCount == 0;
        for (uint8_t k = 0; k < e.subjectCount && !subjectOk; k++) {
            subjectOk = SubjectMatches(e.subjects[k], subject);
        }
        if (!subjectOk) {
            continue;
        }
        // An empty target list matches every endpoint and cluster. A target that names a device
        // type never matches here.
        bool targetOk = e.targetCount == 0;
        for (uint8_t k = 0; k < e.targetCount && !targetOk; k++) {
            const auto& t = e.targets[k];
            targetOk = (!t.hasCluster || t.cluster == cluster) && (!t.hasEndpoint || t.endpoint == endpoint) &&
                       !t.hasDeviceType;
        }
        if (targetOk) {
            return true;
        }
    }
    return false;
}

}  // namespace chip
