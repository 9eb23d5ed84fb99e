// PASE and CASE responders (see secure_channel.h).
//
// Both run as a short conversation on one exchange of an unauthenticated
// session. The new secure session is taken from the table when the request
// arrives (its id goes into our answer) but gets keys only when the
// handshake completes: until then nothing can decrypt on it, and a failure
// gives it back.
#include "lib/matter_core/secure_channel.h"

namespace chip {

using Messaging::ExchangeContext;
using Messaging::Session;
using Messaging::SessionType;
using TLV::ContextTag;

namespace {

// Runs the responder side of two secure-channel handshakes, dispatched by opcode from
// OnMessageReceived: a passcode-based one (PBKDF parameter request, Pake1, Pake3) and a
// certificate-based one (Sigma1, Sigma3). At most one handshake of each kind is pending at a time,
// held in mPase or mCase and bound to the exchange it started on; follow-up messages count only on
// that exchange. Each step parses the peer's TLV, feeds the exact message bytes into a running
// hash, and replies with expectResponse so a timeout can end a stalled handshake. Failure paths go
// through AbortPase or AbortCase, which detach the state, close the exchange and release the
// session that has no keys yet. Success fills in the session, sends a success status, notifies the
// delegate and posts a platform event.
constexpr uint8_t kOpPbkdfParamRequest = 0x20;
constexpr uint8_t kOpPbkdfParamResponse = 0x21;
constexpr uint8_t kOpPake1 = 0x22;
constexpr uint8_t kOpPake2 = 0x23;
constexpr uint8_t kOpPake3 = 0x24;
constexpr uint8_t kOpSigma1 = 0x30;
constexpr uint8_t kOpSigma2 = 0x31;
constexpr uint8_t kOpSigma3 = 0x32;
constexpr uint8_t kOpSigma2Resume = 0x33;
// Set before each reply that expects an answer; when it expires, OnResponseTimeout aborts the
// pending handshake without sending a status.
constexpr uint32_t kHandshakeTimeoutMs = 30000;
// The initiator random in both handshakes must be exactly this long, and the responder random is
// generated at the same size.
constexpr size_t kRandomLength = 32;
constexpr size_t kResumptionIdLength = 16;
constexpr const char kPaseContextPrefix[] = "CHIP PAKE V1 Commissioning";
constexpr uint8_t kSigma2Nonce[13] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '2', 'N'};
constexpr uint8_t kSigma3Nonce[13] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '3', 'N'};
// Size of each half of the scratch buffers in DoSigma2 and DoSigma3: room for a NOC and an ICAC
// plus both ephemeral public keys, with a fixed 32-byte margin.
constexpr size_t kMaxTbsLength = 2 * Credentials::kMaxCHIPCertLength + 2 * Crypto::kP256_PublicKey_Length + 32;

// Reads the peer's session parameters, keeping defaults for what is absent.
void DecodeSessionParameters(TLV::TLVReader r, Messaging::SessionParameters& p) {
    // r is taken by value, so entering the structure here leaves the caller's reader where it was.
    // Tags 1 to 3 fill the matching fields, other tags are skipped, and if r is not on a container
    // p keeps its defaults.
    TLV::TLVType outer;
    if (!r.EnterContainer(outer).IsSuccess()) {
        return;
    }
    while (r.Next().IsSuccess()) {
        switch (TLV::TagNumOfContextTag(r.GetTag())) {
            case 1:
                r.Get(p.idleIntervalMs);
                break;
            case 2:
                r.Get(p.activeIntervalMs);
                break;
            case 3:
                r.Get(p.activeThresholdMs);
                break;
            default:
                break;
        }
    }
}

// SecureSessionType is 1 for PASE and 2 for any other session type; listeners get ids and fabric,
// not keys.
void PostSessionEstablished(const Session& s) {
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    event.SecureSessionEstablished.PeerNodeId = s.peerNodeId;
    event.SecureSessionEstablished.FabricIndex = s.fabricIndex;
    event.SecureSessionEstablished.SecureSessionType = s.type == SessionType::kPASE ? 1 : 2;
    event.SecureSessionEstablished.LocalSessionId = s.localSessionId;
    DeviceLayer::PlatformMgr().PostEvent(&event);
}

}  // namespace

namespace SecureChannel {

// Fixed layout: general status at offset 0 (2 bytes), protocol id at offset 2 (4 bytes), protocol
// code at offset 6 (2 bytes), eight bytes in all.
void StatusReport::Encode(uint8_t out[kEncodedLength]) const {
    Encoding::Put16(out, uint16_t(general));
    Encoding::Put32(out + 2, protocolId);
    Encoding::Put16(out + 6, protocolCode);
}

// Input shorter than kEncodedLength is rejected before any field is read; bytes beyond it are
// ignored.
CHIP_ERROR StatusReport::Decode(const uint8_t* data, size_t length) {
    VerifyOrReturnError(length >= kEncodedLength, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    general = GeneralStatus(Encoding::Get16(data));
    protocolId = Encoding::Get32(data + 2);
    protocolCode = Encoding::Get16(data + 6);
    return CHIP_NO_ERROR;
}

// Shared by the PBKDF response and Sigma2, so a value changed here changes what both handshakes
// announce. Each Put returns on the first writer error.
CHIP_ERROR EncodeSessionParameters(TLV::TLVWriter& w, TLV::Tag tag) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), uint32_t(Messaging::kDefaultIdleIntervalMs)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), uint32_t(Messaging::kDefaultActiveIntervalMs)));
    ReturnErrorOnFailure(w.Put(ContextTag(3), uint16_t(Messaging::kDefaultActiveThresholdMs)));
    ReturnErrorOnFailure(w.Put(ContextTag(4), uint16_t(17)));          // data model revision
    ReturnErrorOnFailure(w.Put(ContextTag(5), uint16_t(11)));          // interaction model revision
    ReturnErrorOnFailure(w.Put(ContextTag(6), uint32_t(0x01030000)));  // Matter 1.3
    ReturnErrorOnFailure(w.Put(ContextTag(7), uint16_t(1)));           // max paths per invoke
    return w.EndContainer(outer);
}

}  // namespace SecureChannel

// State of the single pending PASE handshake, owned through mPase from HandlePbkdfRequest until
// AbortPase or a successful HandlePake3 deletes it. ec is nulled when the exchange closes under
// us, and step makes Pake1 come before Pake3.
struct SessionEstablishmentServer::Pase {
    ExchangeContext* ec = nullptr;
    Session* session = nullptr;
    // Hash over the prefix, the request and the response, finished into the SPAKE2+ context in
    // DoPbkdfResponse.
    Crypto::Hash_SHA256_stream context;
    Crypto::Spake2p_P256_SHA256_HKDF_HMAC spake;
    Messaging::SessionParameters peerParams;
    uint16_t peerSessionId = 0;
    enum class Step : uint8_t { kWaitPake1, kWaitPake3 } step = Step::kWaitPake1;
};

// State of the single pending CASE handshake, owned through mCase. fabric stores the matched
// fabric's index rather than a pointer, and DoSigma3 looks it up again. session is nulled once it
// has keys, so AbortCase no longer releases it.
struct SessionEstablishmentServer::Case {
    ExchangeContext* ec = nullptr;
    Session* session = nullptr;
    FabricIndex fabric = kUndefinedFabricIndex;
    // Running SHA-256 over Sigma1 then Sigma2; DoSigma3 reads it mid-stream for S3K, then adds
    // Sigma3 and finishes it for the session keys.
    Crypto::Hash_SHA256_stream transcript;
    Crypto::P256Keypair ephemeral;
    Crypto::P256PublicKey peerEphemeral;
    Crypto::P256ECDHDerivedSecret sharedSecret;
    Messaging::SessionParameters peerParams;
    uint16_t peerSessionId = 0;
};

// The three pointers are kept as given and used on every message, so they have to stay valid until
// Shutdown.
CHIP_ERROR SessionEstablishmentServer::Init(Messaging::ExchangeManager* exchanges, FabricTable* fabrics,
                                            SessionEstablishmentDelegate* delegate) {
    mExchanges = exchanges;
    mFabrics = fabrics;
    mDelegate = delegate;
    return mExchanges->RegisterUnsolicitedMessageHandler(Protocols::kSecureChannel, this);
}

// Drops whatever is pending without sending a status; each Abort does nothing when its state is
// already empty.
void SessionEstablishmentServer::Shutdown() {
    AbortPase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
    AbortCase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
}

// Every report carries protocol id 0; the reason is in the protocol code. No response is expected.
void SessionEstablishmentServer::SendStatus(ExchangeContext* ec, SecureChannel::GeneralStatus general,
                                            SecureChannel::ProtocolStatus code) {
    SecureChannel::StatusReport report;
    report.general = general;
    report.protocolId = 0;
    report.protocolCode = uint16_t(code);
    uint8_t buf[SecureChannel::StatusReport::kEncodedLength];
    report.Encode(buf);
    ec->SendMessage(Protocols::kSecureChannel, Messaging::kOpStatusReport, buf, sizeof(buf));
}

void SessionEstablishmentServer::OnMessageReceived(ExchangeContext* ec, const Messaging::PayloadHeader& header,
                                                   const uint8_t* payload, size_t length) {
    if (ec->GetSession()->IsSecure()) {
        // Establishment runs on unauthenticated sessions only.
        ec->Close();
        return;
    }
    // Only PbkdfParamRequest and Sigma1 can start a handshake. Pake1, Pake3 and Sigma3 are handled
    // only on the exchange recorded in the pending state; anything else falls through to the Close
    // below.
    switch (header.opcode) {
        case kOpPbkdfParamRequest:
            HandlePbkdfRequest(ec, payload, length);
            return;
        case kOpPake1:
            if (mPase != nullptr && mPase->ec == ec) {
                HandlePake1(payload, length);
                return;
            }
            break;
        case kOpPake3:
            if (mPase != nullptr && mPase->ec == ec) {
                HandlePake3(payload, length);
                return;
            }
            break;
        case kOpSigma1:
            HandleSigma1(ec, payload, length);
            return;
        case kOpSigma3:
            if (mCase != nullptr && mCase->ec == ec) {
                HandleSigma3(payload, length);
                return;
            }
            break;
        case Messaging::kOpStatusReport:
            // The initiator gave up.
            if (mPase != nullptr && mPase->ec == ec) {
                // No status is sent back to a peer that has just reported its own failure.
                AbortPase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
                return;
            }
            if (mCase != nullptr && mCase->ec == ec) {
                AbortCase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
                return;
            }
            break;
        default:
            break;
    }
    // Unknown opcodes and follow-ups on an exchange that owns no handshake end here.
    ec->Close();
}

// An exchange that matches neither pending handshake is ignored.
void SessionEstablishmentServer::OnResponseTimeout(ExchangeContext* ec) {
    if (mPase != nullptr && mPase->ec == ec) {
        ChipLogProgress(SecureChannel, "PASE: the commissioner went quiet");
        AbortPase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
    } else if (mCase != nullptr && mCase->ec == ec) {
        AbortCase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
    }
}

void SessionEstablishmentServer::OnExchangeClosing(ExchangeContext* ec) {
    // The exchange is going (its session was evicted): forget it.
    if (mPase != nullptr && mPase->ec == ec) {
        // Nulled first so that AbortPase neither sends on nor closes an exchange that is already
        // going away.
        mPase->ec = nullptr;
        AbortPase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
    }
    if (mCase != nullptr && mCase->ec == ec) {
        mCase->ec = nullptr;
        AbortCase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
    }
}

// mPase is detached before the exchange is touched, so any callback that Close triggers finds
// nothing pending and cannot abort twice. Order: optional failure status, clear the delegate so no
// more callbacks arrive here, close, release the unkeyed session, free the state, then tell the
// delegate.
void SessionEstablishmentServer::AbortPase(bool sendStatus, SecureChannel::ProtocolStatus code) {
    if (mPase == nullptr) {
        return;
    }
    Pase* p = mPase;
    mPase = nullptr;
    if (p->ec != nullptr) {
        if (sendStatus) {
            SendStatus(p->ec, SecureChannel::GeneralStatus::kFailure, code);
        }
        p->ec->SetDelegate(nullptr);
        p->ec->Close();
    }
    if (p->session != nullptr) {
        mExchanges->ReleaseSession(p->session);
    }
    Platform::Delete(p);
    mDelegate->OnPaseFailed();
}

// Same sequence as AbortPase, except that no delegate callback follows.
void SessionEstablishmentServer::AbortCase(bool sendStatus, SecureChannel::ProtocolStatus code) {
    if (mCase == nullptr) {
        return;
    }
    Case* c = mCase;
    mCase = nullptr;
    if (c->ec != nullptr) {
        if (sendStatus) {
            SendStatus(c->ec, SecureChannel::GeneralStatus::kFailure, code);
        }
        c->ec->SetDelegate(nullptr);
        c->ec->Close();
    }
    // After DoSigma3 has keyed the session this pointer is null, so an established session is
    // never released here.
    if (c->session != nullptr) {
        mExchanges->ReleaseSession(c->session);
    }
    Platform::Delete(c);
}

// ---- PASE ----

void SessionEstablishmentServer::HandlePbkdfRequest(ExchangeContext* ec, const uint8_t* p, size_t n) {
    // A second request while a PASE is pending is refused with Busy instead of replacing it, and
    // so is any request the delegate does not allow.
    if (!mDelegate->IsPaseAllowed() || mPase != nullptr) {
        ChipLogProgress(SecureChannel, "PASE request refused: %s", mPase ? "busy" : "no commissioning window");
        SendStatus(ec, SecureChannel::GeneralStatus::kBusy, SecureChannel::ProtocolStatus::kBusy);
        ec->Close();
        return;
    }
    // If allocation fails the exchange is closed with no status report.
    mPase = Platform::New<Pase>();
    if (mPase == nullptr) {
        ec->Close();
        return;
    }
    mPase->ec = ec;
    CHIP_ERROR err = DoPbkdfResponse(p, n);
    if (!err.IsSuccess()) {
        ChipLogError(SecureChannel, "PASE: bad PBKDF parameter request: 0x%lx",
                     static_cast<unsigned long>(err.AsInteger()));
        // AbortPase also releases the session if DoPbkdfResponse allocated one before it failed.
        AbortPase(true, SecureChannel::ProtocolStatus::kInvalidParameter);
    }
}

// Needs mPase with ec already set. Parses the request, allocates the session, sends the response
// and seeds SPAKE2+ with the hash of both messages.
CHIP_ERROR SessionEstablishmentServer::DoPbkdfResponse(const uint8_t* p, size_t n) {
    TLV::TLVReader r;
    r.Init(p, n);
    TLV::TLVType outer;
    ByteSpan initiatorRandom;
    uint16_t passcodeId = 0;
    bool hasPbkdfParameters = false;
    // Fields 1 to 4 must appear in exactly this order with these tags; any deviation fails the
    // whole request.
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(initiatorRandom));
    VerifyOrReturnError(initiatorRandom.size() == kRandomLength, CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(mPase->peerSessionId));
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    ReturnErrorOnFailure(r.Get(passcodeId));
    // Only passcode id 0 is accepted.
    VerifyOrReturnError(passcodeId == 0, CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(r.Next(ContextTag(4)));
    ReturnErrorOnFailure(r.Get(hasPbkdfParameters));
    // Tag 5, if it is next, is decoded through a copy of the reader; nothing after it is examined.
    if (r.Next().IsSuccess() && r.GetTag() == ContextTag(5)) {
        DecodeSessionParameters(r, mPase->peerParams);
    }

    // The salt buffer holds 32 bytes; saltLength goes in as that capacity and is then used as the
    // salt's length in the response.
    Crypto::Spake2pVerifier verifier;
    uint32_t iterations = 0;
    uint8_t salt[32];
    size_t saltLength = sizeof(salt);
    ReturnErrorOnFailure(mDelegate->GetPaseVerifier(verifier, iterations, salt, saltLength));

    // Taken now because its local id goes into the response; it gets keys only in HandlePake3.
    mPase->session = mExchanges->NewSecureSession(SessionType::kPASE);
    VerifyOrReturnError(mPase->session != nullptr, CHIP_ERROR_NO_MEMORY);
    // Until keys are set the session must not count as established.
    mPase->session->inUse = true;

    uint8_t responderRandom[kRandomLength];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));
    uint8_t out[256];
    TLV::TLVWriter w;
    w.Init(out, sizeof(out));
    // Put results are not checked one by one; the single w.Error() check below is relied on to
    // keep a partial response from being hashed or sent.
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    w.Put(ContextTag(1), initiatorRandom);
    w.Put(ContextTag(2), ByteSpan(responderRandom));
    w.Put(ContextTag(3), mPase->session->localSessionId);
    // When the initiator says it already has the PBKDF parameters, iterations and salt are left
    // out.
    if (!hasPbkdfParameters) {
        TLV::TLVType params;
        w.StartContainer(ContextTag(4), TLV::kTLVType_Structure, params);
        w.Put(ContextTag(1), iterations);
        w.Put(ContextTag(2), ByteSpan(salt, saltLength));
        w.EndContainer(params);
    }
    SecureChannel::EncodeSessionParameters(w, ContextTag(5));
    w.EndContainer(outer);
    ReturnErrorOnFailure(w.Error());

    // Context = SHA-256(prefix || request || response).
    ReturnErrorOnFailure(mPase->context.Begin());
    // sizeof minus one drops the terminating NUL, so the 26 characters of the prefix are hashed,
    // not 27.
    mPase->context.AddData(
        ByteSpan(reinterpret_cast<const uint8_t*>(kPaseContextPrefix), sizeof(kPaseContextPrefix) - 1));
    // The request and response bytes go in exactly as received and sent, so both sides only get
    // the same context if they hash identical bytes.
    mPase->context.AddData(ByteSpan(p, n));
    mPase->context.AddData(ByteSpan(out, w.GetLengthWritten()));
    uint8_t context[32];
    MutableByteSpan contextSpan(context);
    ReturnErrorOnFailure(mPase->context.Finish(contextSpan));
    ReturnErrorOnFailure(mPase->spake.Init(context, sizeof(context)));
    ReturnErrorOnFailure(
        mPase->spake.BeginVerifier(verifier.mW0, sizeof(verifier.mW0), verifier.mL, sizeof(verifier.mL)));
    // The verifier is wiped once SPAKE2+ has taken w0 and L.
    Crypto::ClearSecretData(&verifier, sizeof(verifier));
    mPase->ec->SetResponseTimeout(kHandshakeTimeoutMs);
    return mPase->ec->SendMessage(Protocols::kSecureChannel, kOpPbkdfParamResponse, out, w.GetLengthWritten(),
                                  /*expectResponse=*/true);
}

// The lambda lets every early return end in one AbortPase with a failure status.
void SessionEstablishmentServer::HandlePake1(const uint8_t* p, size_t n) {
    auto run = [&]() -> CHIP_ERROR {
        // A repeated Pake1 fails here because step has already moved on, and it aborts the
        // handshake.
        VerifyOrReturnError(mPase->step == Pase::Step::kWaitPake1, CHIP_ERROR_INCORRECT_STATE);
        TLV::TLVReader r;
        r.Init(p, n);
        TLV::TLVType outer;
        ByteSpan pA;
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(r.EnterContainer(outer));
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        ReturnErrorOnFailure(r.Get(pA));
        // yc gets pB followed by cB, 65 + 32 = 97 bytes, split below into tag 1 (bytes 0 to 64)
        // and tag 2 (bytes 65 to 96).
        uint8_t yc[97];
        size_t ycLength = sizeof(yc);
        ReturnErrorOnFailure(mPase->spake.ComputeRoundTwo(pA.data(), pA.size(), yc, ycLength));
        uint8_t out[128];
        TLV::TLVWriter w;
        w.Init(out, sizeof(out));
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), ByteSpan(yc, 65));
        w.Put(ContextTag(2), ByteSpan(yc + 65, 32));
        w.EndContainer(outer);
        ReturnErrorOnFailure(w.Error());
        // step advances before the send; if the send fails, the abort below discards the state
        // anyway.
        mPase->step = Pase::Step::kWaitPake3;
        return mPase->ec->SendMessage(Protocols::kSecureChannel, kOpPake2, out, w.GetLengthWritten(),
                                      /*expectResponse=*/true);
    };
    if (!run().IsSuccess()) {
        AbortPase(true, SecureChannel::ProtocolStatus::kInvalidParameter);
    }
}

void SessionEstablishmentServer::HandlePake3(const uint8_t* p, size_t n) {
    auto run = [&]() -> CHIP_ERROR {
        VerifyOrReturnError(mPase->step == Pase::Step::kWaitPake3, CHIP_ERROR_INCORRECT_STATE);
        TLV::TLVReader r;
        r.Init(p, n);
        TLV::TLVType outer;
        ByteSpan cA;
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(r.EnterContainer(outer));
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        ReturnErrorOnFailure(r.Get(cA));
        // A cA that does not match, such as one from a wrong passcode, fails here, and AbortPase
        // then releases the session.
        ReturnErrorOnFailure(mPase->spake.KeyConfirm(cA.data(), cA.size()));
        uint8_t ke[16];
        size_t keLength = sizeof(ke);
        // The 16-byte Ke is expanded with an empty salt and the info "SessionKeys" into both
        // directions' keys and the attestation challenge. It is wiped whether or not derivation
        // succeeds.
        ReturnErrorOnFailure(mPase->spake.GetKeys(ke, keLength));
        Session& s = *mPase->session;
        CHIP_ERROR err = Crypto::DeriveSessionKeys(ByteSpan(ke, keLength), ByteSpan(), "SessionKeys", s.decryptKey,
                                                   s.encryptKey, s.attestationChallenge);
        Crypto::ClearSecretData(ke, sizeof(ke));
        return err;
    };
    if (!run().IsSuccess()) {
        ChipLogProgress(SecureChannel, "PASE failed: wrong passcode or a broken exchange");
        AbortPase(true, SecureChannel::ProtocolStatus::kInvalidParameter);
        return;
    }
    // Detached first, as in AbortPase, so callbacks from Close see nothing pending. The session is
    // kept because p2 is deleted directly rather than through AbortPase.
    Pase* p2 = mPase;
    mPase = nullptr;
    Session& s = *p2->session;
    s.peerSessionId = p2->peerSessionId;
    s.peerParams = p2->peerParams;
    // The peer address is copied from the unauthenticated session the handshake ran on; a PASE
    // session has no node ids on either side.
    s.peer = p2->ec->GetSession()->peer;
    s.localNodeId = kUndefinedNodeId;
    s.peerNodeId = kUndefinedNodeId;
    s.lastPeerActivityMs = Messaging::NowMs();
    SendStatus(p2->ec, SecureChannel::GeneralStatus::kSuccess,
               SecureChannel::ProtocolStatus::kSessionEstablishmentSuccess);
    p2->ec->SetDelegate(nullptr);
    p2->ec->Close();
    ChipLogProgress(SecureChannel, "PASE session %u established", s.localSessionId);
    Platform::Delete(p2);
    // s is not part of p2, so it is still valid after the delete. The delegate hears of the
    // session before the platform event is posted.
    mDelegate->OnPaseEstablished(s);
    PostSessionEstablished(s);
}

// ---- CASE ----

void SessionEstablishmentServer::HandleSigma1(ExchangeContext* ec, const uint8_t* p, size_t n) {
    if (mCase != nullptr) {
        // A retried Sigma1 from the same initiator restarts; another waits.
        if (mCase->ec != nullptr && mCase->ec->GetSession().session == ec->GetSession().session) {
            // Restarting releases the old session and frees the old state before the new one is
            // allocated below.
            AbortCase(false, SecureChannel::ProtocolStatus::kInvalidParameter);
        } else {
            SendStatus(ec, SecureChannel::GeneralStatus::kBusy, SecureChannel::ProtocolStatus::kBusy);
            ec->Close();
            return;
        }
    }
    mCase = Platform::New<Case>();
    if (mCase == nullptr) {
        ec->Close();
        return;
    }
    mCase->ec = ec;
    CHIP_ERROR err = DoSigma2(p, n);
    // A destination id that matches none of our fabrics gets its own status code; every other
    // failure reports kInvalidParameter.
    if (err == CHIP_ERROR_NO_SHARED_TRUSTED_ROOT) {
        ChipLogProgress(SecureChannel, "CASE: no fabric matches the destination");
        AbortCase(true, SecureChannel::ProtocolStatus::kNoSharedTrustRoots);
    } else if (!err.IsSuccess()) {
        ChipLogError(SecureChannel, "CASE: Sigma1 failed: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
        AbortCase(true, SecureChannel::ProtocolStatus::kInvalidParameter);
    }
}

// Needs mCase with ec set. Parses Sigma1, finds the fabric, derives the ECDH secret, then builds
// and sends Sigma2 and starts the transcript.
CHIP_ERROR SessionEstablishmentServer::DoSigma2(const uint8_t* p, size_t n) {
    TLV::TLVReader r;
    r.Init(p, n);
    TLV::TLVType outer;
    ByteSpan initiatorRandom;
    ByteSpan destinationId;
    ByteSpan initiatorEph;
    // Fields 1 to 4 must come in order; their sizes are checked together after all four are read.
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(initiatorRandom));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(mCase->peerSessionId));
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    ReturnErrorOnFailure(r.Get(destinationId));
    ReturnErrorOnFailure(r.Next(ContextTag(4)));
    ReturnErrorOnFailure(r.Get(initiatorEph));
    VerifyOrReturnError(initiatorRandom.size() == kRandomLength && destinationId.size() == 32 &&
                            initiatorEph.size() == Crypto::kP256_PublicKey_Length,
                        CHIP_ERROR_INVALID_CASE_PARAMETER);
    if (r.Next().IsSuccess() && r.GetTag() == ContextTag(5)) {
        DecodeSessionParameters(r, mCase->peerParams);
    }
    mCase->peerEphemeral = Crypto::P256PublicKey(initiatorEph);

    // Which of our fabrics the initiator means.
    const FabricInfo* fabric = nullptr;
    // For each fabric the candidate is HMAC-SHA256, keyed with its 16-byte IPK, over initiator
    // random || root public key || fabric id (8 bytes) || node id (8 bytes). The first fabric
    // whose candidate equals the received 32 bytes in a constant-time compare wins, and later
    // fabrics are skipped.
    mFabrics->ForEachFabric([&](const FabricInfo& f) {
        if (fabric != nullptr) {
            return;
        }
        uint8_t msg[kRandomLength + Crypto::kP256_PublicKey_Length + 16];
        std::memcpy(msg, initiatorRandom.data(), kRandomLength);
        std::memcpy(msg + kRandomLength, f.rootPublicKey.ConstBytes(), Crypto::kP256_PublicKey_Length);
        Encoding::Put64(msg + kRandomLength + Crypto::kP256_PublicKey_Length, f.fabricId);
        Encoding::Put64(msg + kRandomLength + Crypto::kP256_PublicKey_Length + 8, f.nodeId);
        uint8_t candidate[32];
        Crypto::HMAC_sha hmac;
        if (hmac.HMAC_SHA256(f.operationalIpk, 16, msg, sizeof(msg), candidate, sizeof(candidate)).IsSuccess() &&
            Crypto::IsBufferContentEqualConstantTime(candidate, destinationId.data(), 32)) {
            fabric = &f;
        }
    });
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_NO_SHARED_TRUSTED_ROOT);
    mCase->fabric = fabric->fabricIndex;

    // A fresh ephemeral key pair is made for every handshake, and ECDH with the initiator's key
    // gives the shared secret.
    ReturnErrorOnFailure(mCase->ephemeral.Initialize(Crypto::ECPKeyTarget::ECDH));
    ReturnErrorOnFailure(mCase->ephemeral.ECDH_derive_secret(mCase->peerEphemeral, mCase->sharedSecret));
    // Allocated only after a fabric matched, so a Sigma1 for another node takes no session. On a
    // later failure AbortCase gives it back.
    mCase->session = mExchanges->NewSecureSession(SessionType::kCASE);
    VerifyOrReturnError(mCase->session != nullptr, CHIP_ERROR_NO_MEMORY);

    // TBSData2 and its signature by our operational key.
    auto* scratch = static_cast<uint8_t*>(Platform::MemoryAlloc(2 * kMaxTbsLength));
    // First half holds TBS2 and later the Sigma2 message; second half holds TBE2, encrypted in
    // place with its MIC appended. Both halves are wiped and freed after body, whatever it
    // returns.
    VerifyOrReturnError(scratch != nullptr, CHIP_ERROR_NO_MEMORY);
    uint8_t* tbs = scratch;
    uint8_t* tbe = scratch + kMaxTbsLength;
    auto body = [&]() -> CHIP_ERROR {
        TLV::TLVWriter w;
        w.Init(tbs, kMaxTbsLength);
        // TBS2 is our NOC, our ICAC if we have one, our ephemeral key, then the initiator's,
        // signed with our operational key.
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), fabric->Noc());
        if (fabric->icacLength > 0) {
            w.Put(ContextTag(2), fabric->Icac());
        }
        w.Put(ContextTag(3), mCase->ephemeral.Pubkey().Span());
        w.Put(ContextTag(4), mCase->peerEphemeral.Span());
        w.EndContainer(outer);
        ReturnErrorOnFailure(w.Error());
        Crypto::P256ECDSASignature signature;
        ReturnErrorOnFailure(fabric->operationalKey.ECDSA_sign_msg(tbs, w.GetLengthWritten(), signature));

        uint8_t resumptionId[kResumptionIdLength];
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(resumptionId, sizeof(resumptionId)));
        // The limit keeps kMicLength bytes free at the end of the half for the tag AES-CCM writes
        // at tbe + tbeLength.
        w.Init(tbe, kMaxTbsLength - Messaging::kMicLength);
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), fabric->Noc());
        if (fabric->icacLength > 0) {
            w.Put(ContextTag(2), fabric->Icac());
        }
        w.Put(ContextTag(3), signature.Span());
        w.Put(ContextTag(4), ByteSpan(resumptionId));
        w.EndContainer(outer);
        ReturnErrorOnFailure(w.Error());
        const size_t tbeLength = w.GetLengthWritten();

        // S2K = HKDF(shared, IPK || responder random || responder eph key ||
        // H(Sigma1), "Sigma2")
        uint8_t responderRandom[kRandomLength];
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));
        // Salt layout: IPK (16), responder random (32), our ephemeral public key, then SHA-256 of
        // Sigma1 (32).
        uint8_t salt[16 + kRandomLength + Crypto::kP256_PublicKey_Length + 32];
        std::memcpy(salt, fabric->operationalIpk, 16);
        std::memcpy(salt + 16, responderRandom, kRandomLength);
        std::memcpy(salt + 16 + kRandomLength, mCase->ephemeral.Pubkey().ConstBytes(), Crypto::kP256_PublicKey_Length);
        // The Sigma1 hash is written straight into the last 32 bytes of the salt.
        ReturnErrorOnFailure(Crypto::Hash_SHA256(p, n, salt + 16 + kRandomLength + Crypto::kP256_PublicKey_Length));
        Crypto::Aes128KeyHandle s2k;
        Crypto::HKDF_sha hkdf;
        static const char kInfo[] = "Sigma2";
        ReturnErrorOnFailure(hkdf.HKDF_SHA256(mCase->sharedSecret.ConstBytes(), mCase->sharedSecret.Length(), salt,
                                              sizeof(salt), reinterpret_cast<const uint8_t*>(kInfo), sizeof(kInfo) - 1,
                                              s2k.raw, sizeof(s2k.raw)));
        // Encrypts in place, with the same buffer as input and output and no associated data.
        ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(tbe, tbeLength, nullptr, 0, s2k, kSigma2Nonce,
                                                     sizeof(kSigma2Nonce), tbe, tbe + tbeLength,
                                                     Messaging::kMicLength));
        Crypto::ClearSecretData(&s2k, sizeof(s2k));

        // Sigma2 goes into the scratch's first half (TBS is no longer needed).
        w.Init(tbs, kMaxTbsLength);
        // TBS2 is no longer needed. Sigma2 holds the responder random, our local session id, our
        // ephemeral key, the encrypted blob with its MIC, and our parameters.
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(1), ByteSpan(responderRandom));
        w.Put(ContextTag(2), mCase->session->localSessionId);
        w.Put(ContextTag(3), mCase->ephemeral.Pubkey().Span());
        w.Put(ContextTag(4), ByteSpan(tbe, tbeLength + Messaging::kMicLength));
        SecureChannel::EncodeSessionParameters(w, ContextTag(5));
        w.EndContainer(outer);
        ReturnErrorOnFailure(w.Error());
        // The transcript starts from the exact bytes of Sigma1 and Sigma2; DoSigma3 derives S3K
        // from this state.
        ReturnErrorOnFailure(mCase->transcript.Begin());
        mCase->transcript.AddData(ByteSpan(p, n));
        mCase->transcript.AddData(ByteSpan(tbs, w.GetLengthWritten()));
        mCase->ec->SetResponseTimeout(kHandshakeTimeoutMs);
        return mCase->ec->SendMessage(Protocols::kSecureChannel, kOpSigma2, tbs, w.GetLengthWritten(),
                                      /*expectResponse=*/true);
    };
    CHIP_ERROR err = body();
    Crypto::ClearSecretData(scratch, 2 * kMaxTbsLength);
    Platform::MemoryFree(scratch);
    return err;
}

// On success established points at the keyed session, which DoSigma3 has already taken out of
// mCase.
void SessionEstablishmentServer::HandleSigma3(const uint8_t* p, size_t n) {
    Session* established = nullptr;
    CHIP_ERROR err = DoSigma3(p, n, established);
    if (!err.IsSuccess()) {
        ChipLogError(SecureChannel, "CASE: Sigma3 failed: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
        AbortCase(true, SecureChannel::ProtocolStatus::kInvalidParameter);
        return;
    }
    // Detached before Close, as in AbortCase. The session is not released because DoSigma3 nulled
    // mCase->session.
    Case* c = mCase;
    mCase = nullptr;
    SendStatus(c->ec, SecureChannel::GeneralStatus::kSuccess,
               SecureChannel::ProtocolStatus::kSessionEstablishmentSuccess);
    c->ec->SetDelegate(nullptr);
    c->ec->Close();
    Platform::Delete(c);
    ChipLogProgress(SecureChannel, "CASE session %u established with node 0x%08lx%08lx", established->localSessionId,
                    static_cast<unsigned long>(established->peerNodeId >> 32),
                    static_cast<unsigned long>(established->peerNodeId & 0xFFFFFFFF));
    mDelegate->OnCaseEstablished(*established);
    PostSessionEstablished(*established);
}

CHIP_ERROR SessionEstablishmentServer::DoSigma3(const uint8_t* p, size_t n, Session*& established) {
    // The fabric is looked up again by index; if it was removed between Sigma1 and Sigma3, the
    // handshake fails.
    const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mCase->fabric);
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INCORRECT_STATE);
    TLV::TLVReader r;
    r.Init(p, n);
    TLV::TLVType outer;
    ByteSpan encrypted;
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(encrypted));
    // At least one byte plus the MIC, and no more than a scratch half, so that decrypting into tbe
    // fits.
    VerifyOrReturnError(encrypted.size() > Messaging::kMicLength && encrypted.size() <= kMaxTbsLength,
                        CHIP_ERROR_INVALID_CASE_PARAMETER);

    // S3K = HKDF(shared, IPK || H(Sigma1 || Sigma2), "Sigma3")
    uint8_t salt[16 + 32];
    std::memcpy(salt, fabric->operationalIpk, 16);
    MutableByteSpan digest(salt + 16, 32);
    // GetDigest reads the hash of Sigma1 || Sigma2 without ending the stream, so Sigma3 can still
    // be added for the session keys.
    ReturnErrorOnFailure(mCase->transcript.GetDigest(digest));
    Crypto::Aes128KeyHandle s3k;
    Crypto::HKDF_sha hkdf;
    static const char kInfo[] = "Sigma3";
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(mCase->sharedSecret.ConstBytes(), mCase->sharedSecret.Length(), salt,
                                          sizeof(salt), reinterpret_cast<const uint8_t*>(kInfo), sizeof(kInfo) - 1,
                                          s3k.raw, sizeof(s3k.raw)));
    // Here tbe is the first half and tbs the second, the reverse of DoSigma2.
    auto* scratch = static_cast<uint8_t*>(Platform::MemoryAlloc(2 * kMaxTbsLength));
    VerifyOrReturnError(scratch != nullptr, CHIP_ERROR_NO_MEMORY);
    uint8_t* tbe = scratch;
    uint8_t* tbs = scratch + kMaxTbsLength;
    auto body = [&]() -> CHIP_ERROR {
        const size_t tbeLength = encrypted.size() - Messaging::kMicLength;
        // Decryption also checks the MIC that trails the blob, so a wrong key or an altered blob
        // fails here.
        ReturnErrorOnFailure(Crypto::AES_CCM_decrypt(encrypted.data(), tbeLength, nullptr, 0,
                                                     encrypted.data() + tbeLength, Messaging::kMicLength, s3k,
                                                     kSigma3Nonce, sizeof(kSigma3Nonce), tbe));
        TLV::TLVReader d;
        d.Init(tbe, tbeLength);
        TLV::TLVType inner;
        ByteSpan noc;
        ByteSpan icac;
        ByteSpan sig;
        ReturnErrorOnFailure(d.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(d.EnterContainer(inner));
        ReturnErrorOnFailure(d.Next(ContextTag(1)));
        ReturnErrorOnFailure(d.Get(noc));
        // After the NOC, the next element is either the ICAC (tag 2) followed by the signature, or
        // the signature itself; Expect demands a byte string with tag 3.
        ReturnErrorOnFailure(d.Next());
        if (d.GetTag() == ContextTag(2)) {
            ReturnErrorOnFailure(d.Get(icac));
            ReturnErrorOnFailure(d.Next());
        }
        ReturnErrorOnFailure(d.Expect(TLV::kTLVType_ByteString, ContextTag(3)));
        ReturnErrorOnFailure(d.Get(sig));
        // The raw signature length is required so the memcpy into signature below stays in bounds.
        VerifyOrReturnError(sig.size() == Crypto::kP256_ECDSA_Signature_Length_Raw, CHIP_ERROR_INVALID_CASE_PARAMETER);

        // The initiator must hold a node certificate of this fabric.
        Credentials::OperationalIdentity peer;
        // The chain must end at this fabric's root and name the same fabric id; the peer's node
        // id, NOC key and CASE tags come from here.
        ReturnErrorOnFailure(Credentials::VerifyCertificateChain(noc, icac, fabric->Rcac(), peer));
        VerifyOrReturnError(peer.fabricId == fabric->fabricId, CHIP_ERROR_INVALID_CASE_PARAMETER);

        TLV::TLVWriter w;
        w.Init(tbs, kMaxTbsLength);
        // TBS3 mirrors TBS2 from the initiator's side: its NOC, its ICAC if present, its ephemeral
        // key, then ours.
        w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, inner);
        w.Put(ContextTag(1), noc);
        if (!icac.empty()) {
            w.Put(ContextTag(2), icac);
        }
        w.Put(ContextTag(3), mCase->peerEphemeral.Span());
        w.Put(ContextTag(4), mCase->ephemeral.Pubkey().Span());
        w.EndContainer(inner);
        ReturnErrorOnFailure(w.Error());
        Crypto::P256ECDSASignature signature;
        std::memcpy(signature.Bytes(), sig.data(), sig.size());
        ReturnErrorOnFailure(signature.SetLength(sig.size()));
        ReturnErrorOnFailure(peer.nocPublicKey.ECDSA_validate_msg_signature(tbs, w.GetLengthWritten(), signature));

        // Session keys: HKDF(shared, IPK || H(Sigma1 || Sigma2 || Sigma3)).
        mCase->transcript.AddData(ByteSpan(p, n));
        // Salt is IPK (16) followed by the finished hash of Sigma1 || Sigma2 || Sigma3 (32).
        uint8_t keySalt[16 + 32];
        std::memcpy(keySalt, fabric->operationalIpk, 16);
        MutableByteSpan keyDigest(keySalt + 16, 32);
        ReturnErrorOnFailure(mCase->transcript.Finish(keyDigest));
        Session& s = *mCase->session;
        // If derivation or anything before it fails, mCase->session is still set, so AbortCase
        // releases the session.
        ReturnErrorOnFailure(Crypto::DeriveSessionKeys(mCase->sharedSecret.Span(), ByteSpan(keySalt), "SessionKeys",
                                                       s.decryptKey, s.encryptKey, s.attestationChallenge));
        s.peerSessionId = mCase->peerSessionId;
        s.peerParams = mCase->peerParams;
        s.peer = mCase->ec->GetSession()->peer;
        s.fabricIndex = fabric->fabricIndex;
        s.localNodeId = fabric->nodeId;
        s.peerNodeId = peer.nodeId;
        std::memcpy(s.peerCaseAuthTags, peer.caseAuthTags, sizeof(s.peerCaseAuthTags));
        s.lastPeerActivityMs = Messaging::NowMs();
        mCase->session = nullptr;  // established: no longer released on abort
        established = &s;
        return CHIP_NO_ERROR;
    };
    // s3k and both scratch halves are wiped on every return from body.
    CHIP_ERROR err = body();
    Crypto::ClearSecretData(&s3k, sizeof(s3k));
    Crypto::ClearSecretData(scratch, 2 * kMaxTbsLength);
    Platform::MemoryFree(scratch);
    return err;
}

}  // namespace chip
