// The Interaction Model: reads (chunked), writes, invokes, timed requests
// and subscriptions with their reports, over the clusters the data model
// registers.
//
// A cluster is a ClusterServer on one endpoint: it reads and writes its
// attributes as TLV and handles its commands; the engine does paths,
// wildcards, global attributes, access control, fabric filtering, data
// versions, chunking and reporting. A cluster tells the engine about a
// change with MarkDirty (which also reaches MatterPostAttributeChangeCallback
// for attributes that the application follows).
//
// Limits (fixed tables, no allocation per request): 4 reads or
// subscriptions in progress, 3 subscriptions per fabric, 8 paths per
// request, one command per invoke, one attribute per report entry (an
// attribute larger than a report message is answered with a failure).
#pragma once

#include <span>

#include "lib/matter_core/fabric_table.h"
#include "lib/matter_core/tlv.h"
#include "lib/matter_core/transport.h"

namespace chip {
namespace Protocols::InteractionModel {

enum class Status : uint8_t {
    Success = 0x00,
    Failure = 0x01,
    InvalidSubscription = 0x7D,
    UnsupportedAccess = 0x7E,
    UnsupportedEndpoint = 0x7F,
    InvalidAction = 0x80,
    UnsupportedCommand = 0x81,
    InvalidCommand = 0x85,
    UnsupportedAttribute = 0x86,
    ConstraintError = 0x87,
    UnsupportedWrite = 0x88,
    ResourceExhausted = 0x89,
    NotFound = 0x8B,
    InvalidDataType = 0x8D,
    UnsupportedRead = 0x8F,
    DataVersionMismatch = 0x92,
    Timeout = 0x94,
    Busy = 0x9C,
    UnsupportedCluster = 0xC3,
    NeedsTimedInteraction = 0xC6,
    TimedRequestMismatch = 0xC9,
    FailsafeRequired = 0xCA,
};

}  // namespace Protocols::InteractionModel

namespace app {

using Protocols::InteractionModel::Status;

struct ConcreteAttributePath {
    EndpointId mEndpointId = 0;
    ClusterId mClusterId = 0;
    AttributeId mAttributeId = 0;
};

struct ConcreteCommandPath {
    EndpointId mEndpointId = 0;
    ClusterId mClusterId = 0;
    CommandId mCommandId = 0;
};

namespace Globals {
inline constexpr AttributeId kGeneratedCommandList = 0xFFF8;
inline constexpr AttributeId kAcceptedCommandList = 0xFFF9;
inline constexpr AttributeId kAttributeList = 0xFFFB;
inline constexpr AttributeId kFeatureMap = 0xFFFC;
inline constexpr AttributeId kClusterRevision = 0xFFFD;
}  // namespace Globals

// Who reads or writes, and how.
struct AccessContext {
    Access::SubjectDescriptor subject;
    bool fabricFiltered = true;
    Messaging::Session* session = nullptr;
};

class CommandHandler;

// What the engine needs to know of a cluster besides its values: its
// attributes (besides the global ones, in increasing order), the commands it
// accepts and generates, its revision and features.
struct ClusterInfo {
    std::span<const AttributeId> attributes;
    std::span<const CommandId> accepted;
    std::span<const CommandId> generated;
    uint16_t revision = 1;
    uint32_t featureMap = 0;
};

class ClusterServer {
public:
    ClusterServer(EndpointId endpoint, ClusterId cluster, const ClusterInfo& info)
        : mEndpoint(endpoint), mCluster(cluster), mInfo(info) {}
    virtual ~ClusterServer() = default;

    EndpointId GetEndpoint() const {
        return mEndpoint;
    }
    ClusterId GetClusterId() const {
        return mCluster;
    }
    DataVersion GetDataVersion() const {
        return mDataVersion;
    }
    void SetDataVersion(DataVersion v) {
        mDataVersion = v;
    }
    const ClusterInfo& GetInfo() const {
        return mInfo;
    }

    // Writes the value as one element with `tag`.
    virtual Status ReadAttribute(AttributeId id, const AccessContext& ctx, TLV::TLVWriter& w, TLV::Tag tag) = 0;
    // `value` is positioned on the new value. `listAppend`: one list item
    // to add (a list written in chunks).
    virtual Status WriteAttribute(AttributeId, const AccessContext&, TLV::TLVReader&, bool /*listAppend*/) {
        return Status::UnsupportedWrite;
    }
    virtual bool IsWritable(AttributeId) const {
        return false;
    }
    // Invoked with `fields` positioned on the command's fields structure.
    virtual void InvokeCommand(CommandHandler&, const ConcreteCommandPath&, TLV::TLVReader&) {}

    virtual Access::Privilege ReadPrivilege(AttributeId) const {
        return Access::Privilege::kView;
    }
    virtual Access::Privilege WritePrivilege(AttributeId) const {
        return Access::Privilege::kOperate;
    }
    virtual Access::Privilege InvokePrivilege(CommandId) const {
        return Access::Privilege::kOperate;
    }
    virtual bool NeedsTimedInvoke(CommandId) const {
        return false;
    }
    virtual bool IsFabricScopedCommand(CommandId) const {
        return false;
    }

    // Records a change of one of this cluster's attributes: bumps the data
    // version and schedules subscription reports.
    void MarkDirty(AttributeId id);

    ClusterServer* mNext = nullptr;  // registry link

private:
    EndpointId mEndpoint;
    ClusterId mCluster;
    ClusterInfo mInfo;
    DataVersion mDataVersion = 0;
};

// The endpoints and their clusters.
struct DeviceType {
    uint32_t id;
    uint16_t revision;
};

void RegisterEndpoint(EndpointId endpoint, const DeviceType* types, size_t typeCount);
void RegisterCluster(ClusterServer* cluster);
ClusterServer* FindCluster(EndpointId endpoint, ClusterId cluster);
bool EndpointExists(EndpointId endpoint);
template <typename F>
void ForEachCluster(F&& f);
size_t GetEndpoints(EndpointId* out, size_t max);
size_t GetDeviceTypes(EndpointId endpoint, const DeviceType*& types);
ClusterServer* FirstCluster();

template <typename F>
void ForEachCluster(F&& f) {
    for (ClusterServer* c = FirstCluster(); c != nullptr; c = c->mNext) {
        f(*c);
    }
}

// The answer to one command.
class CommandHandler {
public:
    // A status (with an optional cluster-specific status).
    void AddStatus(const ConcreteCommandPath& path, Status status, uint8_t clusterStatus = 0,
                   bool hasClusterStatus = false);
    // A response command: returns the writer positioned inside the fields
    // structure; call FinishResponse when the fields are written.
    TLV::TLVWriter* PrepareResponse(const ConcreteCommandPath& path, CommandId responseId);
    CHIP_ERROR FinishResponse();
    const AccessContext& GetAccessContext() const {
        return mAccess;
    }
    FabricIndex GetAccessingFabricIndex() const {
        return mAccess.subject.fabricIndex;
    }
    Messaging::ExchangeContext* GetExchangeContext() const {
        return mExchange;
    }

private:
    friend class InteractionModelEngine;
    TLV::TLVWriter mWriter;
    TLV::TLVType mOuter[4] = {};
    AccessContext mAccess;
    Messaging::ExchangeContext* mExchange = nullptr;
    bool mResponded = false;
    bool mOpen = false;
};

// A path of a read or subscribe request; absent parts are wildcards.
struct AttributePathParams {
    bool hasEndpoint = false;
    EndpointId endpoint = 0;
    bool hasCluster = false;
    ClusterId cluster = 0;
    bool hasAttribute = false;
    AttributeId attribute = 0;

    bool IsWildcard() const {
        return !hasEndpoint || !hasCluster || !hasAttribute;
    }
    bool Matches(const ConcreteAttributePath& p) const {
        return (!hasEndpoint || endpoint == p.mEndpointId) && (!hasCluster || cluster == p.mClusterId) &&
               (!hasAttribute || attribute == p.mAttributeId);
    }
};

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler {
public:
    static constexpr size_t kMaxHandlers = 4;
    static constexpr size_t kMaxPaths = 8;
    static constexpr size_t kMaxDirtyPaths = 16;
    static constexpr size_t kMaxTimed = 4;
    static constexpr size_t kMaxPayload = 1100;

    static InteractionModelEngine* GetInstance();

    CHIP_ERROR Init(Messaging::ExchangeManager* exchanges, FabricTable* fabrics);
    void Shutdown();

    void OnMessageReceived(Messaging::ExchangeContext* ec, const Messaging::PayloadHeader& header,
                           const uint8_t* payload, size_t length) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

    // A cluster's attribute changed (ClusterServer::MarkDirty calls this).
    void OnAttributeChanged(const ConcreteAttributePath& path);
    // Ends the subscriptions of a fabric (after its removal).
    void ShutdownSubscriptionsForFabric(FabricIndex fabric);
    size_t GetNumActiveSubscriptions() const;

private:
    struct ReadHandler;
    void HandleRead(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n, bool subscribe);
    void HandleWrite(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n);
    void HandleInvoke(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n);
    void HandleTimedRequest(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n);
    void HandleStatusResponse(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n);
    CHIP_ERROR SendNextChunk(ReadHandler& h);
    void SendStatusResponse(Messaging::ExchangeContext* ec, Status status);
    Status CheckTimed(Messaging::ExchangeContext* ec, bool timedFlag);
    void FinishActionResponse(Messaging::ExchangeContext* ec, CHIP_ERROR err, bool suppress, TLV::TLVWriter& w,
                              TLV::TLVType list, TLV::TLVType outer, uint8_t opcode, const uint8_t* out);
    CHIP_ERROR ParseActionRequest(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n, bool& suppress,
                                  bool& timed, TLV::TLVReader& requests);
    void ReleaseHandler(ReadHandler& h);
    void ScheduleReports();
    static void OnReportTimer(System::Layer*, void* self);
    void RunReports();
    AccessContext MakeAccessContext(Messaging::ExchangeContext* ec) const;

    Messaging::ExchangeManager* mExchanges = nullptr;
    FabricTable* mFabrics = nullptr;
    ReadHandler* mHandlers = nullptr;  // kMaxHandlers, platform heap
    struct Timed {
        Messaging::ExchangeContext* ec = nullptr;
        uint64_t deadlineMs = 0;
    } mTimed[kMaxTimed];
    uint32_t mNextSubscriptionId = 1;
};

}  // namespace app
}  // namespace chip

// Called after an attribute of the data model changed, with the new value in
// its storage form (defined by the application; the core carries a default
// that does nothing).

void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& attributePath, uint8_t type,
                                       uint16_t size, uint8_t* value);
