// Interaction Model engine (see interaction_model.h).
//
// A read or subscription is a ReadHandler that walks its paths with a
// cursor (path, cluster, attribute) and fills one report message at a time;
// an attribute that does not fit the current message is kept as pending and
// opens the next one. The peer's StatusResponse to a chunk asks for the
// next. A subscription, once primed, is reported by a single engine timer:
// changed attributes after the minimum interval, an empty report at the
// maximum interval, each report on a new exchange that the peer must
// acknowledge with a StatusResponse, or the subscription ends.
#include "lib/matter_core/interaction_model.h"

namespace chip::app {
namespace {

using Messaging::ExchangeContext;
using TLV::ContextTag;

// Opcodes of the Interaction Model protocol. OnMessageReceived dispatches requests on them, and
// each reply built in this file is sent under one of them.
constexpr uint8_t kOpStatusResponse = 0x01;
constexpr uint8_t kOpReadRequest = 0x02;
constexpr uint8_t kOpSubscribeRequest = 0x03;
constexpr uint8_t kOpSubscribeResponse = 0x04;
constexpr uint8_t kOpReportData = 0x05;
constexpr uint8_t kOpWriteRequest = 0x06;
constexpr uint8_t kOpWriteResponse = 0x07;
constexpr uint8_t kOpInvokeRequest = 0x08;
constexpr uint8_t kOpInvokeResponse = 0x09;
constexpr uint8_t kOpTimedRequest = 0x0A;
// The revision is written under the 0xFF context tag as the last field of every StatusResponse,
// ReportData, SubscribeResponse, WriteResponse and InvokeResponse built here.
constexpr uint8_t kInteractionModelRevision = 11;
constexpr TLV::Tag kImRevisionTag = ContextTag(0xFF);
// Bytes held back from the writer while attribute reports fill a chunk. They are released before
// the reports array, the MoreChunkedMessages or SuppressResponse flag, the revision and the outer
// structure are closed, so these closing fields always fit.
constexpr size_t kCloseReserve = 16;
// How long the peer has to answer a report chunk with a StatusResponse. OnResponseTimeout then
// ends the read or subscription.
constexpr uint32_t kReportResponseTimeoutMs = 10000;
// Per-fabric cap, checked in HandleRead. It counts every subscription handler of the fabric,
// primed or still priming.
constexpr uint8_t kMaxSubscriptionsPerFabric = 3;
// Global attributes every cluster reports, appended after the cluster's own attribute ids in the
// order given here.
constexpr AttributeId kGlobalAttributes[] = {Globals::kGeneratedCommandList, Globals::kAcceptedCommandList,
                                             Globals::kAttributeList, Globals::kFeatureMap, Globals::kClusterRevision};
constexpr size_t kGlobalCount = sizeof(kGlobalAttributes) / sizeof(kGlobalAttributes[0]);

// One registered endpoint and the device types it reports, as handed to GetDeviceTypes.
struct EndpointEntry {
    EndpointId id;
    const DeviceType* types;
    size_t typeCount;
};
constexpr size_t kMaxEndpoints = 4;
// Fixed registry. Endpoints past kMaxEndpoints are dropped by RegisterEndpoint without an error.
EndpointEntry gEndpoints[kMaxEndpoints];
size_t gEndpointCount = 0;
// Head of the singly linked cluster list, chained through ClusterServer::mNext in registration
// order.
ClusterServer* gClusters = nullptr;
InteractionModelEngine gEngine;

// A cluster with 3 own attributes yields 3 + 5 = 8, the range of indexes AttributeAt accepts.
size_t AttributeCount(const ClusterServer& c) {
    return c.GetInfo().attributes.size() + kGlobalCount;
}

// Index i walks the cluster's own ids first, then the globals. With 3 own ids, i = 3 gives
// kGlobalAttributes[0] and i = 7 gives the last global. Indexes at or past AttributeCount read
// past the table, so callers stay below it.
AttributeId AttributeAt(const ClusterServer& c, size_t i) {
    const auto& ids = c.GetInfo().attributes;
    return i < ids.size() ? ids[i] : kGlobalAttributes[i - ids.size()];
}

// Linear search over own and global ids, so a global attribute id is found for every cluster.
bool HasAttribute(const ClusterServer& c, AttributeId id) {
    const size_t n = AttributeCount(c);
    for (size_t i = 0; i < n; i++) {
        if (AttributeAt(c, i) == id) {
            return true;
        }
    }
    return false;
}

bool HasCommand(std::span<const CommandId> ids, CommandId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Writes an AttributePathIB as a TLV list holding endpoint (2), cluster (3) and attribute (4). The
// node and list-index parts are never written.
CHIP_ERROR EncodeAttributePath(TLV::TLVWriter& w, TLV::Tag tag, const ConcreteAttributePath& p) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_List, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(2), p.mEndpointId));
    ReturnErrorOnFailure(w.Put(ContextTag(3), p.mClusterId));
    ReturnErrorOnFailure(w.Put(ContextTag(4), p.mAttributeId));
    return w.EndContainer(outer);
}

// StatusIB: the IM status under tag 0, plus the cluster-specific status under tag 1 only when
// hasClusterStatus is set.
CHIP_ERROR EncodeStatusIB(TLV::TLVWriter& w, TLV::Tag tag, Status status, bool hasClusterStatus = false,
                          uint8_t clusterStatus = 0) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(0), uint8_t(status)));
    if (hasClusterStatus) {
        ReturnErrorOnFailure(w.Put(ContextTag(1), clusterStatus));
    }
    return w.EndContainer(outer);
}

// AttributeStatusIB: an anonymous structure with the path (0) and StatusIB (1). Callers wrap it in
// a further anonymous structure when it goes into a report.
CHIP_ERROR EncodeAttributeStatus(TLV::TLVWriter& w, const ConcreteAttributePath& p, Status status) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(EncodeAttributePath(w, ContextTag(0), p));
    ReturnErrorOnFailure(EncodeStatusIB(w, ContextTag(1), status));
    return w.EndContainer(outer);
}

// AttributePathIB of a request: a list of optional parts.
CHIP_ERROR DecodeAttributePath(TLV::TLVReader& r, AttributePathParams& p, bool& hasListIndex, bool& listIndexNull) {
    TLV::TLVType outer;
    // The path must be a TLV list. Parts that are absent leave the matching has* flag and field of
    // p untouched, so the caller passes a freshly constructed p.
    VerifyOrReturnError(r.GetType() == TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    ReturnErrorOnFailure(r.EnterContainer(outer));
    hasListIndex = false;
    listIndexNull = false;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(TLV::IsContextTag(r.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
        switch (TLV::TagNumOfContextTag(r.GetTag())) {
            case 0:
            case 1:
                // Tag compression and node id are accepted and ignored, so a path naming another
                // node is handled as if it named this one.
                break;  // tag compression, node
            case 2:
                ReturnErrorOnFailure(r.Get(p.endpoint));
                p.hasEndpoint = true;
                break;
            case 3:
                ReturnErrorOnFailure(r.Get(p.cluster));
                p.hasCluster = true;
                break;
            case 4:
                ReturnErrorOnFailure(r.Get(p.attribute));
                p.hasAttribute = true;
                break;
            case 5:
                hasListIndex = true;
                // Only the presence of a list index and whether it is null are kept. Its value is
                // not read.
                listIndexNull = r.GetType() == TLV::kTLVType_Null;
                break;
            default:
                return CHIP_ERROR_INVALID_TLV_TAG;
        }
    }
    // The loop ends only on END_OF_TLV. Any other reader error is returned before the container is
    // exited.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(outer);
}

}  // namespace

// ---- registry ----

void RegisterEndpoint(EndpointId endpoint, const DeviceType* types, size_t typeCount) {
    // Endpoints past the fourth are ignored without an error, so EndpointExists and GetDeviceTypes
    // never see them.
    if (gEndpointCount < kMaxEndpoints) {
        gEndpoints[gEndpointCount++] = EndpointEntry{endpoint, types, typeCount};
    }
}

void RegisterCluster(ClusterServer* cluster) {
    // Kept in registration order: endpoint by endpoint, as reported.
    uint32_t v = 0;
    // Each cluster starts from a random data version, so a version a client cached from an earlier
    // run is unlikely to match a DataVersionFilter after a restart.
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&v), sizeof(v));
    cluster->SetDataVersion(v);
    cluster->mNext = nullptr;
    // Walks to the tail so the list keeps registration order. Wildcard reads report clusters in
    // that order.
    ClusterServer** link = &gClusters;
    while (*link != nullptr) {
        link = &(*link)->mNext;
    }
    *link = cluster;
}

ClusterServer* FirstCluster() {
    return gClusters;
}

// Linear search; the first cluster registered for (endpoint, cluster) wins if a pair is registered
// twice.
ClusterServer* FindCluster(EndpointId endpoint, ClusterId cluster) {
    for (ClusterServer* c = gClusters; c != nullptr; c = c->mNext) {
        if (c->GetEndpoint() == endpoint && c->GetClusterId() == cluster) {
            return c;
        }
    }
    return nullptr;
}

bool EndpointExists(EndpointId endpoint) {
    for (size_t i = 0; i < gEndpointCount; i++) {
        if (gEndpoints[i].id == endpoint) {
            return true;
        }
    }
    return false;
}

// Copies at most max ids in registration order and returns how many were written.
size_t GetEndpoints(EndpointId* out, size_t max) {
    size_t n = 0;
    for (size_t i = 0; i < gEndpointCount && n < max; i++) {
        out[n++] = gEndpoints[i].id;
    }
    return n;
}

// An unknown endpoint yields nullptr and 0.
size_t GetDeviceTypes(EndpointId endpoint, const DeviceType*& types) {
    for (size_t i = 0; i < gEndpointCount; i++) {
        if (gEndpoints[i].id == endpoint) {
            types = gEndpoints[i].types;
            return gEndpoints[i].typeCount;
        }
    }
    types = nullptr;
    return 0;
}

// Bumping the data version makes DataVersionFilters that carry the old version stop matching. The
// engine then marks the path dirty for every subscription whose paths match it.
void ClusterServer::MarkDirty(AttributeId id) {
    mDataVersion++;
    InteractionModelEngine::GetInstance()->OnAttributeChanged(ConcreteAttributePath{mEndpoint, mCluster, id});
}

// ---- commands ----

void CommandHandler::AddStatus(const ConcreteCommandPath& path, Status status, uint8_t clusterStatus,
                               bool hasClusterStatus) {
    // A handler answers once. Later AddStatus calls are ignored, as is any status after
    // PrepareResponse.
    if (mResponded) {
        return;
    }
    mResponded = true;
    TLV::TLVType ib;
    TLV::TLVType cs;
    TLV::TLVType p;
    // CommandStatusIB: an anonymous InvokeResponseIB holding tag 1, which wraps the CommandPathIB
    // list (endpoint 0, cluster 1, command 2) and the StatusIB.
    mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, ib);
    mWriter.StartContainer(ContextTag(1), TLV::kTLVType_Structure, cs);
    mWriter.StartContainer(ContextTag(0), TLV::kTLVType_List, p);
    mWriter.Put(ContextTag(0), path.mEndpointId);
    mWriter.Put(ContextTag(1), path.mClusterId);
    mWriter.Put(ContextTag(2), path.mCommandId);
    mWriter.EndContainer(p);
    // Writer errors are not checked here. They surface later through w.Error() in
    // FinishActionResponse as a ResourceExhausted status.
    EncodeStatusIB(mWriter, ContextTag(1), status, hasClusterStatus, clusterStatus);
    mWriter.EndContainer(cs);
    mWriter.EndContainer(ib);
}

// Opens a CommandDataIB and returns the writer, positioned inside its fields structure (tag 1),
// for the cluster to encode the response fields. Returns nullptr when a response or status was
// already added. The caller must then call FinishResponse to close the three containers.
TLV::TLVWriter* CommandHandler::PrepareResponse(const ConcreteCommandPath& path, CommandId responseId) {
    if (mResponded) {
        return nullptr;
    }
    mResponded = true;
    mOpen = true;
    TLV::TLVType p;
    // The three outer container types are kept in mOuter because they are closed later, in
    // FinishResponse, from a different call.
    mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, mOuter[0]);
    mWriter.StartContainer(ContextTag(0), TLV::kTLVType_Structure, mOuter[1]);
    mWriter.StartContainer(ContextTag(0), TLV::kTLVType_List, p);
    mWriter.Put(ContextTag(0), path.mEndpointId);
    mWriter.Put(ContextTag(1), path.mClusterId);
    mWriter.Put(ContextTag(2), responseId);
    mWriter.EndContainer(p);
    mWriter.StartContainer(ContextTag(1), TLV::kTLVType_Structure, mOuter[2]);
    return &mWriter;
}

CHIP_ERROR CommandHandler::FinishResponse() {
    // FinishResponse without a prior successful PrepareResponse is refused, so containers are
    // never closed twice.
    VerifyOrReturnError(mOpen, CHIP_ERROR_INCORRECT_STATE);
    mOpen = false;
    mWriter.EndContainer(mOuter[2]);
    mWriter.EndContainer(mOuter[1]);
    return mWriter.EndContainer(mOuter[0]);
}

// ---- engine ----

struct InteractionModelEngine::ReadHandler {
    bool inUse = false;
    bool subscription = false;
    bool primed = false;
    // Set when the last chunk was cut short. The peer's StatusResponse then makes
    // HandleStatusResponse send the next chunk.
    bool moreChunks = false;
    // True while a subscription report walks only reportList, the dirty paths copied at report
    // time, instead of the request's paths.
    bool reportDirtyOnly = false;
    // Exchange of the chunk waiting for the peer's answer. A primed subscription between reports
    // has none, which is how ScheduleReports and RunReports tell an idle subscription from a busy
    // one.
    ExchangeContext* ec = nullptr;
    // Held so later reports can open new exchanges on the subscriber's session after the priming
    // exchange has closed.
    Messaging::SessionHandle session;
    AccessContext access;
    AttributePathParams paths[kMaxPaths];
    uint8_t pathCount = 0;
    // From the request's DataVersionFilters. A wildcard walk skips a cluster whose current data
    // version equals the filtered one.
    struct VersionFilter {
        EndpointId endpoint;
        ClusterId cluster;
        DataVersion version;
    } filters[kMaxPaths];
    uint8_t filterCount = 0;
    // cursor
    uint8_t pathIndex = 0;
    // Cluster currently walked by a wildcard path. nullptr together with attrIndex 0 means the
    // path has not started yet.
    ClusterServer* cluster = nullptr;
    size_t attrIndex = 0;
    // For a concrete path, set once its attribute has been handed out. The next step then moves to
    // the following path, so each concrete path is emitted once.
    bool concreteDone = false;
    // An attribute that did not fit the previous chunk. It is emitted first in the next chunk,
    // before the cursor moves on.
    bool hasPending = false;
    ConcreteAttributePath pending;
    // subscription
    uint32_t subscriptionId = 0;
    uint16_t minInterval = 0;
    uint16_t maxInterval = 0;
    // Set when a report's last chunk is acknowledged. Both the min and max interval deadlines
    // count from it.
    uint64_t lastReportMs = 0;
    ConcreteAttributePath dirty[kMaxDirtyPaths];
    uint8_t dirtyCount = 0;
    // More distinct dirty paths than dirty[] holds. The next report then walks every path of the
    // request again.
    bool dirtyOverflow = false;
    uint8_t reportIndex = 0;  // dirty-only reports: next dirty entry
    // Snapshot of dirty[] taken when a report starts, so changes arriving while chunks are in
    // flight collect in dirty[] for the following report.
    ConcreteAttributePath reportList[kMaxDirtyPaths];
    uint8_t reportCount = 0;

    // Restarts the walk at the first path and drops any pending attribute. Subscription settings
    // and dirty state are kept.
    void ResetCursor() {
        pathIndex = 0;
        cluster = nullptr;
        attrIndex = 0;
        concreteDone = false;
        hasPending = false;
        reportIndex = 0;
    }
    // Matches on endpoint, cluster and exact version. A cluster that changed since the client's
    // version is reported again.
    bool Filtered(const ClusterServer& c) const {
        for (uint8_t i = 0; i < filterCount; i++) {
            if (filters[i].endpoint == c.GetEndpoint() && filters[i].cluster == c.GetClusterId() &&
                filters[i].version == c.GetDataVersion()) {
                return true;
            }
        }
        return false;
    }
};

InteractionModelEngine* InteractionModelEngine::GetInstance() {
    return &gEngine;
}

CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* exchanges, FabricTable* fabrics) {
    mExchanges = exchanges;
    mFabrics = fabrics;
    // The handler table is allocated and constructed only on the first Init. A later Init reuses
    // it with its handlers in place.
    if (mHandlers == nullptr) {
        void* mem = Platform::MemoryCalloc(kMaxHandlers, sizeof(ReadHandler));
        VerifyOrReturnError(mem != nullptr, CHIP_ERROR_NO_MEMORY);
        mHandlers = static_cast<ReadHandler*>(mem);
        for (size_t i = 0; i < kMaxHandlers; i++) {
            new (&mHandlers[i]) ReadHandler();
        }
    }
    // The subscription id counter starts at a random value and increments per subscription,
    // wrapping on overflow.
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&mNextSubscriptionId), sizeof(mNextSubscriptionId));
    return mExchanges->RegisterUnsolicitedMessageHandler(Protocols::kInteractionModel, this);
}

void InteractionModelEngine::Shutdown() {
    // Cancelled first so no report pass runs while the handlers are torn down.
    DeviceLayer::SystemLayer().CancelTimer(OnReportTimer, this);
    if (mHandlers != nullptr) {
        for (size_t i = 0; i < kMaxHandlers; i++) {
            if (mHandlers[i].inUse) {
                ReleaseHandler(mHandlers[i]);
            }
        }
        Platform::MemoryFree(mHandlers);
        mHandlers = nullptr;
    }
}

// Builds the subject from the exchange's session. PASE gives no subject id, CASE gives the peer
// node id and its CASE authenticated tags, and any other session type keeps authMode kNone. The
// fabric index is taken in every case.
AccessContext InteractionModelEngine::MakeAccessContext(ExchangeContext* ec) const {
    AccessContext a;
    Messaging::Session* s = ec->GetSession().session;
    a.session = s;
    a.subject.fabricIndex = s->fabricIndex;
    if (s->type == Messaging::SessionType::kPASE) {
        a.subject.authMode = Access::AuthMode::kPase;
    } else if (s->type == Messaging::SessionType::kCASE) {
        a.subject.authMode = Access::AuthMode::kCase;
        a.subject.subject = s->peerNodeId;
        std::memcpy(a.subject.cats, s->peerCaseAuthTags, sizeof(a.subject.cats));
    }
    return a;
}

void InteractionModelEngine::SendStatusResponse(ExchangeContext* ec, Status status) {
    uint8_t buf[16];
    TLV::TLVWriter w;
    w.Init(buf, sizeof(buf));
    TLV::TLVType outer;
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    w.Put(ContextTag(0), uint8_t(status));
    w.Put(kImRevisionTag, kInteractionModelRevision);
    w.EndContainer(outer);
    ec->SendMessage(Protocols::kInteractionModel, kOpStatusResponse, buf, w.GetLengthWritten());
}

void InteractionModelEngine::OnMessageReceived(ExchangeContext* ec, const Messaging::PayloadHeader& header,
                                               const uint8_t* payload, size_t length) {
    // Nothing is answered on an unsecured session; the exchange is only closed.
    if (!ec->GetSession()->IsSecure()) {
        ec->Close();
        return;
    }
    switch (header.opcode) {
        case kOpReadRequest:
            HandleRead(ec, payload, length, /*subscribe=*/false);
            break;
        case kOpSubscribeRequest:
            HandleRead(ec, payload, length, /*subscribe=*/true);
            break;
        case kOpWriteRequest:
            HandleWrite(ec, payload, length);
            break;
        case kOpInvokeRequest:
            HandleInvoke(ec, payload, length);
            break;
        case kOpTimedRequest:
            HandleTimedRequest(ec, payload, length);
            break;
        case kOpStatusResponse:
            HandleStatusResponse(ec, payload, length);
            break;
        // An opcode this engine does not serve gets InvalidAction and ends the exchange.
        default:
            SendStatusResponse(ec, Status::InvalidAction);
            ec->Close();
            break;
    }
}

void InteractionModelEngine::OnResponseTimeout(ExchangeContext* ec) {
    for (size_t i = 0; i < kMaxHandlers; i++) {
        ReadHandler& h = mHandlers[i];
        if (h.inUse && h.ec == ec) {
            ChipLogProgress(InteractionModel, "Subscription 0x%08lx: peer did not answer, ending it",
                            static_cast<unsigned long>(h.subscriptionId));
            // The exchange is cleared first so ReleaseHandler does not close an exchange the
            // exchange layer is already timing out.
            h.ec = nullptr;
            ReleaseHandler(h);
        }
    }
}

void InteractionModelEngine::OnExchangeClosing(ExchangeContext* ec) {
    for (size_t i = 0; i < kMaxHandlers; i++) {
        // The exchange is closing on its own, so the handler forgets it before release instead of
        // closing it again.
        if (mHandlers[i].inUse && mHandlers[i].ec == ec) {
            mHandlers[i].ec = nullptr;
            ReleaseHandler(mHandlers[i]);
        }
    }
    // A timed slot bound to this exchange becomes free, so it cannot be matched by a later
    // exchange.
    for (auto& t : mTimed) {
        if (t.ec == ec) {
            t.ec = nullptr;
        }
    }
}

void InteractionModelEngine::ReleaseHandler(ReadHandler& h) {
    if (h.ec != nullptr) {
        ExchangeContext* ec = h.ec;
        h.ec = nullptr;
        // The delegate is cleared before Close so closing does not call back into
        // OnExchangeClosing for this handler.
        ec->SetDelegate(nullptr);
        ec->Close();
    }
    // Destroying and reconstructing resets every field, inUse included, and frees the slot.
    // ScheduleReports then drops the handler's deadline from the timer.
    h.~ReadHandler();
    new (&h) ReadHandler();
    ScheduleReports();
}

size_t InteractionModelEngine::GetNumActiveSubscriptions() const {
    size_t n = 0;
    // Only primed subscriptions count. One still sending its priming report does not.
    for (size_t i = 0; i < kMaxHandlers && mHandlers != nullptr; i++) {
        n += (mHandlers[i].inUse && mHandlers[i].subscription && mHandlers[i].primed) ? 1 : 0;
    }
    return n;
}

void InteractionModelEngine::ShutdownSubscriptionsForFabric(FabricIndex fabric) {
    for (size_t i = 0; i < kMaxHandlers && mHandlers != nullptr; i++) {
        // Every handler of that fabric is released, plain reads included, not only subscriptions.
        if (mHandlers[i].inUse && mHandlers[i].access.subject.fabricIndex == fabric) {
            ReleaseHandler(mHandlers[i]);
        }
    }
}

// ---- reads and subscriptions ----

void InteractionModelEngine::HandleRead(ExchangeContext* ec, const uint8_t* p, size_t n, bool subscribe) {
    ReadHandler* h = nullptr;
    // The first free slot is taken even for a subscribe that the per-fabric check may still
    // refuse.
    for (size_t i = 0; i < kMaxHandlers; i++) {
        if (!mHandlers[i].inUse) {
            h = &mHandlers[i];
            break;
        }
    }
    const AccessContext access = MakeAccessContext(ec);
    if (subscribe) {
        // Room for this subscriber: its fabric's share of the table.
        uint8_t perFabric = 0;
        // Counts this fabric's subscription handlers, priming ones included. With
        // kMaxSubscriptionsPerFabric at 3, a fourth subscribe from one fabric gets
        // ResourceExhausted even when slots are free.
        for (size_t i = 0; i < kMaxHandlers; i++) {
            const ReadHandler& o = mHandlers[i];
            if (o.inUse && o.subscription && o.access.subject.fabricIndex == access.subject.fabricIndex) {
                perFabric++;
            }
        }
        if (perFabric >= kMaxSubscriptionsPerFabric) {
            h = nullptr;
        }
    }
    if (h == nullptr) {
        SendStatusResponse(ec, Status::ResourceExhausted);
        ec->Close();
        return;
    }
    ReadHandler& r = *h;
    // The slot is reset before parsing because the lambda fills it directly. inUse stays false
    // until the request is accepted, so a rejected request leaves the slot free.
    r = ReadHandler();
    r.access = access;
    r.subscription = subscribe;
    bool keepSubscriptions = true;

    // Parses ReadRequest or SubscribeRequest into r. Any failure turns into InvalidAction below.
    auto parse = [&]() -> CHIP_ERROR {
        TLV::TLVReader rd;
        rd.Init(p, n);
        TLV::TLVType outer;
        ReturnErrorOnFailure(rd.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(rd.EnterContainer(outer));
        // Tag numbers of the same fields differ between read and subscribe.
        const uint32_t kAttrTag = subscribe ? 3 : 0;
        const uint32_t kFilteredTag = subscribe ? 7 : 3;
        const uint32_t kVersionTag = subscribe ? 8 : 4;
        CHIP_ERROR err;
        while ((err = rd.Next()) == CHIP_NO_ERROR) {
            if (!TLV::IsContextTag(rd.GetTag())) {
                continue;
            }
            const uint32_t tag = TLV::TagNumOfContextTag(rd.GetTag());
            if (subscribe && tag == 0) {
                ReturnErrorOnFailure(rd.Get(keepSubscriptions));
            } else if (subscribe && tag == 1) {
                ReturnErrorOnFailure(rd.Get(r.minInterval));
            } else if (subscribe && tag == 2) {
                ReturnErrorOnFailure(rd.Get(r.maxInterval));
            } else if (tag == kAttrTag) {
                TLV::TLVType arr;
                ReturnErrorOnFailure(rd.EnterContainer(arr));
                while ((err = rd.Next()) == CHIP_NO_ERROR) {
                    // More paths than kMaxPaths fail the whole request rather than being
                    // truncated.
                    VerifyOrReturnError(r.pathCount < kMaxPaths, CHIP_ERROR_NO_MEMORY);
                    bool hasListIndex = false;
                    bool listIndexNull = false;
                    ReturnErrorOnFailure(DecodeAttributePath(rd, r.paths[r.pathCount], hasListIndex, listIndexNull));
                    // A path carrying a list index, null or not, fails the request.
                    VerifyOrReturnError(!hasListIndex, CHIP_ERROR_INVALID_ARGUMENT);
                    r.pathCount++;
                }
                VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
                ReturnErrorOnFailure(rd.ExitContainer(arr));
            } else if (tag == kFilteredTag) {
                ReturnErrorOnFailure(rd.Get(r.access.fabricFiltered));
            } else if (tag == kVersionTag) {
                // DataVersionFilterIB: {0: ClusterPath {1 node, 2 endpoint,
                // 3 cluster}, 1: DataVersion}
                TLV::TLVType arr;
                ReturnErrorOnFailure(rd.EnterContainer(arr));
                while ((err = rd.Next()) == CHIP_NO_ERROR) {
                    // Filters past kMaxPaths are ignored; the outer Next simply steps over the
                    // element.
                    if (r.filterCount >= kMaxPaths) {
                        continue;
                    }
                    auto& f = r.filters[r.filterCount];
                    TLV::TLVType st;
                    TLV::TLVType cp;
                    ReturnErrorOnFailure(rd.EnterContainer(st));
                    // Each filter must be a structure whose first element is the cluster path
                    // under tag 0 and whose next element is the version under tag 1. Any other
                    // order fails the request.
                    ReturnErrorOnFailure(rd.Next(ContextTag(0)));
                    ReturnErrorOnFailure(rd.EnterContainer(cp));
                    while ((err = rd.Next()) == CHIP_NO_ERROR) {
                        const uint32_t t = TLV::TagNumOfContextTag(rd.GetTag());
                        if (t == 1) {
                            ReturnErrorOnFailure(rd.Get(f.endpoint));
                        } else if (t == 2) {
                            ReturnErrorOnFailure(rd.Get(f.cluster));
                        }
                    }
                    ReturnErrorOnFailure(rd.ExitContainer(cp));
                    ReturnErrorOnFailure(rd.Next(ContextTag(1)));
                    ReturnErrorOnFailure(rd.Get(f.version));
                    ReturnErrorOnFailure(rd.ExitContainer(st));
                    r.filterCount++;
                }
                ReturnErrorOnFailure(rd.ExitContainer(arr));
            }
        }
        VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
        return rd.ExitContainer(outer);
    };
    // The slot is reset again on failure so nothing partially parsed stays in it.
    if (!parse().IsSuccess()) {
        r = ReadHandler();
        SendStatusResponse(ec, Status::InvalidAction);
        ec->Close();
        return;
    }
    if (subscribe) {
        // KeepSubscriptions false ends this subject's existing subscriptions on the same fabric.
        // The new handler is not in use yet, so it is never among them.
        if (!keepSubscriptions) {
            for (size_t i = 0; i < kMaxHandlers; i++) {
                ReadHandler& o = mHandlers[i];
                if (o.inUse && o.subscription && o.access.subject.fabricIndex == r.access.subject.fabricIndex &&
                    o.access.subject.subject == r.access.subject.subject) {
                    ReleaseHandler(o);
                }
            }
        }
        // An inverted interval range is refused.
        if (r.maxInterval < r.minInterval) {
            r = ReadHandler();
            SendStatusResponse(ec, Status::InvalidAction);
            ec->Close();
            return;
        }
        // Plain reads keep subscriptionId 0 and no session; only subscriptions report again later.
        r.subscriptionId = mNextSubscriptionId++;
        r.session = ec->GetSession();
    }
    // The handler becomes live only now. SendNextChunk sends the first, priming, chunk on the
    // request's exchange.
    r.inUse = true;
    r.ec = ec;
    if (!SendNextChunk(r).IsSuccess()) {
        ReleaseHandler(r);
    }
}

// Builds one ReportData from the handler's cursor into a heap buffer and sends it on h.ec.
// Attributes are added until one does not fit; that one is kept as pending and MoreChunkedMessages
// is set. A chunk that ends a plain read also ends its exchange and resets the handler.
CHIP_ERROR InteractionModelEngine::SendNextChunk(ReadHandler& h) {
    auto* buf = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxPayload));
    VerifyOrReturnError(buf != nullptr, CHIP_ERROR_NO_MEMORY);
    TLV::TLVWriter w;
    w.Init(buf, kMaxPayload);
    TLV::TLVType outer;
    TLV::TLVType reports;
    // Reserved before anything is written, so the attribute loop runs out of space 16 bytes early.
    w.ReserveBuffer(kCloseReserve);
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if (h.subscription) {
        w.Put(ContextTag(0), h.subscriptionId);
    }
    bool opened = false;
    size_t written = 0;
    bool more = false;
    // When the access context has a session, it is refreshed from the held session handle as long
    // as that handle is still valid.
    if (h.access.session != nullptr) {
        h.access.session = h.session.IsValid() ? h.session.session : h.access.session;
    }

    // Encodes one concrete attribute; false when it did not fit.
    auto emit = [&](const ConcreteAttributePath& path, bool concrete) -> bool {
        // Writer copy to roll back to when the attribute, or the status replacing it, does not
        // fit.
        TLV::TLVWriter checkpoint = w;
        if (!opened) {
            // The reports array is opened lazily with the first attribute. opened is set only once
            // an attribute has been kept, so a rollback also undoes the opening.
            w.StartContainer(ContextTag(1), TLV::kTLVType_Array, reports);
        }
        ClusterServer* c = FindCluster(path.mEndpointId, path.mClusterId);
        Status st = Status::Success;
        // Checks in order: cluster, then endpoint for the status kind, then attribute, then read
        // privilege through the fabric table's access control.
        if (c == nullptr) {
            st = EndpointExists(path.mEndpointId) ? Status::UnsupportedCluster : Status::UnsupportedEndpoint;
        } else if (!HasAttribute(*c, path.mAttributeId)) {
            st = Status::UnsupportedAttribute;
        } else if (!mFabrics->Check(h.access.subject, path.mEndpointId, path.mClusterId,
                                    c->ReadPrivilege(path.mAttributeId))) {
            st = Status::UnsupportedAccess;
        }
        if (st == Status::Success) {
            TLV::TLVType ib;
            TLV::TLVType data;
            w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, ib);
            w.StartContainer(ContextTag(1), TLV::kTLVType_Structure, data);
            w.Put(ContextTag(0), c->GetDataVersion());
            EncodeAttributePath(w, ContextTag(1), path);
            TLV::TLVWriter beforeValue = w;
            const AttributeId id = path.mAttributeId;
            // FeatureMap, ClusterRevision and the three list globals are answered from the
            // cluster's static info. Every other id goes to the cluster's ReadAttribute.
            if (id == Globals::kFeatureMap) {
                w.Put(ContextTag(2), c->GetInfo().featureMap);
            } else if (id == Globals::kClusterRevision) {
                w.Put(ContextTag(2), c->GetInfo().revision);
            } else if (id == Globals::kAttributeList || id == Globals::kAcceptedCommandList ||
                       id == Globals::kGeneratedCommandList) {
                TLV::TLVType list;
                w.StartContainer(ContextTag(2), TLV::kTLVType_Array, list);
                if (id == Globals::kAttributeList) {
                    const size_t count = AttributeCount(*c);
                    for (size_t i = 0; i < count; i++) {
                        w.Put(TLV::AnonymousTag(), AttributeAt(*c, i));
                    }
                } else {
                    const auto& ids =
                        id == Globals::kAcceptedCommandList ? c->GetInfo().accepted : c->GetInfo().generated;
                    for (CommandId command : ids) {
                        w.Put(TLV::AnonymousTag(), command);
                    }
                }
                w.EndContainer(list);
            } else {
                st = c->ReadAttribute(id, h.access, w, ContextTag(2));
            }
            if (st != Status::Success) {
                // Unreadable: a status instead of data.
                w = checkpoint;
                if (!opened) {
                    w.StartContainer(ContextTag(1), TLV::kTLVType_Array, reports);
                }
                (void)beforeValue;
            } else {
                w.EndContainer(data);
                w.EndContainer(ib);
            }
        }
        if (st != Status::Success) {
            // Wildcard and dirty-only paths leave out what cannot be read, with no status, and
            // count as handled.
            if (!concrete) {
                // Wildcards skip what cannot be read.
                w = checkpoint;
                return true;
            }
            TLV::TLVType ib;
            w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, ib);
            EncodeAttributeStatus(w, path, st);
            w.EndContainer(ib);
        }
        // Out of space. The item is rolled back; if it was the first in this chunk, no chunk can
        // hold it, so a ResourceExhausted status is reported in its place and the walk goes on.
        if (!w.Error().IsSuccess()) {
            w = checkpoint;
            if (written == 0) {
                // Too large for any message: report a failure instead.
                if (!opened) {
                    w.StartContainer(ContextTag(1), TLV::kTLVType_Array, reports);
                    opened = true;
                }
                TLV::TLVType ib;
                w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, ib);
                EncodeAttributeStatus(w, path, Status::ResourceExhausted);
                w.EndContainer(ib);
                written++;
                return true;
            }
            return false;
        }
        // Kept: the array now exists and the chunk holds one more item.
        opened = true;
        written++;
        return true;
    };

    // Walk the paths from the cursor.
    bool full = false;
    if (h.hasPending) {
        // A pending attribute is emitted as concrete only when the cursor's path is concrete and
        // the report is not dirty-only. A pending attribute from a concrete path therefore reports
        // a status when it fails.
        if (emit(h.pending, !h.paths[h.pathIndex < h.pathCount ? h.pathIndex : 0].IsWildcard() && !h.reportDirtyOnly)) {
            h.hasPending = false;
        } else {
            full = true;
        }
    }
    while (!full) {
        ConcreteAttributePath next;
        bool concrete = false;
        bool found = false;
        if (h.reportDirtyOnly) {
            if (h.reportIndex < h.reportCount) {
                next = h.reportList[h.reportIndex++];
                found = true;
            }
        } else {
            // Advances the cursor over the request's paths until one yields an attribute. Any
            // cursor state left when the chunk fills lets the next chunk resume exactly there.
            while (!found && h.pathIndex < h.pathCount) {
                const AttributePathParams& p = h.paths[h.pathIndex];
                if (!p.IsWildcard()) {
                    // Second visit of a concrete path: move on and clear the flag for the next
                    // path.
                    if (h.concreteDone) {
                        h.pathIndex++;
                        h.concreteDone = false;
                        continue;
                    }
                    h.concreteDone = true;
                    next = ConcreteAttributePath{p.endpoint, p.cluster, p.attribute};
                    concrete = true;
                    found = true;
                    break;
                }
                // Start of a wildcard path: begin at the first registered cluster.
                if (h.cluster == nullptr && h.attrIndex == 0) {
                    h.cluster = FirstCluster();
                }
                while (h.cluster != nullptr && !found) {
                    ClusterServer& c = *h.cluster;
                    // A cluster takes part only if it matches the path's endpoint and cluster,
                    // when given, and no version filter covers it. A non-matching cluster gets
                    // count 0 and is passed over.
                    const bool match = (!p.hasEndpoint || p.endpoint == c.GetEndpoint()) &&
                                       (!p.hasCluster || p.cluster == c.GetClusterId()) && !h.Filtered(c);
                    const size_t count = match ? AttributeCount(c) : 0;
                    while (h.attrIndex < count) {
                        const AttributeId id = AttributeAt(c, h.attrIndex++);
                        if (!p.hasAttribute || p.attribute == id) {
                            next = ConcreteAttributePath{c.GetEndpoint(), c.GetClusterId(), id};
                            found = true;
                            break;
                        }
                    }
                    if (!found) {
                        h.cluster = h.cluster->mNext;
                        h.attrIndex = 0;
                    }
                }
                // This wildcard path is exhausted; the next path starts from a fresh cluster
                // cursor.
                if (!found) {
                    h.pathIndex++;
                    h.cluster = nullptr;
                    h.attrIndex = 0;
                }
            }
        }
        if (!found) {
            break;
        }
        // The attribute that did not fit becomes pending, and this chunk is closed with
        // MoreChunkedMessages.
        if (!emit(next, concrete)) {
            h.pending = next;
            h.hasPending = true;
            full = true;
        }
    }
    more = full;
    if (opened) {
        w.EndContainer(reports);
    }
    w.UnreserveBuffer(kCloseReserve);
    // Written after the reserve is released, so these flags always have room. SuppressResponse is
    // set only on the last chunk of a plain read, which needs no StatusResponse.
    if (more) {
        w.PutBoolean(ContextTag(3), true);
    }
    if (!h.subscription && !more) {
        w.PutBoolean(ContextTag(4), true);
    }
    w.Put(kImRevisionTag, kInteractionModelRevision);
    w.EndContainer(outer);
    CHIP_ERROR err = w.Error();
    h.moreChunks = more;
    // The peer must answer a chunk with more to come, and every subscription chunk, including the
    // last. The final chunk of a plain read expects nothing.
    const bool expectReply = more || h.subscription;
    if (err.IsSuccess()) {
        // If the answer does not come in time, OnResponseTimeout ends the read or subscription.
        h.ec->SetResponseTimeout(kReportResponseTimeoutMs);
        err = h.ec->SendMessage(Protocols::kInteractionModel, kOpReportData, buf, w.GetLengthWritten(), expectReply);
    }
    Platform::MemoryFree(buf);
    ReturnErrorOnFailure(err);
    // On a send failure this point is not reached; the caller releases the handler instead.
    if (!expectReply) {
        // A plain read is done with its last chunk.
        ExchangeContext* ec = h.ec;
        h.ec = nullptr;
        ec->SetDelegate(nullptr);
        ec->Close();
        h = ReadHandler();
    }
    return CHIP_NO_ERROR;
}

void InteractionModelEngine::HandleStatusResponse(ExchangeContext* ec, const uint8_t* p, size_t n) {
    // 0xFF stands for an unparseable StatusResponse, which is then handled like a failure status.
    uint8_t status = 0xFF;
    TLV::TLVReader rd;
    rd.Init(p, n);
    TLV::TLVType outer;
    if (rd.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()).IsSuccess() && rd.EnterContainer(outer).IsSuccess() &&
        rd.Next(ContextTag(0)).IsSuccess()) {
        rd.Get(status);
    }
    ReadHandler* h = nullptr;
    // Finds the handler waiting on this exchange. An answer on an exchange no handler owns just
    // closes it.
    for (size_t i = 0; i < kMaxHandlers; i++) {
        if (mHandlers[i].inUse && mHandlers[i].ec == ec) {
            h = &mHandlers[i];
        }
    }
    if (h == nullptr) {
        ec->Close();
        return;
    }
    // Any non-success status from the peer ends the read or subscription.
    if (status != uint8_t(Status::Success)) {
        ReleaseHandler(*h);
        return;
    }
    // More chunks are pending: send the next one on the same exchange.
    if (h->moreChunks) {
        if (!SendNextChunk(*h).IsSuccess()) {
            ReleaseHandler(*h);
        }
        return;
    }
    // A plain read whose last chunk expected an answer is finished now.
    if (!h->subscription) {
        ReleaseHandler(*h);
        return;
    }
    if (!h->primed) {
        // Priming done: confirm the subscription and its interval.
        const uint16_t maxInterval = h->maxInterval < h->minInterval ? h->minInterval : h->maxInterval;
        h->maxInterval = maxInterval == 0 ? 1 : maxInterval;
        uint8_t buf[24];
        TLV::TLVWriter w;
        w.Init(buf, sizeof(buf));
        TLV::TLVType o;
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, o);
        w.Put(ContextTag(0), h->subscriptionId);
        w.Put(ContextTag(2), h->maxInterval);
        w.Put(kImRevisionTag, kInteractionModelRevision);
        w.EndContainer(o);
        // SubscribeResponse carries the subscription id (0) and the max interval (2). The min
        // interval is not sent back.
        ec->SendMessage(Protocols::kInteractionModel, kOpSubscribeResponse, buf, w.GetLengthWritten());
        h->primed = true;
        ChipLogProgress(InteractionModel, "Subscription 0x%08lx established: intervals %u..%u s",
                        static_cast<unsigned long>(h->subscriptionId), h->minInterval, h->maxInterval);
    }
    // The report is complete. The subscription goes idle with no exchange until RunReports opens a
    // new one.
    h->ec = nullptr;
    ec->SetDelegate(nullptr);
    ec->Close();
    // Both report deadlines count from the acknowledgement of the last chunk. For example,
    // acknowledged at 5000 ms with intervals 2..60 s, a change is reported from 7000 ms and a
    // keep-alive is sent at 65000 ms.
    h->lastReportMs = Messaging::NowMs();
    // The next report starts with a fresh choice in RunReports between dirty-only and a full walk.
    h->reportDirtyOnly = false;
    ScheduleReports();
}

void InteractionModelEngine::OnAttributeChanged(const ConcreteAttributePath& path) {
    if (mHandlers == nullptr) {
        return;
    }
    for (size_t i = 0; i < kMaxHandlers; i++) {
        ReadHandler& h = mHandlers[i];
        if (!h.inUse || !h.subscription) {
            continue;
        }
        bool interested = false;
        // Only subscriptions whose request paths match the change collect it.
        for (uint8_t k = 0; k < h.pathCount && !interested; k++) {
            interested = h.paths[k].Matches(path);
        }
        if (!interested) {
            continue;
        }
        // Each distinct path is kept once however often it changes before a report.
        bool known = false;
        for (uint8_t k = 0; k < h.dirtyCount; k++) {
            const auto& d = h.dirty[k];
            known = known || (d.mEndpointId == path.mEndpointId && d.mClusterId == path.mClusterId &&
                              d.mAttributeId == path.mAttributeId);
        }
        if (!known) {
            // Past kMaxDirtyPaths distinct paths, individual tracking stops and the next report
            // repeats every path.
            if (h.dirtyCount < kMaxDirtyPaths) {
                h.dirty[h.dirtyCount++] = path;
            } else {
                h.dirtyOverflow = true;
            }
        }
    }
    // Rearms the timer, since the min interval deadline may now come earlier.
    ScheduleReports();
}

void InteractionModelEngine::ScheduleReports() {
    if (mHandlers == nullptr) {
        return;
    }
    uint64_t earliest = UINT64_MAX;
    for (size_t i = 0; i < kMaxHandlers; i++) {
        const ReadHandler& h = mHandlers[i];
        // Only primed subscriptions with no exchange in flight are scheduled. A busy one is
        // rescheduled when its acknowledgement arrives.
        if (!h.inUse || !h.subscription || !h.primed || h.ec != nullptr) {
            continue;
        }
        // The deadline is last report + max interval, or last report + min interval once something
        // is dirty. Intervals are in seconds, times in milliseconds.
        uint64_t due = h.lastReportMs + uint64_t(h.maxInterval) * 1000;
        if (h.dirtyCount > 0 || h.dirtyOverflow) {
            due = std::min(due, h.lastReportMs + uint64_t(h.minInterval) * 1000);
        }
        earliest = std::min(earliest, due);
    }
    // No idle subscription has a deadline, so the single engine timer is stopped.
    if (earliest == UINT64_MAX) {
        DeviceLayer::SystemLayer().CancelTimer(OnReportTimer, this);
        return;
    }
    const uint64_t now = Messaging::NowMs();
    // A deadline already passed fires at once with a 0 ms delay.
    DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(uint32_t(earliest > now ? earliest - now : 0)),
                                          OnReportTimer, this);
}

void InteractionModelEngine::OnReportTimer(System::Layer*, void* self) {
    static_cast<InteractionModelEngine*>(self)->RunReports();
}

void InteractionModelEngine::RunReports() {
    const uint64_t now = Messaging::NowMs();
    for (size_t i = 0; i < kMaxHandlers; i++) {
        ReadHandler& h = mHandlers[i];
        if (!h.inUse || !h.subscription || !h.primed || h.ec != nullptr) {
            continue;
        }
        // A subscription is due once it is dirty and past the min interval, or unconditionally
        // once past the max interval. A keep-alive with nothing dirty sends a report with no
        // attributes.
        const bool dirty = h.dirtyCount > 0 || h.dirtyOverflow;
        const bool dueDirty = dirty && now >= h.lastReportMs + uint64_t(h.minInterval) * 1000;
        const bool dueKeepAlive = now >= h.lastReportMs + uint64_t(h.maxInterval) * 1000;
        if (!dueDirty && !dueKeepAlive) {
            continue;
        }
        // The subscriber's session is gone, so the subscription ends.
        if (!h.session.IsValid()) {
            ReleaseHandler(h);
            continue;
        }
        // The exchange is owned by this engine as delegate. Its StatusResponse comes back through
        // OnMessageReceived to HandleStatusResponse.
        ExchangeContext* ec = mExchanges->NewExchange(h.session, this);
        if (ec == nullptr) {
            continue;  // tried again at the next pass
        }
        h.ec = ec;
        h.ResetCursor();
        // After an overflow the report walks all request paths, not a subset.
        if (h.dirtyOverflow) {
            h.reportDirtyOnly = false;  // everything again
        } else {
            h.reportDirtyOnly = true;
            h.reportCount = h.dirtyCount;
            for (uint8_t k = 0; k < h.dirtyCount; k++) {
                h.reportList[k] = h.dirty[k];
            }
        }
        // Dirty state is cleared before sending, so changes made while this report is in flight
        // are kept for the next one.
        h.dirtyCount = 0;
        h.dirtyOverflow = false;
        if (!SendNextChunk(h).IsSuccess()) {
            ReleaseHandler(h);
        }
    }
    ScheduleReports();
}

// ---- timed requests, writes, invokes ----

void InteractionModelEngine::HandleTimedRequest(ExchangeContext* ec, const uint8_t* p, size_t n) {
    uint16_t timeoutMs = 0;
    TLV::TLVReader rd;
    rd.Init(p, n);
    TLV::TLVType outer;
    // TimedRequest: a structure whose first element is the timeout in milliseconds under tag 0.
    CHIP_ERROR err = rd.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    if (err.IsSuccess()) {
        err = rd.EnterContainer(outer);
    }
    if (err.IsSuccess()) {
        err = rd.Next(ContextTag(0));
    }
    if (err.IsSuccess()) {
        err = rd.Get(timeoutMs);
    }
    Timed* slot = nullptr;
    for (auto& t : mTimed) {
        // A free slot or one already bound to this exchange; a repeated TimedRequest on an
        // exchange restarts its window.
        if (t.ec == nullptr || t.ec == ec) {
            slot = &t;
            break;
        }
    }
    if (!err.IsSuccess() || slot == nullptr) {
        // A malformed request gets InvalidAction; a well-formed one with all slots taken gets
        // Busy.
        SendStatusResponse(ec, err.IsSuccess() ? Status::Busy : Status::InvalidAction);
        ec->Close();
        return;
    }
    slot->ec = ec;
    // Example: a timeout of 500 received at 1000 ms gives a deadline of 1500 ms. A write or invoke
    // checked at 1600 ms then gets Timeout.
    slot->deadlineMs = Messaging::NowMs() + timeoutMs;
    SendStatusResponse(ec, Status::Success);
}

Status InteractionModelEngine::CheckTimed(ExchangeContext* ec, bool timedFlag) {
    Timed* entry = nullptr;
    // Finds the timed entry of this exchange, if any.
    for (auto& t : mTimed) {
        if (t.ec == ec) {
            entry = &t;
        }
    }
    const bool hadTimed = entry != nullptr;
    const bool expired = hadTimed && Messaging::NowMs() > entry->deadlineMs;
    // The entry is consumed whatever the outcome, so one TimedRequest covers exactly one action.
    if (entry != nullptr) {
        entry->ec = nullptr;
    }
    // The request's TimedRequest flag must agree with whether a TimedRequest preceded it on this
    // exchange: a flag without a window, or a window without the flag, is a mismatch.
    if (timedFlag != hadTimed) {
        return Status::TimedRequestMismatch;
    }
    return expired ? Status::Timeout : Status::Success;
}

// Answers a write or invoke: a status for a request that failed as a whole
// (0x1000 | status from ParseActionRequest), else the response built in `w`
// unless the peer asked for none.
void InteractionModelEngine::FinishActionResponse(ExchangeContext* ec, CHIP_ERROR err, bool suppress, TLV::TLVWriter& w,
                                                  TLV::TLVType list, TLV::TLVType outer, uint8_t opcode,
                                                  const uint8_t* out) {
    // Errors of the form 0x1000 | status carry an IM status in the low byte and are sent as that
    // status. Every other error becomes InvalidAction. Success sends the built response unless
    // SuppressResponse was set.
    if ((err.AsInteger() & 0xFFFFFF00u) == 0x1000u) {
        SendStatusResponse(ec, Status(err.AsInteger() & 0xFF));
    } else if (!err.IsSuccess()) {
        SendStatusResponse(ec, Status::InvalidAction);
    } else if (!suppress) {
        w.EndContainer(list);
        w.Put(kImRevisionTag, kInteractionModelRevision);
        w.EndContainer(outer);
        // A response that overflowed the buffer is replaced by ResourceExhausted.
        if (w.Error().IsSuccess()) {
            ec->SendMessage(Protocols::kInteractionModel, opcode, out, w.GetLengthWritten());
        } else {
            SendStatusResponse(ec, Status::ResourceExhausted);
        }
    }
}

// The common head of write and invoke requests: SuppressResponse (0),
// TimedRequest (1) and the requests (2), where `requests` is left; the timed
// state of the exchange is checked (a mismatch comes back as 0x1000 | the
// status).
CHIP_ERROR InteractionModelEngine::ParseActionRequest(ExchangeContext* ec, const uint8_t* p, size_t n, bool& suppress,
                                                      bool& timed, TLV::TLVReader& requests) {
    TLV::TLVReader rd;
    rd.Init(p, n);
    TLV::TLVType outer;
    ReturnErrorOnFailure(rd.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(rd.EnterContainer(outer));
    bool haveRequests = false;
    CHIP_ERROR err;
    while ((err = rd.Next()) == CHIP_NO_ERROR) {
        switch (TLV::TagNumOfContextTag(rd.GetTag())) {
            case 0:
                ReturnErrorOnFailure(rd.Get(suppress));
                break;
            case 1:
                ReturnErrorOnFailure(rd.Get(timed));
                break;
            case 2:
                // The reader copy is positioned on the requests container. The caller enters it
                // after the head is checked.
                requests = rd;
                haveRequests = true;
                break;
            default:
                break;
        }
    }
    // A request without its list of actions fails as a whole, before the timed state is looked at.
    VerifyOrReturnError(haveRequests, CHIP_ERROR_INVALID_ARGUMENT);
    const Status timedStatus = CheckTimed(ec, timed);
    // CheckTimed runs after the whole head is read. A timed failure comes back encoded so
    // FinishActionResponse sends it as a status.
    return timedStatus == Status::Success ? CHIP_NO_ERROR : CHIP_ERROR(0x1000u | uint8_t(timedStatus));
}

void InteractionModelEngine::HandleWrite(ExchangeContext* ec, const uint8_t* p, size_t n) {
    const AccessContext access = MakeAccessContext(ec);
    bool suppress = false;
    bool timed = false;
    auto* out = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxPayload));
    if (out == nullptr) {
        ec->Close();
        return;
    }
    TLV::TLVWriter w;
    w.Init(out, kMaxPayload);
    TLV::TLVType wOuter;
    TLV::TLVType wList;
    // WriteResponse: WriteResponses array under tag 0 of the anonymous structure.
    // FinishActionResponse closes both.
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, wOuter);
    w.StartContainer(ContextTag(0), TLV::kTLVType_Array, wList);

    auto run = [&]() -> CHIP_ERROR {
        TLV::TLVReader requests;
        CHIP_ERROR err = ParseActionRequest(ec, p, n, suppress, timed, requests);
        ReturnErrorOnFailure(err);
        TLV::TLVType arr;
        ReturnErrorOnFailure(requests.EnterContainer(arr));
        while ((err = requests.Next()) == CHIP_NO_ERROR) {
            TLV::TLVType ib;
            ReturnErrorOnFailure(requests.EnterContainer(ib));
            AttributePathParams path;
            bool hasListIndex = false;
            bool listIndexNull = false;
            bool hasVersion = false;
            DataVersion version = 0;
            TLV::TLVReader value;
            bool haveValue = false;
            // WriteRequestIB parts: DataVersion (0), path (1) and data (2). The data reader is
            // copied so the cluster decodes it from its start.
            while ((err = requests.Next()) == CHIP_NO_ERROR) {
                switch (TLV::TagNumOfContextTag(requests.GetTag())) {
                    case 0:
                        ReturnErrorOnFailure(requests.Get(version));
                        hasVersion = true;
                        break;
                    case 1:
                        ReturnErrorOnFailure(DecodeAttributePath(requests, path, hasListIndex, listIndexNull));
                        break;
                    case 2:
                        value = requests;
                        haveValue = true;
                        break;
                    default:
                        break;
                }
            }
            ReturnErrorOnFailure(requests.ExitContainer(ib));
            // A write must name a concrete attribute and carry data; otherwise the whole request
            // fails with InvalidAction.
            VerifyOrReturnError(haveValue && !path.IsWildcard(), CHIP_ERROR_INVALID_ARGUMENT);
            const ConcreteAttributePath cp{path.endpoint, path.cluster, path.attribute};
            ClusterServer* c = FindCluster(cp.mEndpointId, cp.mClusterId);
            Status st = Status::Success;
            if (c == nullptr) {
                // Checks in order: cluster, then endpoint for the status kind, attribute, write
                // privilege, writability, list index, data version. The first failing check
                // decides the status.
                st = EndpointExists(cp.mEndpointId) ? Status::UnsupportedCluster : Status::UnsupportedEndpoint;
            } else if (!HasAttribute(*c, cp.mAttributeId)) {
                st = Status::UnsupportedAttribute;
            } else if (!mFabrics->Check(access.subject, cp.mEndpointId, cp.mClusterId,
                                        c->WritePrivilege(cp.mAttributeId))) {
                st = Status::UnsupportedAccess;
            } else if (!c->IsWritable(cp.mAttributeId)) {
                st = Status::UnsupportedWrite;
            } else if (hasListIndex && !listIndexNull) {
                st = Status::InvalidAction;
            } else if (hasVersion && version != c->GetDataVersion()) {
                st = Status::DataVersionMismatch;
            } else {
                st = c->WriteAttribute(cp.mAttributeId, access, value, hasListIndex);
            }
            // Every write request gets a status. A response too large for the buffer ends the loop
            // with the writer's error.
            ReturnErrorOnFailure(EncodeAttributeStatus(w, cp, st));
        }
        VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
        return requests.ExitContainer(arr);
    };
    CHIP_ERROR err = run();
    FinishActionResponse(ec, err, suppress, w, wList, wOuter, kOpWriteResponse, out);
    Platform::MemoryFree(out);
    ec->Close();
}

void InteractionModelEngine::HandleInvoke(ExchangeContext* ec, const uint8_t* p, size_t n) {
    auto* out = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxPayload));
    if (out == nullptr) {
        ec->Close();
        return;
    }
    CommandHandler handler;
    handler.mAccess = MakeAccessContext(ec);
    handler.mExchange = ec;
    TLV::TLVWriter& w = handler.mWriter;
    w.Init(out, kMaxPayload);
    TLV::TLVType wOuter;
    TLV::TLVType wList;
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, wOuter);
    // InvokeResponse: SuppressResponse false (0), then InvokeResponses array (1), into which the
    // CommandHandler writes.
    w.PutBoolean(ContextTag(0), false);
    w.StartContainer(ContextTag(1), TLV::kTLVType_Array, wList);
    bool timed = false;
    bool suppress = false;

    auto run = [&]() -> CHIP_ERROR {
        TLV::TLVReader requests;
        CHIP_ERROR err = ParseActionRequest(ec, p, n, suppress, timed, requests);
        ReturnErrorOnFailure(err);
        TLV::TLVType arr;
        ReturnErrorOnFailure(requests.EnterContainer(arr));
        // An empty command list fails here with END_OF_TLV, which FinishActionResponse turns into
        // InvalidAction.
        ReturnErrorOnFailure(requests.Next());
        // A copy of the reader skips the first command and checks nothing follows it. The original
        // reader stays on the first command.
        TLV::TLVReader second = requests;
        ReturnErrorOnFailure(second.Skip());
        // One command per invoke (MaxPathsPerInvoke is 1).
        VerifyOrReturnError(second.Next() == CHIP_ERROR_END_OF_TLV,
                            CHIP_ERROR(0x1000u | uint8_t(Status::InvalidAction)));
        TLV::TLVType ib;
        ReturnErrorOnFailure(requests.EnterContainer(ib));
        ConcreteCommandPath path;
        bool havePath = false;
        TLV::TLVReader fields;
        bool haveFields = false;
        while ((err = requests.Next()) == CHIP_NO_ERROR) {
            const uint32_t tag = TLV::TagNumOfContextTag(requests.GetTag());
            if (tag == 0) {
                TLV::TLVType pl;
                ReturnErrorOnFailure(requests.EnterContainer(pl));
                // Bits 1, 2 and 4 record endpoint, cluster and command. All three must be present
                // (7) for the path to count.
                uint8_t seen = 0;
                while ((err = requests.Next()) == CHIP_NO_ERROR) {
                    const uint32_t t = TLV::TagNumOfContextTag(requests.GetTag());
                    if (t == 0) {
                        ReturnErrorOnFailure(requests.Get(path.mEndpointId));
                        seen |= 1;
                    } else if (t == 1) {
                        ReturnErrorOnFailure(requests.Get(path.mClusterId));
                        seen |= 2;
                    } else if (t == 2) {
                        ReturnErrorOnFailure(requests.Get(path.mCommandId));
                        seen |= 4;
                    }
                }
                ReturnErrorOnFailure(requests.ExitContainer(pl));
                havePath = seen == 7;
            } else if (tag == 1) {
                fields = requests;
                haveFields = true;
            }
        }
        VerifyOrReturnError(havePath, CHIP_ERROR_INVALID_ARGUMENT);
        // Checks in order: cluster, then endpoint for the status kind, accepted command, invoke
        // privilege, timed requirement, an accessing fabric for fabric-scoped commands, and a
        // fields structure. The first failure is the command's status and the cluster is not
        // called.
        ClusterServer* c = FindCluster(path.mEndpointId, path.mClusterId);
        if (c == nullptr) {
            handler.AddStatus(
                path, EndpointExists(path.mEndpointId) ? Status::UnsupportedCluster : Status::UnsupportedEndpoint);
        } else if (!HasCommand(c->GetInfo().accepted, path.mCommandId)) {
            handler.AddStatus(path, Status::UnsupportedCommand);
        } else if (!mFabrics->Check(handler.mAccess.subject, path.mEndpointId, path.mClusterId,
                                    c->InvokePrivilege(path.mCommandId))) {
            handler.AddStatus(path, Status::UnsupportedAccess);
        } else if (c->NeedsTimedInvoke(path.mCommandId) && !timed) {
            handler.AddStatus(path, Status::NeedsTimedInteraction);
        } else if (c->IsFabricScopedCommand(path.mCommandId) &&
                   handler.GetAccessingFabricIndex() == kUndefinedFabricIndex) {
            handler.AddStatus(path, Status::UnsupportedAccess);
        } else if (!haveFields || fields.GetType() != TLV::kTLVType_Structure) {
            handler.AddStatus(path, Status::InvalidCommand);
        } else {
            c->InvokeCommand(handler, path, fields);
            // A cluster that neither added a status nor prepared a response is answered with
            // Success.
            if (!handler.mResponded) {
                handler.AddStatus(path, Status::Success);
            }
        }
        return CHIP_NO_ERROR;
    };
    CHIP_ERROR err = run();
    // The exchange is no longer this engine's or its session is gone. The buffer is freed without
    // any response, and the exchange is not closed here.
    if (!ec->GetSession().IsValid() || ec->GetDelegate() != this) {
        // The command ended this exchange's session (RemoveFabric of the
        // caller's own fabric): nothing can answer.
        Platform::MemoryFree(out);
        return;
    }
    FinishActionResponse(ec, err, suppress, w, wList, wOuter, kOpInvokeResponse, out);
    Platform::MemoryFree(out);
    ec->Close();
}

}  // namespace chip::app

// The application's hook, when the application defines none.
[[gnu::weak]] void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath&, uint8_t, uint16_t,
                                                     uint8_t*) {}
