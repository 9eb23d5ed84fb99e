// Matter's message layer over UDP: message and protocol headers, secure
// sessions with their counters and keys, exchanges, and the message
// reliability protocol (MRP).
//
// Everything here runs on the event-loop thread with the stack lock held
// (see platform.h). Memory: sessions and exchanges live in fixed tables
// inside the ExchangeManager; the only allocation is the copy of a reliable
// message kept for retransmission, from the platform heap, freed when the
// peer acknowledges it or the exchange gives up.
//
// MRP, as this node applies it: every message except a standalone
// acknowledgement asks for an acknowledgement; an exchange has at most one
// unacknowledged message; a message is sent at most 5 times, the gap before
// transmission n (n = 0 for the first) being
//     i * 1.1 * 1.6^max(0, n - 1) * (1 + 0.25 * random)
// with i the peer's active interval while it counts as active (it was heard
// within its active threshold) and its idle interval otherwise. A received
// message that asks for an acknowledgement is acknowledged by the next
// message on its exchange, or by a standalone acknowledgement after 200 ms.
#pragma once

#include "lib/matter_core/crypto.h"
#include "lib/matter_core/platform.h"

namespace chip {

namespace Protocols {
struct Id {
    uint16_t vendor = 0;
    uint16_t protocol = 0;
    bool operator==(const Id& o) const {
        return vendor == o.vendor && protocol == o.protocol;
    }
};
inline constexpr Id kSecureChannel{0, 0x0000};
inline constexpr Id kInteractionModel{0, 0x0001};
}  // namespace Protocols

namespace Messaging {

inline constexpr size_t kMaxMessageSize = 1280;
inline constexpr size_t kMicLength = 16;
inline constexpr uint16_t kMatterPort = 5540;
inline constexpr uint32_t kStandaloneAckTimeoutMs = 200;
inline constexpr uint8_t kMaxTransmissions = 5;
inline constexpr uint32_t kDefaultIdleIntervalMs = 500;
inline constexpr uint32_t kDefaultActiveIntervalMs = 300;
inline constexpr uint32_t kDefaultActiveThresholdMs = 4000;

// Secure channel opcodes used by this layer.
inline constexpr uint8_t kOpStandaloneAck = 0x10;
inline constexpr uint8_t kOpStatusReport = 0x40;

struct PacketHeader {
    uint8_t messageFlags = 0;
    uint16_t sessionId = 0;
    uint8_t securityFlags = 0;
    uint32_t messageCounter = 0;
    bool hasSourceNodeId = false;
    NodeId sourceNodeId = 0;
    bool hasDestinationNodeId = false;
    NodeId destinationNodeId = 0;
    bool hasDestinationGroupId = false;
    uint16_t destinationGroupId = 0;

    bool IsControl() const {
        return (securityFlags & 0x40) != 0;
    }
    bool IsGroup() const {
        return (securityFlags & 0x03) == 1;
    }
    bool HasPrivacy() const {
        return (securityFlags & 0x80) != 0;
    }
    // Encoded length; Decode sets it from the input.
    size_t EncodedLength() const;
    // Fails with CHIP_ERROR_INVALID_MESSAGE_LENGTH on a short input and
    // CHIP_ERROR_INVALID_MESSAGE_TYPE on an unknown version.
    CHIP_ERROR Decode(const uint8_t* data, size_t length, size_t& headerLength);
    CHIP_ERROR Encode(uint8_t* out, size_t capacity, size_t& written) const;
};

struct PayloadHeader {
    enum : uint8_t { kInitiator = 0x01, kAck = 0x02, kReliable = 0x04, kSecuredExtensions = 0x08, kVendor = 0x10 };
    uint8_t exchangeFlags = 0;
    uint8_t opcode = 0;
    uint16_t exchangeId = 0;
    Protocols::Id protocol;
    bool hasAck = false;
    uint32_t ackCounter = 0;

    bool IsInitiator() const {
        return (exchangeFlags & kInitiator) != 0;
    }
    bool NeedsAck() const {
        return (exchangeFlags & kReliable) != 0;
    }
    bool HasMessageType(Protocols::Id p, uint8_t op) const {
        return protocol == p && opcode == op;
    }
    CHIP_ERROR Decode(const uint8_t* data, size_t length, size_t& headerLength);
    CHIP_ERROR Encode(uint8_t* out, size_t capacity, size_t& written) const;
};

// Duplicate detection of received message counters: the highest counter
// seen and a bitmap of the 32 below it. Unencrypted sessions accept a
// counter far behind the window as a fresh start (the peer restarted);
// encrypted ones treat it as a duplicate.
class ReceptionState {
public:
    static constexpr uint32_t kWindow = 32;
    // True when `counter` is new, and records it.
    bool CheckAndAccept(uint32_t counter, bool encrypted);
    void Reset() {
        mInitialized = false;
    }

private:
    bool mInitialized = false;
    uint32_t mMax = 0;
    uint32_t mBitmap = 0;  // bit i: counter mMax - 1 - i seen
};

// Retransmission gap before transmission `sendCount` (0 = the first send),
// given the base interval and a jitter fraction in [0, 255] / 256.
uint32_t ComputeRetransmissionTimeoutMs(uint32_t baseIntervalMs, uint8_t sendCount, uint8_t jitter);

struct SessionParameters {
    uint32_t idleIntervalMs = kDefaultIdleIntervalMs;
    uint32_t activeIntervalMs = kDefaultActiveIntervalMs;
    uint16_t activeThresholdMs = kDefaultActiveThresholdMs;
};

enum class SessionType : uint8_t { kUnauthenticated, kPASE, kCASE };

struct PeerAddress {
    Inet::IPAddress address;
    uint16_t port = 0;
    Inet::InterfaceId interface = Inet::kAnyInterface;
};

class ExchangeManager;

struct Session {
    bool inUse = false;
    SessionType type = SessionType::kUnauthenticated;
    uint16_t generation = 0;
    uint16_t localSessionId = 0;
    uint16_t peerSessionId = 0;
    NodeId localNodeId = kUndefinedNodeId;
    NodeId peerNodeId = kUndefinedNodeId;  // unauthenticated: the peer's ephemeral id
    bool peerHasNodeId = false;            // unauthenticated: the peer sent a source node id
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    uint32_t peerCaseAuthTags[3] = {};
    Crypto::Aes128KeyHandle encryptKey;
    Crypto::Aes128KeyHandle decryptKey;
    uint8_t attestationChallenge[16] = {};
    uint32_t sendCounter = 0;
    ReceptionState reception;
    PeerAddress peer;
    SessionParameters peerParams;
    uint64_t lastPeerActivityMs = 0;
    uint64_t lastUseMs = 0;

    bool IsSecure() const {
        return type != SessionType::kUnauthenticated;
    }
};

// A session reference that notices when its slot was reused.
struct SessionHandle {
    Session* session = nullptr;
    uint16_t generation = 0;
    bool IsValid() const {
        return session != nullptr && session->inUse && session->generation == generation;
    }
    Session* operator->() const {
        return session;
    }
};

class ExchangeContext;

class ExchangeDelegate {
public:
    virtual ~ExchangeDelegate() = default;
    // A message on the exchange (the payload is valid for the call only).
    virtual void OnMessageReceived(ExchangeContext* ec, const PayloadHeader& header, const uint8_t* payload,
                                   size_t length) = 0;
    // No reply within the response time-out, or the last message was never
    // acknowledged; the exchange closes after this call.
    virtual void OnResponseTimeout(ExchangeContext* ec) = 0;
    // The exchange is going away (no more calls follow).
    virtual void OnExchangeClosing(ExchangeContext*) {}
};

// One request/response conversation on one session.
class ExchangeContext {
public:
    // Sends on this exchange (with a piggy-backed acknowledgement when one is
    // owed). `expectResponse` arms the response time-out set before.
    CHIP_ERROR SendMessage(Protocols::Id protocol, uint8_t opcode, const uint8_t* payload, size_t length,
                           bool expectResponse = false);
    void SetResponseTimeout(uint32_t ms) {
        mResponseTimeoutMs = ms;
    }
    void SetDelegate(ExchangeDelegate* delegate) {
        mDelegate = delegate;
    }
    ExchangeDelegate* GetDelegate() const {
        return mDelegate;
    }
    // The exchange is done: it flushes an owed acknowledgement and goes once
    // its last message is acknowledged (or given up).
    void Close();
    // Like Close, without calling the delegate again.
    void Abort();
    const SessionHandle& GetSession() const {
        return mSession;
    }
    uint16_t GetExchangeId() const {
        return mExchangeId;
    }
    bool IsInitiator() const {
        return mInitiator;
    }

private:
    friend class ExchangeManager;
    bool mInUse = false;
    bool mClosing = false;
    bool mInitiator = false;
    uint16_t mExchangeId = 0;
    SessionHandle mSession;
    ExchangeDelegate* mDelegate = nullptr;
    ExchangeManager* mManager = nullptr;
    // Acknowledgement owed to the peer.
    bool mAckPending = false;
    uint32_t mAckCounter = 0;
    uint64_t mAckDeadlineMs = 0;
    // Our unacknowledged reliable message.
    uint8_t* mRetransBuffer = nullptr;
    size_t mRetransLength = 0;
    uint32_t mRetransCounter = 0;
    uint8_t mSendCount = 0;
    uint64_t mRetransDeadlineMs = 0;
    // Waiting for the peer's reply.
    uint32_t mResponseTimeoutMs = 0;
    uint64_t mResponseDeadlineMs = 0;
};

// Handler of the first message of exchanges that a peer starts, per
// protocol: it becomes the new exchange's delegate.
class UnsolicitedMessageHandler : public ExchangeDelegate {};

class ExchangeManager {
public:
    static constexpr size_t kMaxSessions = 16;
    static constexpr size_t kMaxUnauthenticated = 4;
    static constexpr size_t kMaxExchanges = 16;
    static constexpr size_t kMaxHandlers = 4;

    CHIP_ERROR Init(uint16_t port);
    void Shutdown();
    uint16_t GetPort() const;

    CHIP_ERROR RegisterUnsolicitedMessageHandler(Protocols::Id protocol, UnsolicitedMessageHandler* handler);

    // A new secure session with a fresh local session id (evicting the least
    // recently used one when the table is full); null when none can be had.
    Session* NewSecureSession(SessionType type);
    SessionHandle MakeHandle(Session* s) const {
        return SessionHandle{s, s ? s->generation : uint16_t(0)};
    }
    void ReleaseSession(Session* s);
    // Ends every session of a fabric (after its removal).
    void ReleaseSessionsForFabric(FabricIndex fabric);
    template <typename F>
    void ForEachSession(F&& f) {
        for (auto& s : mSessions) {
            if (s.inUse) {
                f(s);
            }
        }
    }

    // Starts an exchange on a session (this node is the initiator).
    ExchangeContext* NewExchange(const SessionHandle& session, ExchangeDelegate* delegate);

    // Feeds a received datagram (the UDP callback does this; tests may too).
    void OnDatagram(const uint8_t* data, size_t length, const PeerAddress& from);

    // Hook for tests: a sink that replaces the UDP end point.
    using SendHook = void (*)(const PeerAddress& to, const uint8_t* data, size_t length, void* context);
    void SetSendHook(SendHook hook, void* context) {
        mSendHook = hook;
        mSendHookContext = context;
    }

private:
    friend class ExchangeContext;
    CHIP_ERROR SendFromExchange(ExchangeContext* ec, Protocols::Id protocol, uint8_t opcode, const uint8_t* payload,
                                size_t length, bool standaloneAck);
    CHIP_ERROR EncodeAndSend(Session& s, const PayloadHeader& ph, const uint8_t* payload, size_t length,
                             uint8_t* keepCopy, size_t* keepLength, uint32_t* counterOut);
    void SendRaw(const PeerAddress& to, const uint8_t* data, size_t length);
    void SendStandaloneAckFor(Session& s, const PayloadHeader& received, uint32_t counter);
    void ReleaseExchange(ExchangeContext* ec);
    void MaybeRelease(ExchangeContext* ec);
    void ScheduleTimer();
    static void OnTimer(System::Layer*, void* self);
    void HandleTimer();
    uint32_t RetransmissionBase(const Session& s) const;
    Session* FindOrCreateUnauthenticated(const PacketHeader& h, const PeerAddress& from);
    static void OnUdp(Inet::UDPEndPoint*, const uint8_t* data, size_t length, const Inet::IPPacketInfo& info,
                      void* self);

    Session mSessions[kMaxSessions];
    ExchangeContext mExchanges[kMaxExchanges];
    struct Handler {
        Protocols::Id protocol;
        UnsolicitedMessageHandler* handler = nullptr;
    } mHandlers[kMaxHandlers];
    Inet::UDPEndPoint* mEndPoint = nullptr;
    uint16_t mNextExchangeId = 0;
    uint16_t mNextSessionId = 0;
    uint32_t mUnsecuredCounter = 0;
    uint64_t mTimerDeadlineMs = 0;
    bool mTimerArmed = false;
    SendHook mSendHook = nullptr;
    void* mSendHookContext = nullptr;
};

uint64_t NowMs();

}  // namespace Messaging
}  // namespace chip
