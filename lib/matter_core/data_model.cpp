// The On/Off Light's data model (see data_model.h): the clusters that do
// not belong to commissioning (those are in commissioning.cpp).
#include "lib/matter_core/data_model.h"

#include "lib/matter_core/server.h"

namespace chip {

using app::AccessContext;
using app::ClusterInfo;
using app::ClusterServer;
using app::CommandHandler;
using app::ConcreteAttributePath;
using app::ConcreteCommandPath;
using Protocols::InteractionModel::Status;
using TLV::AnonymousTag;
using TLV::ContextTag;

namespace {

constexpr EndpointId kRootEndpoint = 0;
constexpr EndpointId kLightEndpoint = 1;
constexpr uint8_t kZclBoolean = 0x10;
constexpr uint8_t kZclEnum8 = 0x30;
PersistentStorageDelegate* gStorage = nullptr;

// ---- persisted attribute values ----

void AttributeKey(char key[32], EndpointId ep, ClusterId cluster, AttributeId attr) {
    // Builds the storage key "g/a/<endpoint>/<cluster>/<attribute>" with each id in lowercase hex
    // and no leading zeros. For example, endpoint 1, cluster 6 and attribute 0x4003 give
    // "g/a/1/6/4003". Each id has at most 8 hex digits, so the longest key is 4 + 8 + 1 + 8 + 1 +
    // 8 characters plus the terminator, which is 31 bytes and fits the 32-byte buffer.
    static const char kHex[] = "0123456789abcdef";
    size_t n = 0;
    // Appends v to key at the shared position n. The digits are gathered least significant first
    // into tmp and then copied out in reverse, so 0x4003 gathers "3004" and writes "4003".
    auto hex = [&](uint32_t v) {
        char tmp[8];
        size_t k = 0;
        // A do-while loop, so that a zero id still writes one digit "0" and never leaves an empty
        // field between the slashes.
        do {
            tmp[k++] = kHex[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (k > 0) {
            key[n++] = tmp[--k];
        }
    };
    // This prefix sets apart the keys of persisted attribute values, and EraseDataModel rebuilds
    // exactly these keys to delete them.
    key[n++] = 'g';
    key[n++] = '/';
    key[n++] = 'a';
    key[n++] = '/';
    hex(ep);
    key[n++] = '/';
    hex(cluster);
    key[n++] = '/';
    hex(attr);
    key[n] = '\0';
}

// len goes in as the capacity of buf and comes back as the stored size, which callers check
// against the size they expect. Returns false when no storage is set or the key is missing or
// cannot be read; on false, callers keep their defaults.
bool LoadAttribute(EndpointId ep, ClusterId cluster, AttributeId attr, void* buf, uint16_t& len) {
    char key[32];
    AttributeKey(key, ep, cluster, attr);
    return gStorage != nullptr && gStorage->SyncGetKeyValue(key, buf, len).IsSuccess();
}

// A write that fails is only logged. The caller's in-memory value has already changed, so the
// attribute keeps working until a reboot and only loses its persisted value.
void StoreAttribute(EndpointId ep, ClusterId cluster, AttributeId attr, const void* buf, uint16_t len) {
    char key[32];
    AttributeKey(key, ep, cluster, attr);
    if (gStorage == nullptr || !gStorage->SyncSetKeyValue(key, buf, len).IsSuccess()) {
        ChipLogError(DataModel, "Could not store attribute %s", key);
    }
}

// Reads a string from the device instance provider into TLV (the provider
// does not terminate what it copies).
Status PutProviderString(TLV::TLVWriter& w, TLV::Tag tag,
                         CHIP_ERROR (DeviceLayer::DeviceInstanceInfoProvider::*get)(char*, size_t), size_t maxLen) {
    // The buffer is zero-filled, so any bytes the getter does not overwrite count as terminators.
    // The getter is given cap - 1 bytes, which keeps at least one zero byte at the end.
    DeviceLayer::DeviceInstanceInfoProvider* p = DeviceLayer::GetDeviceInstanceInfoProvider();
    char buf[257] = {};
    // cap is the longest string allowed plus one, clamped to the buffer size. With maxLen 32, cap
    // is 33 and the getter may fill 32 bytes. With maxLen 256, cap is 257, the whole buffer.
    const size_t cap = std::min(maxLen + 1, sizeof(buf));
    if (p == nullptr || !(p->*get)(buf, cap - 1).IsSuccess()) {
        // Absent strings read as empty, as an unprovisioned field would.
        buf[0] = '\0';
    }
    // The length scan is bounded by cap - 1, not by a terminator. A value that fills all 32 bytes
    // of a 32-limit field with no terminator is still measured as exactly 32.
    size_t len = 0;
    while (len < cap - 1 && buf[len] != '\0') {
        len++;
    }
    // Only the writer's result picks the status. A missing or failed provider has already been
    // turned into an empty string above.
    return w.PutString(tag, buf, len).IsSuccess() ? Status::Success : Status::Failure;
}

// ---- Descriptor ----

class DescriptorCluster : public ClusterServer {
public:
    // The attribute ids served here. Id 2 is listed but has no case in ReadAttribute, so it reads
    // as an empty array.
    static constexpr AttributeId kAttributes[] = {0, 1, 2, 3};
    // One instance is built per endpoint. Every read works off GetEndpoint(), so the same class
    // describes both the root and the light endpoint.
    explicit DescriptorCluster(EndpointId ep) : ClusterServer(ep, 0x001D, ClusterInfo{kAttributes, {}, {}, 2, 0}) {}
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        TLV::TLVType list;
        // The array is opened before the switch and closed after it, so every id yields a
        // well-formed list, even an unknown one (an empty list). Writer errors are not checked,
        // and the result is always Success.
        w.StartContainer(tag, TLV::kTLVType_Array, list);
        switch (id) {
            // Lists the endpoint's device types as structures of id (tag 0) and revision (tag 1),
            // taken from the table passed to RegisterEndpoint.
            case 0: {
                const app::DeviceType* types = nullptr;
                const size_t n = app::GetDeviceTypes(GetEndpoint(), types);
                for (size_t i = 0; i < n; i++) {
                    TLV::TLVType st;
                    w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, st);
                    w.Put(ContextTag(0), types[i].id);
                    w.Put(ContextTag(1), types[i].revision);
                    w.EndContainer(st);
                }
                break;
            }
            // Lists the id of every registered cluster whose endpoint matches this one, in the
            // order ForEachCluster visits them.
            case 1:
                app::ForEachCluster([&](ClusterServer& c) {
                    if (c.GetEndpoint() == GetEndpoint()) {
                        w.Put(AnonymousTag(), c.GetClusterId());
                    }
                });
                break;
            // Only the root endpoint lists other endpoints: it lists every registered endpoint
            // except itself. On the light endpoint this is an empty array.
            case 3:
                if (GetEndpoint() == kRootEndpoint) {
                    // At most 8 endpoints are fetched. This device registers two, so after
                    // filtering the root list holds one entry.
                    EndpointId eps[8];
                    const size_t n = app::GetEndpoints(eps, 8);
                    for (size_t i = 0; i < n; i++) {
                        if (eps[i] != kRootEndpoint) {
                            w.Put(AnonymousTag(), eps[i]);
                        }
                    }
                }
                break;
            default:
                break;
        }
        w.EndContainer(list);
        return Status::Success;
    }
};

// ---- Access Control ----

CHIP_ERROR EncodeAclEntry(TLV::TLVWriter& w, const Access::AccessControlEntry& e, FabricIndex fabric) {
    // Writes one entry as an anonymous structure: privilege (tag 1), auth mode (tag 2), subjects
    // (tag 3), targets (tag 4), and the owning fabric index (tag 254). The first writer error is
    // returned, and the structure may be left half written.
    TLV::TLVType st;
    TLV::TLVType list;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, st));
    ReturnErrorOnFailure(w.Put(ContextTag(1), uint8_t(e.privilege)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), uint8_t(e.authMode)));
    // With no subjects, tag 3 is written as null rather than as an empty array. DecodeAclEntry
    // accepts both forms and leaves the count at zero.
    if (e.subjectCount == 0) {
        ReturnErrorOnFailure(w.PutNull(ContextTag(3)));
    } else {
        ReturnErrorOnFailure(w.StartContainer(ContextTag(3), TLV::kTLVType_Array, list));
        for (uint8_t i = 0; i < e.subjectCount; i++) {
            ReturnErrorOnFailure(w.Put(AnonymousTag(), e.subjects[i]));
        }
        ReturnErrorOnFailure(w.EndContainer(list));
    }
    // With no targets, tag 4 is null in the same way.
    if (e.targetCount == 0) {
        ReturnErrorOnFailure(w.PutNull(ContextTag(4)));
    } else {
        ReturnErrorOnFailure(w.StartContainer(ContextTag(4), TLV::kTLVType_Array, list));
        for (uint8_t i = 0; i < e.targetCount; i++) {
            const auto& t = e.targets[i];
            TLV::TLVType ts;
            ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, ts));
            // Each target field is written only if its has-flag is set, and as null otherwise.
            // Every encoded target keeps all three tags, so readers can tell an absent field from
            // a missing one.
            ReturnErrorOnFailure(t.hasCluster ? w.Put(ContextTag(0), t.cluster) : w.PutNull(ContextTag(0)));
            ReturnErrorOnFailure(t.hasEndpoint ? w.Put(ContextTag(1), t.endpoint) : w.PutNull(ContextTag(1)));
            ReturnErrorOnFailure(t.hasDeviceType ? w.Put(ContextTag(2), t.deviceType) : w.PutNull(ContextTag(2)));
            ReturnErrorOnFailure(w.EndContainer(ts));
        }
        ReturnErrorOnFailure(w.EndContainer(list));
    }
    // The fabric index comes from the fabric being walked, not from the entry. Each entry is read
    // back under the fabric that owns it.
    ReturnErrorOnFailure(w.Put(ContextTag(254), fabric));
    return w.EndContainer(st);
}

// Decodes one entry structure at the reader's current element into e, which is first reset.
// Privilege must be 1 to 5 and auth mode must be CASE. Subjects and targets may be null or arrays
// no longer than kMaxSubjects and kMaxTargets. Each target needs at least one non-null field.
// Other tags are skipped, including a client-supplied fabric index (254), because the writer's
// fabric is applied by SetAcl. Missing privilege or auth mode fails with ConstraintError.
Status DecodeAclEntry(TLV::TLVReader& r, Access::AccessControlEntry& e) {
    TLV::TLVType st;
    // Anything other than a structure is rejected before entering, so a scalar or a list in a list
    // slot gives InvalidDataType.
    if (r.GetType() != TLV::kTLVType_Structure || !r.EnterContainer(st).IsSuccess()) {
        return Status::InvalidDataType;
    }
    // The reset clears the counts and flags, so a slot that still holds an earlier entry, such as
    // in the staging array, never leaks old subjects or targets.
    e = Access::AccessControlEntry();
    bool havePrivilege = false;
    bool haveAuth = false;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        const uint32_t tag = TLV::TagNumOfContextTag(r.GetTag());
        uint8_t v = 0;
        TLV::TLVType inner;
        switch (tag) {
            case 1:
                // Privilege values outside 1 to 5 are refused. For example, 0 or 6 gives
                // ConstraintError and leaves havePrivilege false.
                if (!r.Get(v).IsSuccess() || v < 1 || v > 5) {
                    return Status::ConstraintError;
                }
                e.privilege = Access::Privilege(v);
                havePrivilege = true;
                break;
            case 2:
                // PASE is implicit and never written; groups are not supported.
                if (!r.Get(v).IsSuccess() || v != uint8_t(Access::AuthMode::kCase)) {
                    return Status::ConstraintError;
                }
                e.authMode = Access::AuthMode(v);
                haveAuth = true;
                break;
            case 3:
                // A null subject list means no subject restriction, and subjectCount stays 0.
                if (r.GetType() == TLV::kTLVType_Null) {
                    break;
                }
                if (!r.EnterContainer(inner).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    // The capacity is checked before each element is stored. With kMaxSubjects
                    // subjects already stored, one more gives ConstraintError. A subject of the
                    // wrong type also fails here.
                    if (e.subjectCount >= e.kMaxSubjects || !r.Get(e.subjects[e.subjectCount++]).IsSuccess()) {
                        return Status::ConstraintError;
                    }
                }
                r.ExitContainer(inner);
                break;
            case 4:
                if (r.GetType() == TLV::kTLVType_Null) {
                    break;
                }
                if (!r.EnterContainer(inner).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    // The same capacity rule applies to targets. The slot is claimed before its
                    // fields are read, and any failure below abandons the whole entry anyway.
                    if (e.targetCount >= e.kMaxTargets) {
                        return Status::ConstraintError;
                    }
                    auto& t = e.targets[e.targetCount++];
                    TLV::TLVType ts;
                    if (!r.EnterContainer(ts).IsSuccess()) {
                        return Status::InvalidDataType;
                    }
                    while ((err = r.Next()) == CHIP_NO_ERROR) {
                        // Null fields are skipped, so their has-flags stay false, as the encoder's
                        // null means. A field whose Get fails also leaves its flag false.
                        if (r.GetType() == TLV::kTLVType_Null) {
                            continue;
                        }
                        switch (TLV::TagNumOfContextTag(r.GetTag())) {
                            case 0:
                                t.hasCluster = r.Get(t.cluster).IsSuccess();
                                break;
                            case 1:
                                t.hasEndpoint = r.Get(t.endpoint).IsSuccess();
                                break;
                            case 2:
                                t.hasDeviceType = r.Get(t.deviceType).IsSuccess();
                                break;
                            default:
                                break;
                        }
                    }
                    r.ExitContainer(ts);
                    // A target with no field set is rejected. For example, {null, null, null}, or
                    // a target whose only field fails to decode, gives ConstraintError.
                    if (!t.hasCluster && !t.hasEndpoint && !t.hasDeviceType) {
                        return Status::ConstraintError;
                    }
                }
                r.ExitContainer(inner);
                break;
            default:
                break;
        }
    }
    r.ExitContainer(st);
    // Both mandatory fields must have been seen. An entry with subjects and targets but no
    // privilege tag gives ConstraintError.
    return havePrivilege && haveAuth ? Status::Success : Status::ConstraintError;
}

class AccessControlCluster : public ClusterServer {
public:
    // Attribute 0 is the entry list. Ids 2, 3 and 4 report capacity limits. Only id 0 can be
    // written.
    static constexpr AttributeId kAttributes[] = {0, 2, 3, 4};
    AccessControlCluster() : ClusterServer(kRootEndpoint, 0x001F, ClusterInfo{kAttributes, {}, {}, 1, 0}) {}
    // Reading the entry list needs Administer. The capacity attributes are readable with View.
    Access::Privilege ReadPrivilege(AttributeId id) const override {
        return id == 0 ? Access::Privilege::kAdminister : Access::Privilege::kView;
    }
    Access::Privilege WritePrivilege(AttributeId) const override {
        return Access::Privilege::kAdminister;
    }
    // Only the entry list accepts writes, and WriteAttribute checks the id again.
    bool IsWritable(AttributeId id) const override {
        return id == 0;
    }
    Status ReadAttribute(AttributeId id, const AccessContext& ctx, TLV::TLVWriter& w, TLV::Tag tag) override {
        switch (id) {
            // Walks every fabric, filtering to the requester's own fabric when the read is
            // fabric-filtered. An unfiltered read lists the entries of all fabrics, each tagged
            // with its own fabric index. Encode errors are ignored and Success is always returned.
            case 0: {
                TLV::TLVType list;
                w.StartContainer(tag, TLV::kTLVType_Array, list);
                Server::GetInstance().GetFabricTable().ForEachFabric([&](const FabricInfo& f) {
                    if (ctx.fabricFiltered && f.fabricIndex != ctx.subject.fabricIndex) {
                        return;
                    }
                    for (uint8_t i = 0; i < f.aclCount; i++) {
                        EncodeAclEntry(w, f.acl[i], f.fabricIndex);
                    }
                });
                w.EndContainer(list);
                return Status::Success;
            }
            case 2:
                // Capacity values come from the same constants that DecodeAclEntry and
                // WriteAttribute enforce, so what is reported matches what is accepted.
                w.Put(tag, uint16_t(Access::AccessControlEntry::kMaxSubjects));
                return Status::Success;
            case 3:
                w.Put(tag, uint16_t(Access::AccessControlEntry::kMaxTargets));
                return Status::Success;
            case 4:
                w.Put(tag, uint16_t(FabricInfo::kMaxAcl));
                return Status::Success;
            default:
                return Status::UnsupportedAttribute;
        }
    }
    // Builds the fabric's complete new list in a local array and hands it to SetAcl in one call.
    // Nothing is applied unless every decoded entry passes and the list ends cleanly. Writes are
    // scoped to the requester's fabric. An unknown fabric gives UnsupportedAccess, as does any id
    // other than 0.
    Status WriteAttribute(AttributeId id, const AccessContext& ctx, TLV::TLVReader& value, bool listAppend) override {
        FabricTable& fabrics = Server::GetInstance().GetFabricTable();
        const FabricInfo* f = fabrics.FindFabricWithIndex(ctx.subject.fabricIndex);
        if (id != 0 || f == nullptr) {
            return Status::UnsupportedAccess;
        }
        // This staging array holds the full replacement list. SetAcl replaces the fabric's list
        // rather than merging into it.
        Access::AccessControlEntry entries[FabricInfo::kMaxAcl];
        uint8_t count = 0;
        // For an append, the current entries are copied first, then exactly one new entry is
        // decoded after them. When the list is already at kMaxAcl, the append gives
        // ResourceExhausted and the stored list stays as it was.
        if (listAppend) {
            count = f->aclCount;
            for (uint8_t i = 0; i < count; i++) {
                entries[i] = f->acl[i];
            }
            if (count >= FabricInfo::kMaxAcl) {
                return Status::ResourceExhausted;
            }
            const Status st = DecodeAclEntry(value, entries[count]);
            if (st != Status::Success) {
                return st;
            }
            count++;
        } else {
            // A replace must be an array. An empty array reaches SetAcl with count 0 for this
            // fabric.
            TLV::TLVType list;
            if (value.GetType() != TLV::kTLVType_Array || !value.EnterContainer(list).IsSuccess()) {
                return Status::InvalidDataType;
            }
            CHIP_ERROR err;
            while ((err = value.Next()) == CHIP_NO_ERROR) {
                // The check comes before decoding, so a list one element longer than kMaxAcl gives
                // ResourceExhausted without touching the stored list.
                if (count >= FabricInfo::kMaxAcl) {
                    return Status::ResourceExhausted;
                }
                const Status st = DecodeAclEntry(value, entries[count++]);
                if (st != Status::Success) {
                    return st;
                }
            }
            // Any reader error other than the normal end of the array counts as malformed input,
            // and nothing is applied.
            if (err != CHIP_ERROR_END_OF_TLV) {
                return Status::InvalidDataType;
            }
        }
        // The new list is saved through the fabric table. If saving fails, the write reports
        // Failure and is not marked dirty.
        if (!fabrics.SetAcl(ctx.subject.fabricIndex, entries, count).IsSuccess()) {
            return Status::Failure;
        }
        // Marks the entry list dirty only after the new list has been stored, so subscribers are
        // told once per successful write.
        MarkDirty(0);
        return Status::Success;
    }
};

// ---- Basic Information ----

class BasicInformationCluster : public ClusterServer {
public:
    // The readable attribute ids. Ids 0x11 and 0x14 are absent here and have no case in
    // ReadAttribute.
    static constexpr AttributeId kAttributes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                                  0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x12, 0x13, 0x15, 0x16};
    BasicInformationCluster() : ClusterServer(kRootEndpoint, 0x0028, ClusterInfo{kAttributes, {}, {}, 4, 0}) {}
    // Only the node label (0x05), location (0x06) and 0x10 flag can be written, and only these
    // three are persisted.
    bool IsWritable(AttributeId id) const override {
        return id == 0x05 || id == 0x06 || id == 0x10;
    }
    // Writing the location needs Administer. The other two writable attributes need Manage.
    Access::Privilege WritePrivilege(AttributeId id) const override {
        return id == 0x06 ? Access::Privilege::kAdminister : Access::Privilege::kManage;
    }
    // Restores the three persisted values. Any value that is missing, or stored with the wrong
    // size, keeps its in-class default: empty label, "XX", false.
    void Load() {
        // At most 32 bytes are read, leaving room for the terminator added at the stored length.
        // Labels are stored without a terminator.
        uint16_t len = sizeof(mNodeLabel) - 1;
        if (LoadAttribute(kRootEndpoint, 0x28, 0x05, mNodeLabel, len)) {
            mNodeLabel[len] = '\0';
        }
        len = 2;
        char loc[2];
        // The location is accepted only if exactly 2 bytes were stored. A 1-byte value leaves the
        // default in place.
        if (LoadAttribute(kRootEndpoint, 0x28, 0x06, loc, len) && len == 2) {
            mLocation[0] = loc[0];
            mLocation[1] = loc[1];
        }
        uint8_t b = 0;
        len = 1;
        // The flag is stored as one byte; any nonzero value reads back as true.
        if (LoadAttribute(kRootEndpoint, 0x28, 0x10, &b, len) && len == 1) {
            mLocalConfigDisabled = b != 0;
        }
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        using Provider = DeviceLayer::DeviceInstanceInfoProvider;
        // The provider may be absent. Numeric provider fields then read as Failure, while string
        // fields go through PutProviderString and read as empty.
        Provider* p = DeviceLayer::GetDeviceInstanceInfoProvider();
        DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        char buf[65] = {};
        switch (id) {
            // Ids 0x00, 0x13, 0x15 and 0x16 return values fixed in this code, not values from the
            // provider.
            case 0x00:
                w.Put(tag, uint16_t(17));
                return Status::Success;
            case 0x01:
                // Each string field passes its getter as a member pointer together with its own
                // length limit. For example, this field is capped at 32 characters.
                return PutProviderString(w, tag, &Provider::GetVendorName, 32);
            case 0x02:
                // A numeric field the provider cannot supply makes the whole read fail instead of
                // reporting a made-up value.
                if (p == nullptr || !p->GetVendorId(u16).IsSuccess()) {
                    return Status::Failure;
                }
                w.Put(tag, u16);
                return Status::Success;
            case 0x03:
                return PutProviderString(w, tag, &Provider::GetProductName, 32);
            case 0x04:
                if (p == nullptr || !p->GetProductId(u16).IsSuccess()) {
                    return Status::Failure;
                }
                w.Put(tag, u16);
                return Status::Success;
            case 0x05:
                w.PutString(tag, mNodeLabel);
                return Status::Success;
            case 0x06:
                // The location buffer has no terminator, so its length is always passed as 2.
                w.PutString(tag, mLocation, 2);
                return Status::Success;
            case 0x07:
                if (p == nullptr || !p->GetHardwareVersion(u16).IsSuccess()) {
                    return Status::Failure;
                }
                w.Put(tag, u16);
                return Status::Success;
            case 0x08:
                return PutProviderString(w, tag, &Provider::GetHardwareVersionString, 64);
            case 0x09:
                if (!config.GetSoftwareVersion(u32).IsSuccess()) {
                    return Status::Failure;
                }
                w.Put(tag, u32);
                return Status::Success;
            case 0x0A:
                // The software version string is read by the configuration manager into the
                // 65-byte scratch buffer, then written up to its terminator.
                if (!config.GetSoftwareVersionString(buf, sizeof(buf)).IsSuccess()) {
                    return Status::Failure;
                }
                w.PutString(tag, buf);
                return Status::Success;
            case 0x0B: {
                uint16_t year = 0;
                uint8_t month = 0;
                uint8_t day = 0;
                if (p == nullptr || !p->GetManufacturingDate(year, month, day).IsSuccess()) {
                    return Status::Failure;
                }
                // Formats the date as 8 digits with no separators: four for the year, then two
                // each for month and day. Each position takes one decimal digit through a modulo,
                // so a part with too many digits keeps only its low-order digits.
                char date[8] = {char('0' + year / 1000 % 10), char('0' + year / 100 % 10), char('0' + year / 10 % 10),
                                char('0' + year % 10),        char('0' + month / 10 % 10), char('0' + month % 10),
                                char('0' + day / 10 % 10),    char('0' + day % 10)};
                w.PutString(tag, date, 8);
                return Status::Success;
            }
            case 0x0C:
                return PutProviderString(w, tag, &Provider::GetPartNumber, 32);
            case 0x0D:
                // The product URL has the largest limit, 256. It uses all 257 bytes of
                // PutProviderString's buffer.
                return PutProviderString(w, tag, &Provider::GetProductURL, 256);
            case 0x0E:
                return PutProviderString(w, tag, &Provider::GetProductLabel, 64);
            case 0x0F:
                return PutProviderString(w, tag, &Provider::GetSerialNumber, 32);
            case 0x10:
                w.PutBoolean(tag, mLocalConfigDisabled);
                return Status::Success;
            case 0x12:
                // The unique id gets at most 33 bytes of the 65-byte buffer, meaning 32 characters
                // plus a terminator.
                if (!config.GetUniqueId(buf, 33).IsSuccess()) {
                    return Status::Failure;
                }
                w.PutString(tag, buf);
                return Status::Success;
            // A fixed structure with two 3s, one per tag as noted on each line.
            case 0x13: {
                TLV::TLVType st;
                w.StartContainer(tag, TLV::kTLVType_Structure, st);
                w.Put(ContextTag(0), uint16_t(3));  // CASE sessions per fabric
                w.Put(ContextTag(1), uint16_t(3));  // subscriptions per fabric
                w.EndContainer(st);
                return Status::Success;
            }
            case 0x15:
                w.Put(tag, uint32_t(0x01030000));
                return Status::Success;
            case 0x16:
                w.Put(tag, uint16_t(1));
                return Status::Success;
            default:
                return Status::UnsupportedAttribute;
        }
    }
    // listAppend is ignored because none of these attributes is a list. Each accepted write
    // updates memory first, then storage, then marks the attribute dirty. A storage failure is
    // only logged, and the write still succeeds.
    Status WriteAttribute(AttributeId id, const AccessContext&, TLV::TLVReader& value, bool) override {
        CharSpan s;
        bool b = false;
        switch (id) {
            case 0x05:
                if (!value.Get(s).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                // The label limit is 32 bytes, so 33 bytes gives ConstraintError. This bound keeps
                // the copy and its terminator inside mNodeLabel.
                if (s.size() > 32) {
                    return Status::ConstraintError;
                }
                std::memcpy(mNodeLabel, s.data(), s.size());
                mNodeLabel[s.size()] = '\0';
                // The label is stored with its exact length and no terminator. Load restores the
                // terminator from the length it reads back.
                StoreAttribute(kRootEndpoint, 0x28, 0x05, mNodeLabel, uint16_t(s.size()));
                break;
            case 0x06:
                if (!value.Get(s).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                // The location must be exactly 2 bytes. Both "U" and "USA" give ConstraintError.
                if (s.size() != 2) {
                    return Status::ConstraintError;
                }
                std::memcpy(mLocation, s.data(), 2);
                StoreAttribute(kRootEndpoint, 0x28, 0x06, mLocation, 2);
                break;
            case 0x10: {
                if (!value.Get(b).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                mLocalConfigDisabled = b;
                const uint8_t v = b ? 1 : 0;
                StoreAttribute(kRootEndpoint, 0x28, 0x10, &v, 1);
                break;
            }
            default:
                return Status::UnsupportedWrite;
        }
        // Reached only after a write succeeds. Every failed validation returns above, so it never
        // marks the attribute dirty.
        MarkDirty(id);
        return Status::Success;
    }

private:
    // 32 characters plus the terminator.
    char mNodeLabel[33] = {};
    // Two characters with no terminator. Every use passes the length 2 explicitly.
    char mLocation[2] = {'X', 'X'};
    bool mLocalConfigDisabled = false;
};

// ---- General Diagnostics ----

class GeneralDiagnosticsCluster : public ClusterServer {
public:
    // Ids 0x03 to 0x07 are not served. ReadAttribute has cases only for these four.
    static constexpr AttributeId kAttributes[] = {0x00, 0x01, 0x02, 0x08};
    static constexpr CommandId kAccepted[] = {0x00, 0x01};
    static constexpr CommandId kGenerated[] = {0x02};
    GeneralDiagnosticsCluster()
        : ClusterServer(kRootEndpoint, 0x0033, ClusterInfo{kAttributes, kAccepted, kGenerated, 2, 0}) {}
    // Command 0x00 needs Manage. The other accepted command, 0x01, needs Operate.
    Access::Privilege InvokePrivilege(CommandId id) const override {
        return id == 0x00 ? Access::Privilege::kManage : Access::Privilege::kOperate;
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        DeviceLayer::DiagnosticDataProvider& diag = DeviceLayer::GetDiagnosticDataProvider();
        switch (id) {
            case 0x00: {
                DeviceLayer::NetworkInterface* list = nullptr;
                // The provider allocates the interface list, and it is handed back by
                // ReleaseNetworkInterfaces once encoding ends. Any early return added between
                // these two calls would skip the release.
                diag.GetNetworkInterfaces(&list);
                TLV::TLVType arr;
                w.StartContainer(tag, TLV::kTLVType_Array, arr);
                for (DeviceLayer::NetworkInterface* i = list; i != nullptr; i = i->Next) {
                    TLV::TLVType st;
                    TLV::TLVType addrs;
                    w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, st);
                    w.PutString(ContextTag(0), i->name);
                    w.PutBoolean(ContextTag(1), i->isOperational);
                    // Tags 2 and 3 are always null, and tag 5 below is always an empty array. Only
                    // the IPv6 list at tag 6 is filled, with 16 bytes per address.
                    w.PutNull(ContextTag(2));
                    w.PutNull(ContextTag(3));
                    w.PutBytes(ContextTag(4), i->hardwareAddress, i->hardwareAddressLength);
                    w.StartContainer(ContextTag(5), TLV::kTLVType_Array, addrs);
                    w.EndContainer(addrs);
                    w.StartContainer(ContextTag(6), TLV::kTLVType_Array, addrs);
                    for (uint8_t k = 0; k < i->ipv6AddressCount; k++) {
                        w.PutBytes(AnonymousTag(), i->ipv6Addresses[k], 16);
                    }
                    w.EndContainer(addrs);
                    w.Put(ContextTag(7), i->type);
                    w.EndContainer(st);
                }
                w.EndContainer(arr);
                diag.ReleaseNetworkInterfaces(list);
                return Status::Success;
            }
            case 0x01: {
                uint16_t count = 0;
                if (!diag.GetRebootCount(count).IsSuccess()) {
                    return Status::Failure;
                }
                w.Put(tag, count);
                return Status::Success;
            }
            case 0x02:
                // Uptime in whole seconds, from the same millisecond clock used by the 0x01
                // command's response. For example, 90500 ms reads as 90.
                w.Put(tag, uint64_t(Messaging::NowMs() / 1000));
                return Status::Success;
            case 0x08:
                w.PutBoolean(tag, false);
                return Status::Success;
            default:
                return Status::UnsupportedAttribute;
        }
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader&) override {
        // Command 0x00 always fails before its fields are read, so no key can match.
        if (path.mCommandId == 0x00) {
            // Test event triggers are disabled: no key is accepted.
            handler.AddStatus(path, Status::ConstraintError);
            return;
        }
        // Any other command id gets response 0x02, carrying the current time in milliseconds (tag
        // 0) and null (tag 1).
        TLV::TLVWriter* w = handler.PrepareResponse(path, 0x02);
        w->Put(ContextTag(0), uint64_t(Messaging::NowMs()));
        w->PutNull(ContextTag(1));
        handler.FinishResponse();
    }
};

// ---- Group Key Management ----

class GroupKeyManagementCluster : public ClusterServer {
public:
    // Ids 0 and 1 are lists that are always empty. Ids 2 and 3 report fixed numbers.
    static constexpr AttributeId kAttributes[] = {0, 1, 2, 3};
    static constexpr CommandId kAccepted[] = {0x00, 0x01, 0x03, 0x04};
    static constexpr CommandId kGenerated[] = {0x02, 0x05};
    GroupKeyManagementCluster()
        : ClusterServer(kRootEndpoint, 0x003F, ClusterInfo{kAttributes, kAccepted, kGenerated, 1, 0}) {}
    // Only id 0 accepts writes, and it accepts only an empty list.
    bool IsWritable(AttributeId id) const override {
        return id == 0;
    }
    Access::Privilege WritePrivilege(AttributeId) const override {
        return Access::Privilege::kManage;
    }
    // Every command needs Administer and is fabric-scoped.
    Access::Privilege InvokePrivilege(CommandId) const override {
        return Access::Privilege::kAdminister;
    }
    bool IsFabricScopedCommand(CommandId) const override {
        return true;
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        TLV::TLVType list;
        switch (id) {
            case 0:
            case 1:
                // Only the identity protection key set exists; no groups.
                w.StartContainer(tag, TLV::kTLVType_Array, list);
                w.EndContainer(list);
                return Status::Success;
            // Fixed values: 0 for id 2 and 1 for id 3.
            case 2:
                w.Put(tag, uint16_t(0));
                return Status::Success;
            case 3:
                w.Put(tag, uint16_t(1));
                return Status::Success;
            default:
                return Status::UnsupportedAttribute;
        }
    }
    // Appends always give ResourceExhausted. A replace succeeds only if the array ends at its
    // first element. A one-element list is refused with ResourceExhausted, and a non-array with
    // InvalidDataType. Nothing is stored either way.
    Status WriteAttribute(AttributeId, const AccessContext&, TLV::TLVReader& value, bool listAppend) override {
        // No group keys can be mapped: only an empty list is accepted.
        if (listAppend) {
            return Status::ResourceExhausted;
        }
        TLV::TLVType list;
        if (value.GetType() != TLV::kTLVType_Array || !value.EnterContainer(list).IsSuccess()) {
            return Status::InvalidDataType;
        }
        return value.Next() == CHIP_ERROR_END_OF_TLV ? Status::Success : Status::ResourceExhausted;
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        // keySetId is read only for commands 0x01 and 0x03, which take a key set id at tag 0. A
        // missing or mistyped id gives InvalidCommand before the switch.
        uint16_t keySetId = 0xFFFF;
        TLV::TLVType st;
        if (path.mCommandId == 0x01 || path.mCommandId == 0x03) {
            if (!fields.EnterContainer(st).IsSuccess() || !fields.Next(ContextTag(0)).IsSuccess() ||
                !fields.Get(keySetId).IsSuccess()) {
                handler.AddStatus(path, Status::InvalidCommand);
                return;
            }
        }
        switch (path.mCommandId) {
            case 0x00:  // KeySetWrite: no room for operational group keys
                handler.AddStatus(path, Status::ResourceExhausted);
                return;
            case 0x01: {
                // Only key set 0 exists. Reading any other id gives NotFound.
                if (keySetId != 0) {
                    handler.AddStatus(path, Status::NotFound);
                    return;
                }
                // Answers with response 0x02, holding a single key set structure: id 0, tag 1 as
                // 0, tag 3 as 0, and tags 2 and 4 to 7 as null, so no key material is ever sent.
                TLV::TLVWriter* w = handler.PrepareResponse(path, 0x02);
                TLV::TLVType set;
                w->StartContainer(ContextTag(0), TLV::kTLVType_Structure, set);
                w->Put(ContextTag(0), uint16_t(0));
                w->Put(ContextTag(1), uint8_t(0));
                w->PutNull(ContextTag(2));
                w->Put(ContextTag(3), uint64_t(0));
                w->PutNull(ContextTag(4));
                w->PutNull(ContextTag(5));
                w->PutNull(ContextTag(6));
                w->PutNull(ContextTag(7));
                w->EndContainer(set);
                handler.FinishResponse();
                return;
            }
            case 0x03:  // KeySetRemove: the identity protection key set stays
                // Removing set 0 is refused with InvalidCommand, because that set cannot be
                // removed. Any other id gives NotFound.
                handler.AddStatus(path, keySetId == 0 ? Status::InvalidCommand : Status::NotFound);
                return;
            // Reads no fields and answers with response 0x05, listing key set id 0 as the only
            // entry.
            case 0x04: {
                TLV::TLVWriter* w = handler.PrepareResponse(path, 0x05);
                TLV::TLVType list;
                w->StartContainer(ContextTag(0), TLV::kTLVType_Array, list);
                w->Put(AnonymousTag(), uint16_t(0));
                w->EndContainer(list);
                handler.FinishResponse();
                return;
            }
            default:
                handler.AddStatus(path, Status::UnsupportedCommand);
                return;
        }
    }
};

// ---- Identify ----

Identify* gIdentifyList = nullptr;

// Holds the countdown of attribute 0 on the light endpoint and drives the Identify object
// registered for that endpoint. Start and stop callbacks run only when the countdown moves between
// zero and nonzero.
class IdentifyCluster : public ClusterServer {
public:
    static constexpr AttributeId kAttributes[] = {0, 1};
    static constexpr CommandId kAccepted[] = {0x00, 0x40};
    IdentifyCluster()
        : ClusterServer(kLightEndpoint, app::Clusters::Identify::Id, ClusterInfo{kAttributes, kAccepted, {}, 5, 0}) {}
    bool IsWritable(AttributeId id) const override {
        return id == 0;
    }
    Access::Privilege InvokePrivilege(CommandId) const override {
        return Access::Privilege::kManage;
    }
    // Finds the first Identify in the global list whose endpoint matches. Constructors push to the
    // head, so if two objects share an endpoint, the one built last wins. Returns null if none is
    // registered, and every caller handles that.
    Identify* Object() const {
        for (Identify* i = gIdentifyList; i != nullptr; i = i->mNext) {
            if (i->mEndpoint == GetEndpoint()) {
                return i;
            }
        }
        return nullptr;
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        if (id == 0) {
            w.Put(tag, mIdentifyTime);
        } else {
            Identify* obj = Object();
            // Any id other than 0 reads the object's identify type, or kNone when no object is
            // registered.
            w.Put(tag, uint8_t(obj ? obj->mIdentifyType : app::Clusters::Identify::IdentifyTypeEnum::kNone));
        }
        return Status::Success;
    }
    // Any uint16 value is accepted, and SetIdentifyTime runs the same start, stop and timer logic
    // as the command.
    Status WriteAttribute(AttributeId, const AccessContext&, TLV::TLVReader& value, bool) override {
        uint16_t t = 0;
        if (!value.Get(t).IsSuccess()) {
            return Status::InvalidDataType;
        }
        SetIdentifyTime(t);
        return Status::Success;
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        TLV::TLVType st;
        // Both commands require a structure. An empty or non-structure payload gives
        // InvalidCommand.
        if (!fields.EnterContainer(st).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        // Command 0x00 sets the countdown directly. For example, 10 starts a 10-second countdown,
        // and 0 stops one in progress.
        if (path.mCommandId == 0x00) {
            uint16_t t = 0;
            if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(t).IsSuccess()) {
                handler.AddStatus(path, Status::InvalidCommand);
                return;
            }
            SetIdentifyTime(t);
            handler.AddStatus(path, Status::Success);
            return;
        }
        // Command 0x40 needs both an effect (tag 0) and a variant (tag 1). If either is missing,
        // nothing changes.
        uint8_t effect = 0;
        uint8_t variant = 0;
        if (!fields.Next(ContextTag(0)).IsSuccess() || !fields.Get(effect).IsSuccess() ||
            !fields.Next(ContextTag(1)).IsSuccess() || !fields.Get(variant).IsSuccess()) {
            handler.AddStatus(path, Status::InvalidCommand);
            return;
        }
        Identify* obj = Object();
        if (obj != nullptr) {
            // The effect and variant are saved on the object before its callback runs, so the
            // callback can read them.
            obj->mCurrentEffectIdentifier = app::Clusters::Identify::EffectIdentifierEnum(effect);
            obj->mEffectVariant = app::Clusters::Identify::EffectVariantEnum(variant);
            // A registered effect callback replaces the built-in behaviour. Without one, stop and
            // finish end the countdown, and every other effect becomes a 2-second identification.
            if (obj->mOnEffectIdentifier != nullptr) {
                obj->mOnEffectIdentifier(obj);
            } else if (effect == uint8_t(app::Clusters::Identify::EffectIdentifierEnum::kStopEffect) ||
                       effect == uint8_t(app::Clusters::Identify::EffectIdentifierEnum::kFinishEffect)) {
                SetIdentifyTime(0);
            } else {
                SetIdentifyTime(2);  // a short identification stands for the effect
            }
        }
        handler.AddStatus(path, Status::Success);
    }

private:
    // Keeps the countdown and the object's state in step. A nonzero value re-arms the 1-second
    // tick. A zero value cancels the tick. Start and stop callbacks, with mActive, change only on
    // a transition: going from 5 to 3 fires nothing, but going from 0 to 3 fires start. Each call
    // marks attribute 0 dirty, so the countdown is reported every second.
    void SetIdentifyTime(uint16_t t) {
        Identify* obj = Object();
        const bool wasActive = mIdentifyTime > 0;
        mIdentifyTime = t;
        MarkDirty(0);
        if (t > 0) {
            DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(1000), OnTick, this);
            // mActive is set only when a start callback exists. Without one, the flag keeps its
            // previous value.
            if (!wasActive && obj != nullptr && obj->mOnIdentifyStart != nullptr) {
                obj->mActive = true;
                obj->mOnIdentifyStart(obj);
            }
        } else {
            DeviceLayer::SystemLayer().CancelTimer(OnTick, this);
            if (wasActive && obj != nullptr && obj->mOnIdentifyStop != nullptr) {
                obj->mActive = false;
                obj->mOnIdentifyStop(obj);
            }
        }
    }
    // Counts down one second per tick by calling SetIdentifyTime. Reaching 0 cancels the timer and
    // fires stop, so a countdown from 3 stops after three ticks. A tick that finds 0 does nothing
    // and does not re-arm.
    static void OnTick(System::Layer*, void* self) {
        auto* c = static_cast<IdentifyCluster*>(self);
        if (c->mIdentifyTime > 0) {
            c->SetIdentifyTime(uint16_t(c->mIdentifyTime - 1));
        }
    }
    // Remaining seconds. 0 means not identifying.
    uint16_t mIdentifyTime = 0;
};

// ---- Groups ----

class GroupsCluster : public ClusterServer {
public:
    // The single attribute always reads 0.
    static constexpr AttributeId kAttributes[] = {0};
    static constexpr CommandId kAccepted[] = {0, 1, 2, 3, 4, 5};
    static constexpr CommandId kGenerated[] = {0, 1, 2, 3};
    GroupsCluster() : ClusterServer(kLightEndpoint, 0x0004, ClusterInfo{kAttributes, kAccepted, kGenerated, 4, 0}) {}
    // Commands 1 and 2 are lookups and need Operate. All other commands need Manage.
    Access::Privilege InvokePrivilege(CommandId id) const override {
        return (id == 1 || id == 2) ? Access::Privilege::kOperate : Access::Privilege::kManage;
    }
    bool IsFabricScopedCommand(CommandId) const override {
        return true;
    }
    Status ReadAttribute(AttributeId, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        w.Put(tag, uint8_t(0));
        return Status::Success;
    }
    // This node holds no group keys, so it joins no group: adds run out of
    // room, lookups find nothing.
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        uint16_t groupId = 0;
        TLV::TLVType st;
        // The group id at tag 0 is read if present and stays 0 otherwise. A malformed payload is
        // not rejected; it just answers about group 0.
        if (fields.EnterContainer(st).IsSuccess() && fields.Next(ContextTag(0)).IsSuccess()) {
            fields.Get(groupId);
        }
        TLV::TLVWriter* w = nullptr;
        switch (path.mCommandId) {
            // Commands 0x00 and 0x03 answer with a response of the same id, holding a status and
            // the group id. Adding gives ResourceExhausted, and viewing (0x03) gives NotFound.
            case 0x00:
            case 0x03:
                w = handler.PrepareResponse(path, path.mCommandId);
                w->Put(ContextTag(0), uint8_t(path.mCommandId == 0 ? Status::ResourceExhausted : Status::NotFound));
                w->Put(ContextTag(1), groupId);
                handler.FinishResponse();
                return;
            case 0x01:
                // Response 0x01 echoes the group id with NotFound and an empty name.
                w = handler.PrepareResponse(path, 0x01);
                w->Put(ContextTag(0), uint8_t(Status::NotFound));
                w->Put(ContextTag(1), groupId);
                w->PutString(ContextTag(2), "");
                handler.FinishResponse();
                return;
            case 0x02: {
                w = handler.PrepareResponse(path, 0x02);
                TLV::TLVType list;
                // Response 0x02 has 0 at tag 0 and an empty list at tag 1.
                w->Put(ContextTag(0), uint8_t(0));
                w->StartContainer(ContextTag(1), TLV::kTLVType_Array, list);
                w->EndContainer(list);
                handler.FinishResponse();
                return;
            }
            // Command 0x04 has nothing to remove, so it succeeds without doing anything.
            case 0x04:
                handler.AddStatus(path, Status::Success);
                return;
            // Every other command, including accepted id 5, gives ResourceExhausted.
            default:
                handler.AddStatus(path, Status::ResourceExhausted);
                return;
        }
    }
};

// ---- On/Off ----

class OnOffCluster : public ClusterServer {
public:
    // Only attribute 0x0000 and attribute 0x4003 (the start-up value) are persisted. 0x4001 and
    // 0x4002 are kept in memory only and read as 0 after a reboot.
    static constexpr AttributeId kAttributes[] = {0x0000, 0x4000, 0x4001, 0x4002, 0x4003};
    static constexpr CommandId kAccepted[] = {0x00, 0x01, 0x02, 0x40, 0x41, 0x42};
    // The in-memory stand for a null start-up value. It is kept out of the accepted range 0 to 2,
    // and WriteAttribute refuses a literal 0xFF so that null can be set only through a TLV null.
    static constexpr uint8_t kStartUpNull = 0xFF;
    OnOffCluster()
        : ClusterServer(kLightEndpoint, app::Clusters::OnOff::Id, ClusterInfo{kAttributes, kAccepted, {}, 6, 1}) {}
    // The start-up value needs Manage to write. The other writable attributes need Operate.
    Access::Privilege WritePrivilege(AttributeId id) const override {
        return id == 0x4003 ? Access::Privilege::kManage : Access::Privilege::kOperate;
    }
    // Restores OnOff and StartUpOnOff, then applies StartUpOnOff.
    void Load() {
        // The stored value is restored before the start-up rule runs, because the toggle case
        // depends on it.
        uint8_t b = 0;
        uint16_t len = 1;
        if (LoadAttribute(kLightEndpoint, 6, 0x0000, &b, len) && len == 1) {
            mOnOff = b != 0;
        }
        len = 1;
        if (LoadAttribute(kLightEndpoint, 6, 0x4003, &b, len) && len == 1) {
            mStartUpOnOff = b;
        }
        // Each applied rule uses force, so the value is stored, reported and passed to the change
        // callback even if it is unchanged. With nothing stored, the default start-up value 0
        // writes Off on every boot.
        switch (mStartUpOnOff) {
            case 0:
                SetOnOff(false, /*force=*/true);
                break;
            case 1:
                SetOnOff(true, /*force=*/true);
                break;
            // 2 toggles the restored value. For example, a light stored as on starts off.
            case 2:
                SetOnOff(!mOnOff, /*force=*/true);
                break;
            // A null start-up value keeps the restored state, and, unlike the other cases, fires
            // no callback.
            default:
                break;
        }
    }
    bool GetOnOff() const {
        return mOnOff;
    }
    // Does nothing when the value is unchanged, unless forced. Turning on also sets the
    // scene-control flag. Each real change is stored first, then marked dirty, then passed to
    // MatterPostAttributeChangeCallback as a 1-byte boolean.
    void SetOnOff(bool on, bool force = false) {
        if (on == mOnOff && !force) {
            return;
        }
        mOnOff = on;
        if (on) {
            mGlobalSceneControl = true;
        }
        uint8_t v = on ? 1 : 0;
        StoreAttribute(kLightEndpoint, 6, 0x0000, &v, 1);
        MarkDirty(0x0000);
        MatterPostAttributeChangeCallback(ConcreteAttributePath{kLightEndpoint, 6, 0x0000}, kZclBoolean, 1, &v);
    }
    // Accepts 0, 1, 2 or kStartUpNull. For example, 3 gives ConstraintError and changes nothing.
    // The value is stored and reported even when unchanged.
    Status SetStartUpOnOff(uint8_t v) {
        if (v != kStartUpNull && v > 2) {
            return Status::ConstraintError;
        }
        mStartUpOnOff = v;
        StoreAttribute(kLightEndpoint, 6, 0x4003, &v, 1);
        MarkDirty(0x4003);
        MatterPostAttributeChangeCallback(ConcreteAttributePath{kLightEndpoint, 6, 0x4003}, kZclEnum8, 1, &v);
        return Status::Success;
    }
    uint8_t GetStartUpOnOff() const {
        return mStartUpOnOff;
    }
    Status ReadAttribute(AttributeId id, const AccessContext&, TLV::TLVWriter& w, TLV::Tag tag) override {
        switch (id) {
            case 0x0000:
                w.PutBoolean(tag, mOnOff);
                break;
            case 0x4000:
                w.PutBoolean(tag, mGlobalSceneControl);
                break;
            case 0x4001:
                w.Put(tag, mOnTime);
                break;
            case 0x4002:
                w.Put(tag, mOffWaitTime);
                break;
            case 0x4003:
                // kStartUpNull reads as a TLV null, never as the number 0xFF.
                if (mStartUpOnOff == kStartUpNull) {
                    w.PutNull(tag);
                } else {
                    w.Put(tag, mStartUpOnOff);
                }
                break;
            default:
                return Status::UnsupportedAttribute;
        }
        return Status::Success;
    }
    // listAppend is ignored because none of these attributes is a list. Attribute 0x0000 is not
    // handled here and gives UnsupportedWrite; it changes through commands or OnOff::Set.
    Status WriteAttribute(AttributeId id, const AccessContext&, TLV::TLVReader& value, bool) override {
        uint16_t v16 = 0;
        uint8_t v8 = 0;
        switch (id) {
            // Both timing attributes take any uint16 value. They are only marked dirty, never
            // stored.
            case 0x4001:
            case 0x4002:
                if (!value.Get(v16).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                (id == 0x4001 ? mOnTime : mOffWaitTime) = v16;
                MarkDirty(id);
                return Status::Success;
            case 0x4003:
                // A TLV null must be checked before Get, since reading a null as an integer would
                // fail with InvalidDataType.
                if (value.GetType() == TLV::kTLVType_Null) {
                    return SetStartUpOnOff(kStartUpNull);
                }
                if (!value.Get(v8).IsSuccess()) {
                    return Status::InvalidDataType;
                }
                // A literal 0xFF would look like null in memory, so it is refused here.
                return v8 == kStartUpNull ? Status::ConstraintError : SetStartUpOnOff(v8);
            default:
                return Status::UnsupportedWrite;
        }
    }
    void InvokeCommand(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) override {
        switch (path.mCommandId) {
            case 0x00:
                SetOnOff(false);
                break;
            case 0x01:
                SetOnOff(true);
                break;
            case 0x02:
                SetOnOff(!mOnOff);
                break;
            // Clears the scene-control flag before turning off. SetOnOff(false) does not touch
            // that flag.
            case 0x40:
                mGlobalSceneControl = false;
                MarkDirty(0x4000);
                SetOnOff(false);
                break;
            // The flag is marked dirty only when it actually changes. SetOnOff(true) would also
            // set it, but without marking it.
            case 0x41:
                if (!mGlobalSceneControl) {
                    mGlobalSceneControl = true;
                    MarkDirty(0x4000);
                }
                SetOnOff(true);
                break;
            case 0x42: {
                // OnWithTimedOff: on, with the times recorded (no timed-off
                // countdown is run).
                TLV::TLVType st;
                uint8_t control = 0;
                uint16_t onTime = 0;
                uint16_t offWait = 0;
                if (!fields.EnterContainer(st).IsSuccess() || !fields.Next(ContextTag(0)).IsSuccess() ||
                    !fields.Get(control).IsSuccess() || !fields.Next(ContextTag(1)).IsSuccess() ||
                    !fields.Get(onTime).IsSuccess() || !fields.Next(ContextTag(2)).IsSuccess() ||
                    !fields.Get(offWait).IsSuccess()) {
                    handler.AddStatus(path, Status::InvalidCommand);
                    return;
                }
                // When bit 0 of control is set and the light is off, the command is ignored but
                // still answered with Success.
                if ((control & 1) && !mOnOff) {
                    break;  // accept only when on
                }
                // The times are recorded and reported, but nothing counts them down.
                mOnTime = onTime;
                mOffWaitTime = offWait;
                MarkDirty(0x4001);
                MarkDirty(0x4002);
                SetOnOff(true);
                break;
            }
            // Unknown commands return early. Every handled case breaks to the shared Success
            // status below, including the ignored 0x42 case.
            default:
                handler.AddStatus(path, Status::UnsupportedCommand);
                return;
        }
        handler.AddStatus(path, Status::Success);
    }

private:
    // Loaded from storage in Load and written by SetOnOff.
    bool mOnOff = false;
    // Reset only by command 0x40. Any turn-on sets it again.
    bool mGlobalSceneControl = true;
    uint16_t mOnTime = 0;
    uint16_t mOffWaitTime = 0;
    // Either 0 to 2 or kStartUpNull. Its initial value decides the power-on behaviour when nothing
    // is stored.
    uint8_t mStartUpOnOff = 0;  // default Off
};

// Cluster objects live for the whole program and are registered once by address. The two
// Descriptor instances differ only in their endpoint.
DescriptorCluster gDescriptor0(kRootEndpoint);
AccessControlCluster gAccessControl;
BasicInformationCluster gBasicInformation;
GeneralDiagnosticsCluster gGeneralDiagnostics;
GroupKeyManagementCluster gGroupKeyManagement;
IdentifyCluster gIdentify;
GroupsCluster gGroups;
OnOffCluster gOnOff;
DescriptorCluster gDescriptor1(kLightEndpoint);
// Set on the first InitDataModel call, so later calls do not register endpoints or clusters twice.
bool gRegistered = false;

// Each device type pairs an id with a revision. The Descriptor writes them at tags 0 and 1, and
// each endpoint registers exactly one.
constexpr app::DeviceType kRootNodeTypes[] = {{0x0016, 1}};
constexpr app::DeviceType kLightTypes[] = {{0x0100, 1}};

}  // namespace

namespace app {
// Defined in commissioning.cpp.
void RegisterCommissioningClusters(EndpointId root);
void RegisterRootClustersAfterCommissioning();
}  // namespace app

namespace app::DataModel {

// Storage must be set before the Load calls, or the restores would find no storage and keep
// defaults. Registration happens once. Load runs on every call, so calling this again re-reads
// persisted values and reapplies the start-up rule.
CHIP_ERROR InitDataModel(PersistentStorageDelegate* storage) {
    gStorage = storage;
    if (!gRegistered) {
        gRegistered = true;
        RegisterEndpoint(kRootEndpoint, kRootNodeTypes, 1);
        RegisterEndpoint(kLightEndpoint, kLightTypes, 1);
        // Endpoint 0 in the order of its descriptor.
        RegisterCluster(&gDescriptor0);
        RegisterCluster(&gAccessControl);
        RegisterCluster(&gBasicInformation);
        RegisterCommissioningClusters(kRootEndpoint);  // General Commissioning
        RegisterCluster(&gGeneralDiagnostics);
        RegisterRootClustersAfterCommissioning();  // Administrator Commissioning, Operational Credentials
        RegisterCluster(&gGroupKeyManagement);
        RegisterCluster(&gIdentify);
        RegisterCluster(&gGroups);
        RegisterCluster(&gOnOff);
        RegisterCluster(&gDescriptor1);
    }
    // Loading comes after registration, so OnOff's forced SetOnOff reports through a cluster that
    // is already registered.
    gBasicInformation.Load();
    gOnOff.Load();
    return CHIP_NO_ERROR;
}

// Deletes exactly the five keys that StoreAttribute writes in this file. Any new persisted
// attribute must be added to this table, or its value will survive an erase. In-memory values are
// left as they are until the next Load.
void EraseDataModel() {
    static const ConcreteAttributePath kPersisted[] = {{kLightEndpoint, 6, 0x0000},
                                                       {kLightEndpoint, 6, 0x4003},
                                                       {kRootEndpoint, 0x28, 0x05},
                                                       {kRootEndpoint, 0x28, 0x06},
                                                       {kRootEndpoint, 0x28, 0x10}};
    for (const auto& p : kPersisted) {
        char key[32];
        AttributeKey(key, p.mEndpointId, p.mClusterId, p.mAttributeId);
        // Without storage there is nothing to delete, and the loop only rebuilds keys.
        if (gStorage != nullptr) {
            gStorage->SyncDeleteKeyValue(key);
        }
    }
}

}  // namespace app::DataModel

namespace app::Clusters::OnOff::Attributes {

// Only the light endpoint has this attribute. A null output pointer also returns
// UnsupportedEndpoint.
Status OnOff::Get(EndpointId endpoint, bool* value) {
    if (endpoint != kLightEndpoint || value == nullptr) {
        return Status::UnsupportedEndpoint;
    }
    *value = gOnOff.GetOnOff();
    return Status::Success;
}

// Goes through SetOnOff without force, so setting the current value neither stores nor reports.
Status OnOff::Set(EndpointId endpoint, bool value) {
    if (endpoint != kLightEndpoint) {
        return Status::UnsupportedEndpoint;
    }
    gOnOff.SetOnOff(value);
    return Status::Success;
}

// The in-memory kStartUpNull is mapped back to a nullable null.
Status StartUpOnOff::Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value) {
    if (endpoint != kLightEndpoint) {
        return Status::UnsupportedEndpoint;
    }
    const uint8_t v = gOnOff.GetStartUpOnOff();
    if (v == OnOffCluster::kStartUpNull) {
        value.SetNull();
    } else {
        value.SetNonNull(StartUpOnOffEnum(v));
    }
    return Status::Success;
}

// The range check happens in SetStartUpOnOff, so enum values above 2 give ConstraintError.
Status StartUpOnOff::Set(EndpointId endpoint, StartUpOnOffEnum value) {
    return endpoint == kLightEndpoint ? gOnOff.SetStartUpOnOff(uint8_t(value)) : Status::UnsupportedEndpoint;
}

// Stores kStartUpNull, which makes the next Load keep the restored state.
Status StartUpOnOff::SetNull(EndpointId endpoint) {
    return endpoint == kLightEndpoint ? gOnOff.SetStartUpOnOff(OnOffCluster::kStartUpNull)
                                      : Status::UnsupportedEndpoint;
}

}  // namespace app::Clusters::OnOff::Attributes

}  // namespace chip

// A function-local static, created on first call.
OnOffServer& OnOffServer::Instance() {
    static OnOffServer instance;
    return instance;
}

// The bool argument is ignored. The command id alone picks Off, On or Toggle, and each one goes
// through SetOnOff without force.
chip::Protocols::InteractionModel::Status OnOffServer::setOnOffValue(chip::EndpointId endpoint, chip::CommandId command,
                                                                     bool) {
    if (endpoint != chip::kLightEndpoint) {
        return chip::Protocols::InteractionModel::Status::UnsupportedEndpoint;
    }
    switch (command) {
        case chip::app::Clusters::OnOff::Commands::Off:
            chip::gOnOff.SetOnOff(false);
            return chip::Protocols::InteractionModel::Status::Success;
        case chip::app::Clusters::OnOff::Commands::On:
            chip::gOnOff.SetOnOff(true);
            return chip::Protocols::InteractionModel::Status::Success;
        case chip::app::Clusters::OnOff::Commands::Toggle:
            chip::gOnOff.SetOnOff(!chip::gOnOff.GetOnOff());
            return chip::Protocols::InteractionModel::Status::Success;
        default:
            return chip::Protocols::InteractionModel::Status::UnsupportedCommand;
    }
}

// Forwards to the attribute accessor, so it follows the same endpoint and null checks.
chip::Protocols::InteractionModel::Status OnOffServer::getOnOffValue(chip::EndpointId endpoint, bool* value) {
    return chip::app::Clusters::OnOff::Attributes::OnOff::Get(endpoint, value);
}

// Pushes the new object onto the head of the global list, where IdentifyCluster's lookups will
// find it. It stays there until the destructor unlinks it.
Identify::Identify(chip::EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
                   chip::app::Clusters::Identify::IdentifyTypeEnum identifyType,
                   onEffectIdentifierCb onEffectIdentifier,
                   chip::app::Clusters::Identify::EffectIdentifierEnum effectIdentifier,
                   chip::app::Clusters::Identify::EffectVariantEnum effectVariant)
    : mEndpoint(endpoint),
      mOnIdentifyStart(onIdentifyStart),
      mOnIdentifyStop(onIdentifyStop),
      mIdentifyType(identifyType),
      mOnEffectIdentifier(onEffectIdentifier),
      mCurrentEffectIdentifier(effectIdentifier),
      mEffectVariant(effectVariant) {
    mNext = chip::gIdentifyList;
    chip::gIdentifyList = this;
}

// Walks the list through a pointer to each link and splices this object out where it is found. If
// it is not in the list, nothing changes.
Identify::~Identify() {
    for (Identify** link = &chip::gIdentifyList; *link != nullptr; link = &(*link)->mNext) {
        if (*link == this) {
            *link = mNext;
            return;
        }
    }
}
