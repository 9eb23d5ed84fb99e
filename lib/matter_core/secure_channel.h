// Session establishment, responder side: PASE (passcode-authenticated, the
// commissioning session, SPAKE2+) and CASE (certificate-authenticated, the
// operational session, Sigma1-3), with the status reports that end them.
//
// One establishment of each kind runs at a time; a second request meanwhile
// is answered "busy". A peer that goes quiet for 30 s loses its attempt.
// Resumption requests are answered with a full Sigma2 (allowed by the
// protocol), so no resumption state is kept.
#pragma once

#include "lib/matter_core/fabric_table.h"
#include "lib/matter_core/tlv.h"
#include "lib/matter_core/transport.h"

namespace chip {

namespace SecureChannel {

enum class GeneralStatus : uint16_t { kSuccess = 0, kFailure = 1, kBusy = 9 };
enum class ProtocolStatus : uint16_t {
    kSessionEstablishmentSuccess = 0,
    kNoSharedTrustRoots = 1,
    kInvalidParameter = 2,
    kCloseSession = 3,
    kBusy = 4,
};

struct StatusReport {
    GeneralStatus general = GeneralStatus::kSuccess;
    uint32_t protocolId = 0;
    uint16_t protocolCode = 0;
    static constexpr size_t kEncodedLength = 8;
    void Encode(uint8_t out[kEncodedLength]) const;
    CHIP_ERROR Decode(const uint8_t* data, size_t length);
};

// Encodes the session parameters structure (our MRP intervals and revisions).
CHIP_ERROR EncodeSessionParameters(TLV::TLVWriter& w, TLV::Tag tag);

}  // namespace SecureChannel

// What the establishment server asks of the rest of the node.
class SessionEstablishmentDelegate {
public:
    virtual ~SessionEstablishmentDelegate() = default;
    // Whether a PASE request may start (the commissioning window is open).
    virtual bool IsPaseAllowed() = 0;
    virtual CHIP_ERROR GetPaseVerifier(Crypto::Spake2pVerifier& verifier, uint32_t& iterations, uint8_t* salt,
                                       size_t& saltLength) = 0;
    virtual void OnPaseEstablished(Messaging::Session& session) = 0;
    virtual void OnPaseFailed() = 0;
    virtual void OnCaseEstablished(Messaging::Session& session) = 0;
};

class SessionEstablishmentServer : public Messaging::UnsolicitedMessageHandler {
public:
    CHIP_ERROR Init(Messaging::ExchangeManager* exchanges, FabricTable* fabrics,
                    SessionEstablishmentDelegate* delegate);
    void Shutdown();

    void OnMessageReceived(Messaging::ExchangeContext* ec, const Messaging::PayloadHeader& header,
                           const uint8_t* payload, size_t length) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    struct Pase;
    struct Case;
    void HandlePbkdfRequest(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n);
    void HandlePake1(const uint8_t* p, size_t n);
    void HandlePake3(const uint8_t* p, size_t n);
    void HandleSigma1(Messaging::ExchangeContext* ec, const uint8_t* p, size_t n);
    void HandleSigma3(const uint8_t* p, size_t n);
    CHIP_ERROR DoPbkdfResponse(const uint8_t* p, size_t n);
    CHIP_ERROR DoSigma2(const uint8_t* p, size_t n);
    CHIP_ERROR DoSigma3(const uint8_t* p, size_t n, Messaging::Session*& established);
    void AbortPase(bool sendStatus, SecureChannel::ProtocolStatus code);
    void AbortCase(bool sendStatus, SecureChannel::ProtocolStatus code);
    void SendStatus(Messaging::ExchangeContext* ec, SecureChannel::GeneralStatus general,
                    SecureChannel::ProtocolStatus code);

    Messaging::ExchangeManager* mExchanges = nullptr;
    FabricTable* mFabrics = nullptr;
    SessionEstablishmentDelegate* mDelegate = nullptr;
    Pase* mPase = nullptr;  // platform heap, while a PASE runs
    Case* mCase = nullptr;  // platform heap, while a CASE runs
};

}  // namespace chip
