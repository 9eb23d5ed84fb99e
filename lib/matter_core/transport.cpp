// Message layer and MRP (see transport.h).
//
// One timer serves all exchanges: it is armed for the earliest of the
// pending deadlines (standalone acknowledgements, retransmissions, response
// time-outs) and re-armed after every change, so an idle node has no timer
// running at all.
#include "lib/matter_core/transport.h"

namespace chip::Messaging {
namespace {

// Bit of the message-flags byte that says an 8-byte source node id follows the fixed part of the
// packet header.
constexpr uint8_t kFlagSourceNodeId = 0x04;
// Bit of the security-flags byte that says message extensions follow the header; Encode always
// clears it because this node never writes extensions.
constexpr uint8_t kSecurityMessageExtensions = 0x20;

uint8_t RandomByte() {
    uint8_t b = 0;
    // One byte from the DRBG; it is used as retransmission jitter, so it ranges over 0..255.
    Crypto::DRBG_get_bytes(&b, 1);
    return b;
}

uint32_t Random32() {
    uint8_t b[4] = {};
    // Four DRBG bytes are read back as one 32-bit value; callers truncate or mask it to seed ids
    // and counters.
    Crypto::DRBG_get_bytes(b, 4);
    return Encoding::Get32(b);
}

// Nonce of a unicast message: security flags, counter, sender's node id.
void BuildNonce(uint8_t nonce[13], uint8_t securityFlags, uint32_t counter, NodeId sender) {
    // The 13 bytes are 1 flag byte, a 4-byte counter and an 8-byte node id; sender and receiver
    // must both pass the sending node's id, so the receiver passes its peer's node id.
    nonce[0] = securityFlags;
    Encoding::Put32(nonce + 1, counter);
    Encoding::Put64(nonce + 5, sender);
}

// Extensions (a 16-bit length, then that many bytes) are not used by this
// node: they are stepped over.
CHIP_ERROR SkipExtensions(const uint8_t* data, size_t length, size_t& p) {
    // The checks compare against length - p, not p + n against length, so nothing can overflow; p
    // never exceeds length on entry because every caller checks each field before advancing.
    VerifyOrReturnError(length - p >= 2, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    const size_t ext = Encoding::Get16(data + p);
    VerifyOrReturnError(length - p - 2 >= ext, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    // p ends just past the extension bytes. With ext = 0 it advances by only the 2-byte length.
    p += 2 + ext;
    return CHIP_NO_ERROR;
}

}  // namespace

uint64_t NowMs() {
    // Deadlines use the monotonic clock, so changes to wall-clock time cannot fire or delay
    // timers.
    return System::Clock::GetMonotonicMilliseconds64().count();
}

// ---- headers ----

size_t PacketHeader::EncodedLength() const {
    // The fixed 8 bytes are message flags (1), session id (2), security flags (1) and message
    // counter (4); a destination is either a node id or a group id, never both.
    return 8 + (hasSourceNodeId ? 8 : 0) + (hasDestinationNodeId ? 8 : 0) + (hasDestinationGroupId ? 2 : 0);
}

// On success headerLength covers any skipped extensions, so the payload (encrypted or not) starts
// at data + headerLength.
CHIP_ERROR PacketHeader::Decode(const uint8_t* data, size_t length, size_t& headerLength) {
    VerifyOrReturnError(length >= 8, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    messageFlags = data[0];
    // The upper nibble of the message flags is the version, and only version 0 is accepted.
    VerifyOrReturnError((messageFlags >> 4) == 0, CHIP_ERROR_INVALID_MESSAGE_TYPE);
    sessionId = Encoding::Get16(data + 1);
    securityFlags = data[3];
    messageCounter = Encoding::Get32(data + 4);
    size_t p = 8;
    hasSourceNodeId = (messageFlags & kFlagSourceNodeId) != 0;
    if (hasSourceNodeId) {
        VerifyOrReturnError(length - p >= 8, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        sourceNodeId = Encoding::Get64(data + p);
        p += 8;
    }
    // The low two bits select the destination: 1 is a node id, 2 is a group id and 3 is rejected
    // just below.
    const uint8_t dsiz = messageFlags & 0x03;
    hasDestinationNodeId = dsiz == 1;
    hasDestinationGroupId = dsiz == 2;
    VerifyOrReturnError(dsiz != 3, CHIP_ERROR_INVALID_MESSAGE_TYPE);
    if (hasDestinationNodeId) {
        VerifyOrReturnError(length - p >= 8, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        destinationNodeId = Encoding::Get64(data + p);
        p += 8;
    } else if (hasDestinationGroupId) {
        VerifyOrReturnError(length - p >= 2, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        destinationGroupId = Encoding::Get16(data + p);
        p += 2;
    }
    if (securityFlags & kSecurityMessageExtensions) {
        ReturnErrorOnFailure(SkipExtensions(data, length, p));
    }
    headerLength = p;
    return CHIP_NO_ERROR;
}

// Encode is the inverse of Decode for the fields this node uses: version 0, no extensions, and a
// destination node id or group id chosen by the has* flags.
CHIP_ERROR PacketHeader::Encode(uint8_t* out, size_t capacity, size_t& written) const {
    const size_t n = EncodedLength();
    VerifyOrReturnError(capacity >= n, CHIP_ERROR_BUFFER_TOO_SMALL);
    out[0] = uint8_t((hasSourceNodeId ? kFlagSourceNodeId : 0) | (hasDestinationNodeId ? 1 : 0) |
                     (hasDestinationGroupId ? 2 : 0));
    Encoding::Put16(out + 1, sessionId);
    // The extensions bit is cleared because no extension bytes are written; a set bit would make a
    // receiver skip payload bytes as if they were extensions.
    out[3] = uint8_t(securityFlags & ~kSecurityMessageExtensions);
    Encoding::Put32(out + 4, messageCounter);
    size_t p = 8;
    if (hasSourceNodeId) {
        Encoding::Put64(out + p, sourceNodeId);
        p += 8;
    }
    if (hasDestinationNodeId) {
        Encoding::Put64(out + p, destinationNodeId);
        p += 8;
    } else if (hasDestinationGroupId) {
        Encoding::Put16(out + p, destinationGroupId);
        p += 2;
    }
    written = p;
    return CHIP_NO_ERROR;
}

// The minimum is 6 bytes: flags, opcode, a 2-byte exchange id and a 2-byte protocol id. The vendor
// id and the ack counter are optional, so each is checked as it is reached.
CHIP_ERROR PayloadHeader::Decode(const uint8_t* data, size_t length, size_t& headerLength) {
    VerifyOrReturnError(length >= 6, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    exchangeFlags = data[0];
    opcode = data[1];
    exchangeId = Encoding::Get16(data + 2);
    size_t p = 4;
    // The vendor is reset first, so a header without the vendor flag never keeps a vendor left
    // over from an earlier decode into the same object.
    protocol.vendor = 0;
    if (exchangeFlags & kVendor) {
        VerifyOrReturnError(length - p >= 2, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        protocol.vendor = Encoding::Get16(data + p);
        p += 2;
    }
    VerifyOrReturnError(length - p >= 2, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    protocol.protocol = Encoding::Get16(data + p);
    p += 2;
    hasAck = (exchangeFlags & kAck) != 0;
    if (hasAck) {
        VerifyOrReturnError(length - p >= 4, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        ackCounter = Encoding::Get32(data + p);
        p += 4;
    }
    if (exchangeFlags & kSecuredExtensions) {
        ReturnErrorOnFailure(SkipExtensions(data, length, p));
    }
    headerLength = p;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PayloadHeader::Encode(uint8_t* out, size_t capacity, size_t& written) const {
    const bool vendor = protocol.vendor != 0;
    // Example: a vendor protocol with a piggybacked ack needs 6 + 2 + 4 = 12 bytes.
    const size_t n = 6 + (vendor ? 2 : 0) + (hasAck ? 4 : 0);
    VerifyOrReturnError(capacity >= n, CHIP_ERROR_BUFFER_TOO_SMALL);
    // Only the initiator and reliable bits are taken from exchangeFlags; the ack and vendor bits
    // come from hasAck and the vendor id, so they cannot disagree with the bytes that follow.
    out[0] = uint8_t((exchangeFlags & (kInitiator | kReliable)) | (hasAck ? kAck : 0) | (vendor ? kVendor : 0));
    out[1] = opcode;
    Encoding::Put16(out + 2, exchangeId);
    size_t p = 4;
    if (vendor) {
        Encoding::Put16(out + p, protocol.vendor);
        p += 2;
    }
    Encoding::Put16(out + p, protocol.protocol);
    p += 2;
    if (hasAck) {
        Encoding::Put32(out + p, ackCounter);
        p += 4;
    }
    written = p;
    return CHIP_NO_ERROR;
}

// ---- counters and timing ----

bool ReceptionState::CheckAndAccept(uint32_t counter, bool encrypted) {
    // The first counter ever seen is accepted and becomes the window's top.
    if (!mInitialized) {
        mInitialized = true;
        mMax = counter;
        mBitmap = 0;
        return true;
    }
    // Bit k-1 of mBitmap records counter mMax - k. Example: mMax = 100 with bitmap 0 and counter
    // 103 gives shift 3, so bitmap becomes 0b100, which marks 100 as seen, and mMax becomes 103.
    if (counter > mMax) {
        const uint32_t shift = counter - mMax;
        if (shift > kWindow) {
            mBitmap = 0;
        } else if (shift == kWindow) {
            // The old maximum lands exactly on the window's last bit. Shifting a full-width value
            // by kWindow would be undefined, so this case is set directly.
            mBitmap = 1u << (kWindow - 1);
        } else {
            mBitmap = (mBitmap << shift) | (1u << (shift - 1));
        }
        mMax = counter;
        return true;
    }
    if (counter == mMax) {
        // The top counter is always a duplicate.
        return false;
    }
    const uint32_t behind = mMax - counter;
    // Within the window a counter is accepted once: its bit is tested and then set, so a replay of
    // the same counter returns false.
    if (behind <= kWindow) {
        const uint32_t bit = 1u << (behind - 1);
        if (mBitmap & bit) {
            return false;
        }
        mBitmap |= bit;
        return true;
    }
    // An encrypted counter older than the window is treated as a duplicate and is never accepted.
    if (encrypted) {
        return false;
    }
    // An unencrypted peer far behind our window has restarted its counter.
    mMax = counter;
    mBitmap = 0;
    return true;
}

// Example: base 300 ms, jitter 0, sendCount 0 or 1 gives 300*11*1024/10240 = 330 ms. Jitter 255
// gives 4220700/10240 = 412 ms. sendCount 2 multiplies by 16/10, giving 528 ms at jitter 0.
uint32_t ComputeRetransmissionTimeoutMs(uint32_t baseIntervalMs, uint8_t sendCount, uint8_t jitter) {
    // Integer arithmetic, rounded down once at the end: margin 1.1, base
    // 1.6 per transmission past the first retransmission, jitter up to
    // +25 % (jitter / 1024).
    uint64_t num = uint64_t(baseIntervalMs) * 11 * (1024 + jitter);
    uint64_t den = 10 * 1024;
    // The exponent stops growing at kMaxTransmissions, so later sends reuse the largest factor.
    for (uint8_t n = 1; n < sendCount && n < kMaxTransmissions; n++) {
        num *= 16;
        den *= 10;
    }
    const uint64_t t = num / den;
    // The result saturates at UINT32_MAX rather than wrapping.
    return t > UINT32_MAX ? UINT32_MAX : uint32_t(t);
}

// ---- exchange manager ----

CHIP_ERROR ExchangeManager::Init(uint16_t port) {
    // Ids and counters start at random values; the masked counter lies in 1..2^28.
    mNextExchangeId = uint16_t(Random32());
    mNextSessionId = uint16_t(Random32());
    mUnsecuredCounter = (Random32() & 0x0FFFFFFF) + 1;
    ReturnErrorOnFailure(DeviceLayer::UDPEndPointManager().NewEndPoint(&mEndPoint));
    CHIP_ERROR err = mEndPoint->Bind(port, Inet::kAnyInterface);
    if (err.IsSuccess()) {
        err = mEndPoint->Listen(OnUdp, this);
    }
    // On a bind or listen failure the endpoint is freed, so GetPort returns 0 and SendRaw sends
    // nothing unless a send hook is set.
    if (!err.IsSuccess()) {
        mEndPoint->Free();
        mEndPoint = nullptr;
    }
    return err;
}

void ExchangeManager::Shutdown() {
    // Releasing each session first runs the closing callbacks of its exchanges; the timer is
    // cancelled only afterwards.
    for (auto& s : mSessions) {
        if (s.inUse) {
            ReleaseSession(&s);
        }
    }
    DeviceLayer::SystemLayer().CancelTimer(OnTimer, this);
    mTimerArmed = false;
    if (mEndPoint != nullptr) {
        mEndPoint->Free();
        mEndPoint = nullptr;
    }
}

uint16_t ExchangeManager::GetPort() const {
    return mEndPoint ? mEndPoint->GetBoundPort() : 0;
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandler(Protocols::Id protocol,
                                                              UnsolicitedMessageHandler* handler) {
    // The loop stops at the first slot that is empty or already holds this protocol, and a table
    // full of other protocols gives CHIP_ERROR_NO_MEMORY.
    for (auto& h : mHandlers) {
        if (h.handler == nullptr || h.protocol == protocol) {
            h.protocol = protocol;
            h.handler = handler;
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

// Despite the name, unauthenticated sessions are also allocated here (see
// FindOrCreateUnauthenticated). This function never returns null: a full table evicts the session
// with the smallest lastUseMs.
Session* ExchangeManager::NewSecureSession(SessionType type) {
    Session* slot = nullptr;
    for (auto& s : mSessions) {
        if (!s.inUse) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        // Evict the least recently used session; its exchanges end with it.
        slot = &mSessions[0];
        for (auto& s : mSessions) {
            if (s.lastUseMs < slot->lastUseMs) {
                slot = &s;
            }
        }
        ChipLogProgress(SecureChannel, "Session table full: evicting session %u", slot->localSessionId);
        ReleaseSession(slot);
    }
    uint16_t id = 0;
    bool unique = false;
    // The id is never 0, which marks unauthenticated traffic, and never one held by another secure
    // session; the uint16 counter wraps past 65535.
    while (!unique) {
        id = ++mNextSessionId;
        unique = id != 0;
        for (auto& s : mSessions) {
            if (s.inUse && s.IsSecure() && s.localSessionId == id) {
                unique = false;
            }
        }
    }
    // The generation survives the reset and is bumped by one, so the slot's generation differs
    // from the value it had before reuse.
    const uint16_t generation = uint16_t(slot->generation + 1);
    *slot = Session();
    slot->generation = generation;
    slot->inUse = true;
    slot->type = type;
    slot->localSessionId = id;
    // Each session has its own send counter, started randomly in 1..2^28.
    slot->sendCounter = (Random32() & 0x0FFFFFFF) + 1;
    slot->lastUseMs = NowMs();
    return slot;
}

void ExchangeManager::ReleaseSession(Session* s) {
    if (s == nullptr || !s->inUse) {
        return;
    }
    // The delegate of every exchange on this session hears OnExchangeClosing once, unless the
    // exchange was already closing; every exchange on the session is then freed with its
    // retransmission buffer.
    for (auto& ec : mExchanges) {
        if (ec.mInUse && ec.mSession.session == s) {
            ExchangeDelegate* d = ec.mClosing ? nullptr : ec.mDelegate;
            ec.mClosing = true;
            ec.mAckPending = false;
            if (d != nullptr) {
                d->OnExchangeClosing(&ec);
            }
            ReleaseExchange(&ec);
        }
    }
    const uint16_t generation = uint16_t(s->generation + 1);
    // Keys and other secrets are wiped before the default-construct, and only the bumped
    // generation is put back.
    Crypto::ClearSecretData(s, sizeof(*s));
    *s = Session();
    s->generation = generation;
}

void ExchangeManager::ReleaseSessionsForFabric(FabricIndex fabric) {
    for (auto& s : mSessions) {
        // Only CASE sessions carry a fabric here; other types are left alone.
        if (s.inUse && s.type == SessionType::kCASE && s.fabricIndex == fabric) {
            ReleaseSession(&s);
        }
    }
}

// New exchanges are always initiator exchanges; responder exchanges are created in OnDatagram when
// an unsolicited message arrives. Null means an invalid session or no free exchange.
ExchangeContext* ExchangeManager::NewExchange(const SessionHandle& session, ExchangeDelegate* delegate) {
    if (!session.IsValid()) {
        return nullptr;
    }
    for (auto& ec : mExchanges) {
        if (!ec.mInUse) {
            ec = ExchangeContext();
            ec.mInUse = true;
            ec.mInitiator = true;
            // The pre-increment makes the first id the random seed plus one, and ids wrap within
            // uint16.
            ec.mExchangeId = ++mNextExchangeId;
            ec.mSession = session;
            ec.mDelegate = delegate;
            ec.mManager = this;
            return &ec;
        }
    }
    return nullptr;
}

void ExchangeManager::ReleaseExchange(ExchangeContext* ec) {
    // The exchange owns its retransmission copy, so releasing it frees that memory before the
    // reset marks the slot unused.
    if (ec->mRetransBuffer != nullptr) {
        Platform::MemoryFree(ec->mRetransBuffer);
    }
    *ec = ExchangeContext();
}

void ExchangeManager::MaybeRelease(ExchangeContext* ec) {
    // A closing exchange stays allocated until its pending ack is sent and its last reliable
    // message is acknowledged or given up on.
    if (ec->mInUse && ec->mClosing && !ec->mAckPending && ec->mRetransBuffer == nullptr) {
        ReleaseExchange(ec);
    }
}

// A pending ack is flushed at once rather than at its deadline. If a retransmission is
// outstanding, the exchange lingers in closing state and HandleTimer keeps retransmitting it.
void ExchangeContext::Close() {
    if (!mInUse || mClosing) {
        return;
    }
    mClosing = true;
    mResponseDeadlineMs = 0;
    if (mAckPending && mSession.IsValid()) {
        mManager->SendFromExchange(this, Protocols::kSecureChannel, kOpStandaloneAck, nullptr, 0,
                                   /*standaloneAck=*/true);
    }
    mAckPending = false;
    // The manager pointer is copied first because MaybeRelease may reset this exchange, clearing
    // mManager.
    ExchangeManager* m = mManager;
    m->MaybeRelease(this);
    m->ScheduleTimer();
}

// Abort drops everything at once, including an unacknowledged message, and calls no delegate.
void ExchangeContext::Abort() {
    if (!mInUse) {
        return;
    }
    ExchangeManager* m = mManager;
    m->ReleaseExchange(this);
    m->ScheduleTimer();
}

CHIP_ERROR ExchangeContext::SendMessage(Protocols::Id protocol, uint8_t opcode, const uint8_t* payload, size_t length,
                                        bool expectResponse) {
    VerifyOrReturnError(mInUse && !mClosing, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(mManager->SendFromExchange(this, protocol, opcode, payload, length, /*standaloneAck=*/false));
    // A response deadline is set only when one is expected and a timeout is configured; otherwise
    // an earlier deadline is cleared.
    if (expectResponse && mResponseTimeoutMs > 0) {
        mResponseDeadlineMs = NowMs() + mResponseTimeoutMs;
    } else {
        mResponseDeadlineMs = 0;
    }
    mManager->ScheduleTimer();
    return CHIP_NO_ERROR;
}

uint32_t ExchangeManager::RetransmissionBase(const Session& s) const {
    // The peer counts as active if it was heard from within activeThresholdMs, which selects the
    // shorter active interval as the retransmission base.
    const bool peerActive = NowMs() - s.lastPeerActivityMs < s.peerParams.activeThresholdMs;
    return peerActive ? s.peerParams.activeIntervalMs : s.peerParams.idleIntervalMs;
}

CHIP_ERROR ExchangeManager::SendFromExchange(ExchangeContext* ec, Protocols::Id protocol, uint8_t opcode,
                                             const uint8_t* payload, size_t length, bool standaloneAck) {
    VerifyOrReturnError(ec->mSession.IsValid(), CHIP_ERROR_INCORRECT_STATE);
    // One unacknowledged message per exchange.
    VerifyOrReturnError(standaloneAck || ec->mRetransBuffer == nullptr, CHIP_ERROR_INCORRECT_STATE);
    Session& s = *ec->mSession.session;
    PayloadHeader ph;
    ph.exchangeFlags =
        uint8_t((ec->mInitiator ? PayloadHeader::kInitiator : 0) | (standaloneAck ? 0 : PayloadHeader::kReliable));
    ph.opcode = opcode;
    ph.exchangeId = ec->mExchangeId;
    ph.protocol = protocol;
    // Any pending ack rides along on this message, which is why mAckPending is cleared after a
    // successful send.
    ph.hasAck = ec->mAckPending;
    ph.ackCounter = ec->mAckCounter;
    uint8_t* copy = nullptr;
    size_t copyLength = 0;
    if (!standaloneAck) {
        // Reliable messages keep a copy of the exact bytes sent so that retransmissions reuse the
        // same counter and ciphertext.
        copy = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxMessageSize));
        VerifyOrReturnError(copy != nullptr, CHIP_ERROR_NO_MEMORY);
    }
    uint32_t counter = 0;
    CHIP_ERROR err = EncodeAndSend(s, ph, payload, length, copy, &copyLength, &counter);
    if (!err.IsSuccess()) {
        Platform::MemoryFree(copy);
        return err;
    }
    ec->mAckPending = false;
    if (copy != nullptr) {
        ec->mRetransBuffer = copy;
        ec->mRetransLength = copyLength;
        ec->mRetransCounter = counter;
        ec->mSendCount = 1;
        // The first deadline uses sendCount 0, which gives the same factor as sendCount 1 in
        // ComputeRetransmissionTimeoutMs.
        ec->mRetransDeadlineMs = NowMs() + ComputeRetransmissionTimeoutMs(RetransmissionBase(s), 0, RandomByte());
    }
    ScheduleTimer();
    return CHIP_NO_ERROR;
}

// keepCopy, when non-null, must hold kMaxMessageSize bytes, and it receives the encrypted bytes
// actually sent.
CHIP_ERROR ExchangeManager::EncodeAndSend(Session& s, const PayloadHeader& ph, const uint8_t* payload, size_t length,
                                          uint8_t* keepCopy, size_t* keepLength, uint32_t* counterOut) {
    uint8_t buf[kMaxMessageSize];
    PacketHeader h;
    if (s.IsSecure()) {
        h.sessionId = s.peerSessionId;
        // Secure messages use the session's counter; unauthenticated ones share the manager-wide
        // mUnsecuredCounter and carry the peer's node id when it is known.
        h.messageCounter = s.sendCounter++;
    } else {
        h.sessionId = 0;
        h.messageCounter = mUnsecuredCounter++;
        h.hasDestinationNodeId = s.peerHasNodeId;
        h.destinationNodeId = s.peerNodeId;
    }
    size_t hl = 0;
    ReturnErrorOnFailure(h.Encode(buf, sizeof(buf), hl));
    size_t pl = 0;
    ReturnErrorOnFailure(ph.Encode(buf + hl, sizeof(buf) - hl, pl));
    const size_t mic = s.IsSecure() ? kMicLength : 0;
    // Room is left for the MIC, so the appended tag always fits inside buf.
    VerifyOrReturnError(length <= sizeof(buf) - hl - pl - mic, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (length > 0) {
        std::memcpy(buf + hl + pl, payload, length);
    }
    size_t total = hl + pl + length;
    if (s.IsSecure()) {
        uint8_t nonce[13];
        BuildNonce(nonce, h.securityFlags, h.messageCounter, s.localNodeId);
        uint8_t* body = buf + hl;
        // AES-CCM authenticates the packet header as associated data and encrypts the payload
        // header and payload in place, then writes the tag right after them.
        ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(body, pl + length, buf, hl, s.encryptKey, nonce, sizeof(nonce),
                                                     body, buf + total, kMicLength));
        total += kMicLength;
    }
    s.lastUseMs = NowMs();
    SendRaw(s.peer, buf, total);
    if (keepCopy != nullptr) {
        std::memcpy(keepCopy, buf, total);
        *keepLength = total;
    }
    *counterOut = h.messageCounter;
    return CHIP_NO_ERROR;
}

void ExchangeManager::SendRaw(const PeerAddress& to, const uint8_t* data, size_t length) {
    // A send hook, when set, replaces the UDP endpoint entirely.
    if (mSendHook != nullptr) {
        mSendHook(to, data, length, mSendHookContext);
        return;
    }
    if (mEndPoint != nullptr) {
        CHIP_ERROR err = mEndPoint->SendTo(to.address, to.port, to.interface, data, length);
        // Send errors are only logged; reliable messages recover through retransmission.
        if (!err.IsSuccess()) {
            ChipLogError(ExchangeManager, "Send failed: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
        }
    }
}

void ExchangeManager::SendStandaloneAckFor(Session& s, const PayloadHeader& received, uint32_t counter) {
    PayloadHeader ph;
    // The initiator bit is the opposite of the received one, because the ack travels in the other
    // direction on the same exchange.
    ph.exchangeFlags = received.IsInitiator() ? 0 : PayloadHeader::kInitiator;
    ph.opcode = kOpStandaloneAck;
    ph.exchangeId = received.exchangeId;
    ph.protocol = Protocols::kSecureChannel;
    ph.hasAck = true;
    ph.ackCounter = counter;
    uint32_t unused = 0;
    // The ack bypasses exchange state: it is not reliable, no copy is kept and its counter is
    // discarded.
    EncodeAndSend(s, ph, nullptr, 0, nullptr, nullptr, &unused);
}

Session* ExchangeManager::FindOrCreateUnauthenticated(const PacketHeader& h, const PeerAddress& from) {
    for (auto& s : mSessions) {
        if (!s.inUse || s.type != SessionType::kUnauthenticated) {
            continue;
        }
        // A peer that sends a source node id is matched by that id; otherwise it is matched by
        // address and port.
        const bool match = h.hasSourceNodeId
                               ? (s.peerHasNodeId && s.peerNodeId == h.sourceNodeId)
                               : (!s.peerHasNodeId && s.peer.address == from.address && s.peer.port == from.port);
        if (match) {
            return &s;
        }
    }
    // Anyone on the network can start unauthenticated sessions: they take at
    // most kMaxUnauthenticated slots and replace each other, never a secure
    // session.
    size_t count = 0;
    Session* oldest = nullptr;
    for (auto& c : mSessions) {
        if (c.inUse && c.type == SessionType::kUnauthenticated) {
            count++;
            if (oldest == nullptr || c.lastUseMs < oldest->lastUseMs) {
                oldest = &c;
            }
        }
    }
    // When the unauthenticated share is full, the least recently used one is released before a new
    // slot is taken.
    if (count >= kMaxUnauthenticated && oldest != nullptr) {
        ReleaseSession(oldest);
    }
    Session* s = NewSecureSession(SessionType::kUnauthenticated);
    if (s == nullptr) {
        return nullptr;
    }
    // Unauthenticated sessions carry local id 0, which keeps them out of secure-session lookups
    // and id uniqueness checks.
    s->localSessionId = 0;
    s->peerHasNodeId = h.hasSourceNodeId;
    s->peerNodeId = h.hasSourceNodeId ? h.sourceNodeId : kUndefinedNodeId;
    s->peer = from;
    return s;
}

void ExchangeManager::OnUdp(Inet::UDPEndPoint*, const uint8_t* data, size_t length, const Inet::IPPacketInfo& info,
                            void* self) {
    PeerAddress from;
    from.address = info.SrcAddress;
    from.port = info.SrcPort;
    from.interface = info.Interface;
    static_cast<ExchangeManager*>(self)->OnDatagram(data, length, from);
}

void ExchangeManager::OnDatagram(const uint8_t* data, size_t length, const PeerAddress& from) {
    PacketHeader h;
    size_t hl = 0;
    // Privacy, group and control messages are dropped silently, as are headers that fail to
    // decode.
    if (!h.Decode(data, length, hl).IsSuccess() || h.HasPrivacy() || h.IsGroup() || h.IsControl()) {
        return;
    }
    Session* s = nullptr;
    uint8_t plain[kMaxMessageSize];
    size_t plainLength = 0;
    bool fresh = false;
    if (h.sessionId == 0) {
        s = FindOrCreateUnauthenticated(h, from);
        if (s == nullptr) {
            return;
        }
        // Unauthenticated payloads are copied as they are, and the counter is checked with
        // encrypted = false, so a peer that restarted far below the window is accepted again.
        plainLength = length - hl;
        std::memcpy(plain, data + hl, plainLength);
        fresh = s->reception.CheckAndAccept(h.messageCounter, /*encrypted=*/false);
    } else {
        for (auto& c : mSessions) {
            if (c.inUse && c.IsSecure() && c.localSessionId == h.sessionId) {
                s = &c;
                break;
            }
        }
        // A message shorter than the header plus the MIC cannot hold a tag and is dropped before
        // decryption.
        if (s == nullptr || length < hl + kMicLength) {
            return;
        }
        plainLength = length - hl - kMicLength;
        uint8_t nonce[13];
        BuildNonce(nonce, h.securityFlags, h.messageCounter, s->peerNodeId);
        if (!Crypto::AES_CCM_decrypt(data + hl, plainLength, data, hl, data + length - kMicLength, kMicLength,
                                     s->decryptKey, nonce, sizeof(nonce), plain)
                 .IsSuccess()) {
            ChipLogDetail(ExchangeManager, "Dropped a message that did not authenticate");
            return;
        }
        // Counters are checked only after authentication, so a forged
        // message cannot move the window.
        fresh = s->reception.CheckAndAccept(h.messageCounter, /*encrypted=*/true);
        // The reply address follows the sender's latest authenticated address.
        s->peer = from;
    }
    PayloadHeader ph;
    size_t pl = 0;
    if (!ph.Decode(plain, plainLength, pl).IsSuccess()) {
        return;
    }
    const uint64_t now = NowMs();
    s->lastPeerActivityMs = now;
    s->lastUseMs = now;

    // Acks are processed even for duplicates, so a retransmitted message still releases our
    // waiting copy; the ack must match the counter of the exact message kept for retransmission.
    if (ph.hasAck) {
        for (auto& ec : mExchanges) {
            if (ec.mInUse && ec.mSession.session == s && ec.mRetransBuffer != nullptr &&
                ec.mRetransCounter == ph.ackCounter) {
                Platform::MemoryFree(ec.mRetransBuffer);
                ec.mRetransBuffer = nullptr;
                MaybeRelease(&ec);
            }
        }
    }
    // A duplicate is acknowledged again if it asks for it, in case our earlier ack was lost, and
    // is never delivered.
    if (!fresh) {
        if (ph.NeedsAck()) {
            SendStandaloneAckFor(*s, ph, h.messageCounter);
        }
        ScheduleTimer();
        return;
    }
    // A standalone ack has done its work above and is not delivered to any exchange.
    if (ph.HasMessageType(Protocols::kSecureChannel, kOpStandaloneAck)) {
        ScheduleTimer();
        return;
    }

    ExchangeContext* ec = nullptr;
    for (auto& c : mExchanges) {
        // The exchange must be on the same session, with the same id, and have the opposite role;
        // this keeps the two directions of equal ids apart.
        if (c.mInUse && c.mSession.session == s && c.mExchangeId == ph.exchangeId && c.mInitiator != ph.IsInitiator()) {
            ec = &c;
            break;
        }
    }
    if (ec == nullptr && ph.IsInitiator()) {
        UnsolicitedMessageHandler* handler = nullptr;
        for (auto& hd : mHandlers) {
            // When several entries match, the last one wins.
            if (hd.handler != nullptr && hd.protocol == ph.protocol) {
                handler = hd.handler;
            }
        }
        if (handler != nullptr) {
            for (auto& c : mExchanges) {
                if (!c.mInUse) {
                    c = ExchangeContext();
                    c.mInUse = true;
                    c.mInitiator = false;
                    c.mExchangeId = ph.exchangeId;
                    c.mSession = MakeHandle(s);
                    c.mDelegate = handler;
                    c.mManager = this;
                    ec = &c;
                    break;
                }
            }
        }
    }
    // With no exchange, because there is no handler or no free slot, the message is still
    // acknowledged so the peer stops retransmitting, and it is then dropped.
    if (ec == nullptr) {
        if (ph.NeedsAck()) {
            SendStandaloneAckFor(*s, ph, h.messageCounter);
        }
        ScheduleTimer();
        return;
    }
    if (ph.NeedsAck()) {
        ec->mAckPending = true;
        ec->mAckCounter = h.messageCounter;
        // The ack is held for kStandaloneAckTimeoutMs in the hope that a reply carries it;
        // otherwise HandleTimer sends it alone.
        ec->mAckDeadlineMs = now + kStandaloneAckTimeoutMs;
    }
    // Any arrival clears the response deadline. Closing exchanges still record the ack but deliver
    // nothing.
    if (!ec->mClosing) {
        ec->mResponseDeadlineMs = 0;
        ec->mDelegate->OnMessageReceived(ec, ph, plain + pl, plainLength - pl);
    }
    // The delegate may have closed or aborted the exchange, so it is released only if still in use
    // and finished.
    if (ec->mInUse) {
        MaybeRelease(ec);
    }
    ScheduleTimer();
}

void ExchangeManager::ScheduleTimer() {
    uint64_t earliest = UINT64_MAX;
    for (auto& ec : mExchanges) {
        if (!ec.mInUse) {
            continue;
        }
        if (ec.mAckPending) {
            earliest = std::min(earliest, ec.mAckDeadlineMs);
        }
        if (ec.mRetransBuffer != nullptr) {
            earliest = std::min(earliest, ec.mRetransDeadlineMs);
        }
        if (ec.mResponseDeadlineMs != 0) {
            earliest = std::min(earliest, ec.mResponseDeadlineMs);
        }
    }
    if (earliest == UINT64_MAX) {
        if (mTimerArmed) {
            DeviceLayer::SystemLayer().CancelTimer(OnTimer, this);
            mTimerArmed = false;
        }
        return;
    }
    // Re-arming is skipped when the same deadline is already armed, which keeps repeated calls
    // cheap.
    if (mTimerArmed && mTimerDeadlineMs == earliest) {
        return;
    }
    const uint64_t now = NowMs();
    const uint64_t delay = earliest > now ? earliest - now : 0;
    // If StartTimer fails the timer is recorded as unarmed, so the next ScheduleTimer tries again.
    mTimerArmed = DeviceLayer::SystemLayer()
                      .StartTimer(System::Clock::Milliseconds32(uint32_t(delay)), OnTimer, this)
                      .IsSuccess();
    mTimerDeadlineMs = earliest;
}

void ExchangeManager::OnTimer(System::Layer*, void* self) {
    auto* m = static_cast<ExchangeManager*>(self);
    // The flag is cleared before handling so that ScheduleTimer at the end re-arms the timer.
    m->mTimerArmed = false;
    m->HandleTimer();
}

void ExchangeManager::HandleTimer() {
    const uint64_t now = NowMs();
    for (auto& ec : mExchanges) {
        if (!ec.mInUse) {
            continue;
        }
        // Exchanges whose session handle is no longer valid are freed without callbacks.
        if (!ec.mSession.IsValid()) {
            ReleaseExchange(&ec);
            continue;
        }
        if (ec.mAckPending && ec.mAckDeadlineMs <= now) {
            // Sending the standalone ack clears mAckPending.
            SendFromExchange(&ec, Protocols::kSecureChannel, kOpStandaloneAck, nullptr, 0, /*standaloneAck=*/true);
        }
        if (ec.mRetransBuffer != nullptr && ec.mRetransDeadlineMs <= now) {
            // After kMaxTransmissions sends the exchange gives up: the copy is freed and the
            // delegate (unless already closing) hears OnResponseTimeout and then
            // OnExchangeClosing.
            if (ec.mSendCount >= kMaxTransmissions) {
                ChipLogProgress(ExchangeManager, "Exchange %u: no acknowledgement after %u transmissions",
                                ec.mExchangeId, ec.mSendCount);
                Platform::MemoryFree(ec.mRetransBuffer);
                ec.mRetransBuffer = nullptr;
                ExchangeDelegate* d = ec.mClosing ? nullptr : ec.mDelegate;
                ec.mClosing = true;
                ec.mAckPending = false;
                if (d != nullptr) {
                    d->OnResponseTimeout(&ec);
                    d->OnExchangeClosing(&ec);
                }
                // The delegate may already have released the exchange during its callbacks.
                if (ec.mInUse) {
                    ReleaseExchange(&ec);
                }
                continue;
            }
            Session& s = *ec.mSession.session;
            // The stored bytes are resent unchanged, so the peer's ack counter still matches
            // mRetransCounter.
            SendRaw(s.peer, ec.mRetransBuffer, ec.mRetransLength);
            ec.mRetransDeadlineMs =
                now + ComputeRetransmissionTimeoutMs(RetransmissionBase(s), ec.mSendCount, RandomByte());
            ec.mSendCount++;
        }
        // Closing exchanges never get a response timeout. If the delegate neither closed nor
        // aborted the exchange, it is closed here.
        if (ec.mResponseDeadlineMs != 0 && ec.mResponseDeadlineMs <= now && !ec.mClosing) {
            ec.mResponseDeadlineMs = 0;
            ExchangeDelegate* d = ec.mDelegate;
            d->OnResponseTimeout(&ec);
            if (ec.mInUse && !ec.mClosing) {
                ec.Close();
            }
        }
        if (ec.mInUse) {
            MaybeRelease(&ec);
        }
    }
    ScheduleTimer();
}

}  // namespace chip::Messaging
