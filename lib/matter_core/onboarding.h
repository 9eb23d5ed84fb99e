// Onboarding codes: the QR-code text ("MT:" and base-38) and the manual
// pairing code (decimal digits with a Verhoeff check digit) that carry a
// node's discriminator and passcode to a commissioner.
#pragma once

#include "lib/matter_core/support.h"

namespace chip {

enum class RendezvousInformationFlag : uint8_t { kNone = 0, kSoftAP = 1, kBLE = 2, kOnNetwork = 4 };
using RendezvousInformationFlags = RendezvousInformationFlag;

enum class CommissioningFlow : uint8_t { kStandard = 0, kUserActionRequired = 1, kCustom = 2 };

struct SetupPayload {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    uint8_t rendezvousInformation = uint8_t(RendezvousInformationFlag::kOnNetwork);
    uint16_t discriminator = 0;  // 12 bits
    uint32_t setUpPINCode = 0;   // 27 bits

    // Valid passcodes: 1..99999998, not a trivial sequence; discriminator
    // 12 bits.
    bool IsValid() const;
};

// A writable character buffer whose size is cut to what was written
// (without the terminator, which is always written too).
class MutableCharSpan {
public:
    MutableCharSpan(char* data, size_t size) : mData(data), mSize(size) {}
    char* data() const {
        return mData;
    }
    size_t size() const {
        return mSize;
    }
    void reduce_size(size_t n) {
        mSize = n < mSize ? n : mSize;
    }

private:
    char* mData;
    size_t mSize;
};

// base-38 of `in`, terminated; CHIP_ERROR_BUFFER_TOO_SMALL when it does not
// fit `out`.
CHIP_ERROR Base38Encode(ByteSpan in, MutableCharSpan& out);
// The inverse; CHIP_ERROR_INVALID_INTEGER_VALUE on a character outside the
// alphabet or a chunk value too large.
CHIP_ERROR Base38Decode(const char* in, size_t length, MutableByteSpan& out);
// Verhoeff check digit of a string of decimal digits ('0'..'9').
char VerhoeffCheckDigit(const char* digits, size_t length);
bool VerhoeffValidate(const char* digitsWithCheck, size_t length);

// "MT:" followed by the base-38 payload.
CHIP_ERROR GenerateQRCode(const SetupPayload& payload, MutableCharSpan& out);
// 11 digits (no vendor and product ids).
CHIP_ERROR GenerateManualPairingCode(const SetupPayload& payload, MutableCharSpan& out);

// The node's own codes, from its providers.
CHIP_ERROR GetQRCode(MutableCharSpan& qrCode, RendezvousInformationFlags rendezvousFlags);
CHIP_ERROR GetManualPairingCode(MutableCharSpan& manualPairingCode, RendezvousInformationFlags rendezvousFlags);

}  // namespace chip
