// Onboarding codes (see onboarding.h).
#include "lib/matter_core/onboarding.h"

#include "lib/matter_core/platform.h"

namespace chip {
namespace {

constexpr char kBase38Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
// Indexed by the number of bytes in a chunk. Each entry is the fewest base-38 digits that can hold
// every value of that chunk: 38^2=1444 covers 256, 38^4=2085136 covers 65536, and 38^5=79235168
// covers 2^24. Index 0 is never read, because a chunk always has at least one byte.
constexpr size_t kBase38CharsPerChunk[] = {0, 2, 4, 5};  // by bytes in the chunk

// Verhoeff: dihedral group D5 multiplication and the position permutation.
constexpr uint8_t kD[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
// The row is chosen by the digit's position (counted from the right) mod 8, and the column is the
// digit itself.
constexpr uint8_t kP[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                               {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                               {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                               {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
// kInv[c] is the digit whose kD product with c is 0. Appending it therefore makes VerhoeffValidate
// end on 0.
constexpr uint8_t kInv[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// Writes the low `bits` bits of value LSB-first from bit `offset`, bit k landing in byte k/8 at
// position k%8, then advances offset. It only ORs bits in, so buf must start zeroed, and higher
// bits of value are dropped. E.g. offset 3, value 5, bits 16 sets bits 3 and 5 of byte 0 and
// leaves offset at 19.
void PutBits(uint8_t* buf, size_t& offset, uint32_t value, size_t bits) {
    for (size_t i = 0; i < bits; i++) {
        if (value & (1u << i)) {
            buf[(offset + i) / 8] = uint8_t(buf[(offset + i) / 8] | (1u << ((offset + i) % 8)));
        }
    }
    offset += bits;
}

// Writes exactly `digits` characters right to left, zero-padded, with no terminator; digits of
// value beyond that count are lost. E.g. value 42 with 5 digits gives "00042".
void PutDigits(char* out, uint32_t value, size_t digits) {
    for (size_t i = 0; i < digits; i++) {
        out[digits - 1 - i] = char('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

bool SetupPayload::IsValid() const {
    // 99999998 is below 2^27=134217728, so any passing passcode fits the 27-bit QR field. 0xFFF
    // keeps the discriminator within its 12 bits.
    if (setUpPINCode == 0 || setUpPINCode > 99999998 || discriminator > 0xFFF) {
        return false;
    }
    static const uint32_t kTrivial[] = {11111111, 22222222, 33333333, 44444444, 55555555,
                                        66666666, 77777777, 88888888, 12345678, 87654321};
    for (uint32_t t : kTrivial) {
        if (setUpPINCode == t) {
            return false;
        }
    }
    return true;
}

// Each chunk of up to 3 bytes is read as a little-endian integer and emitted least-significant
// base-38 digit first. E.g. 11 bytes become 3*5+4 = 19 characters.
CHIP_ERROR Base38Encode(ByteSpan in, MutableCharSpan& out) {
    size_t n = 0;
    const uint8_t* p = in.data();
    size_t left = in.size();
    while (left > 0) {
        const size_t take = left >= 3 ? 3 : left;
        uint32_t value = 0;
        for (size_t i = 0; i < take; i++) {
            value |= uint32_t(p[i]) << (8 * i);
        }
        const size_t chars = kBase38CharsPerChunk[take];
        // The strict < keeps one slot free for the terminator. On failure out keeps its full size
        // and holds the characters written so far.
        VerifyOrReturnError(n + chars < out.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
        for (size_t i = 0; i < chars; i++) {
            out.data()[n++] = kBase38Alphabet[value % 38];
            value /= 38;
        }
        p += take;
        left -= take;
    }
    // Empty input still needs one slot and yields an empty terminated string.
    VerifyOrReturnError(n < out.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
    out.data()[n] = '\0';
    out.reduce_size(n);
    return CHIP_NO_ERROR;
}

// Splits the text into 5-character chunks giving 3 bytes each. A trailing chunk of 4 gives 2 bytes
// and of 2 gives 1; a trailing 3 or 1 is rejected. On error out keeps its size and may hold
// partial bytes.
CHIP_ERROR Base38Decode(const char* in, size_t length, MutableByteSpan& out) {
    size_t n = 0;
    while (length > 0) {
        const size_t chars = length >= 5 ? 5 : length;
        VerifyOrReturnError(chars == 5 || chars == 4 || chars == 2, CHIP_ERROR_INVALID_STRING_LENGTH);
        const size_t bytes = chars == 5 ? 3 : chars == 4 ? 2 : 1;
        uint32_t value = 0;
        // Walks the chunk from its last character so Horner's step rebuilds the value with the
        // first character least significant, matching Base38Encode.
        for (size_t i = chars; i > 0; i--) {
            const char* pos = std::strchr(kBase38Alphabet, in[i - 1]);
            // strchr also matches the alphabet's terminator, so the explicit '\0' test is what
            // rejects a NUL inside the input.
            VerifyOrReturnError(pos != nullptr && in[i - 1] != '\0', CHIP_ERROR_INVALID_INTEGER_VALUE);
            value = value * 38 + uint32_t(pos - kBase38Alphabet);
        }
        // Five characters can reach 38^5-1, beyond 2^24-1, so a chunk whose value does not fit its
        // byte count is rejected.
        VerifyOrReturnError(value < (uint32_t(1) << (8 * bytes)), CHIP_ERROR_INVALID_INTEGER_VALUE);
        VerifyOrReturnError(n + bytes <= out.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
        for (size_t i = 0; i < bytes; i++) {
            out.data()[n++] = uint8_t(value >> (8 * i));
        }
        in += chars;
        length -= chars;
    }
    out.reduce_size(n);
    return CHIP_NO_ERROR;
}

// Walks digits from the rightmost, shifting positions by one because the returned digit will take
// position 0 once appended. Characters are assumed to be '0'..'9' and are not checked here.
char VerhoeffCheckDigit(const char* digits, size_t length) {
    uint8_t c = 0;
    for (size_t i = 0; i < length; i++) {
        const uint8_t d = uint8_t(digits[length - 1 - i] - '0');
        c = kD[c][kP[(i + 1) % 8][d]];
    }
    return char('0' + kInv[c]);
}

// Uses the same walk with the check digit at position 0 and returns false on any non-digit. Length
// 0 gives true.
bool VerhoeffValidate(const char* digits, size_t length) {
    uint8_t c = 0;
    for (size_t i = 0; i < length; i++) {
        const char ch = digits[length - 1 - i];
        if (ch < '0' || ch > '9') {
            return false;
        }
        c = kD[c][kP[i % 8][uint8_t(ch - '0')]];
    }
    return c == 0;
}

// The output is "MT:", 19 base-38 characters and a terminator, so out needs at least 23
// characters; on success its size becomes 22.
CHIP_ERROR GenerateQRCode(const SetupPayload& payload, MutableCharSpan& out) {
    VerifyOrReturnError(payload.IsValid(), CHIP_ERROR_INVALID_ARGUMENT);
    // 88 bits, first field in the least significant bits: version 3,
    // vendor 16, product 16, flow 2, rendezvous 8, discriminator 12,
    // passcode 27, padding 4.
    uint8_t bits[11] = {};
    // Fields are packed back to back: vendor from bit 3, product 19, flow 35, rendezvous 37,
    // discriminator 45, passcode 57..83; bits 84..87 stay zero.
    size_t offset = 0;
    PutBits(bits, offset, payload.version, 3);
    PutBits(bits, offset, payload.vendorID, 16);
    PutBits(bits, offset, payload.productID, 16);
    PutBits(bits, offset, uint8_t(payload.commissioningFlow), 2);
    PutBits(bits, offset, payload.rendezvousInformation, 8);
    PutBits(bits, offset, payload.discriminator, 12);
    PutBits(bits, offset, payload.setUpPINCode, 27);
    // This covers only the prefix; Base38Encode reports a shortage in the remainder.
    VerifyOrReturnError(out.size() > 3, CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(out.data(), "MT:", 3);
    // rest aliases out after the prefix; its reduced size is the encoded length.
    MutableCharSpan rest(out.data() + 3, out.size() - 3);
    ReturnErrorOnFailure(Base38Encode(ByteSpan(bits), rest));
    out.reduce_size(3 + rest.size());
    return CHIP_NO_ERROR;
}

// Produces 11 digits. The first comes from the short discriminator's top two bits. The next 5 take
// its low two bits above the passcode's low 14 bits (at most 65535). The next 4 are passcode >> 14
// (at most 6103), then the check digit. E.g. discriminator 0xF00 and passcode 20202021 give short
// 15 and "3", "49701" (49152+549), "1233".
CHIP_ERROR GenerateManualPairingCode(const SetupPayload& payload, MutableCharSpan& out) {
    VerifyOrReturnError(payload.IsValid(), CHIP_ERROR_INVALID_ARGUMENT);
    // 12 covers the 11 digits plus the terminator.
    VerifyOrReturnError(out.size() >= 12, CHIP_ERROR_BUFFER_TOO_SMALL);
    // The short discriminator: its upper 4 bits, split 2 + 2.
    const uint32_t shortDiscriminator = payload.discriminator >> 8;
    char* d = out.data();
    PutDigits(d, (shortDiscriminator >> 2) & 0x3, 1);
    PutDigits(d + 1, ((shortDiscriminator & 0x3) << 14) | (payload.setUpPINCode & 0x3FFF), 5);
    PutDigits(d + 6, payload.setUpPINCode >> 14, 4);
    d[10] = VerhoeffCheckDigit(d, 10);
    d[11] = '\0';
    out.reduce_size(11);
    return CHIP_NO_ERROR;
}

namespace {
// Fills passcode, discriminator, vendor and product ids from the registered providers; version and
// commissioningFlow keep their defaults. Unregistered providers give CHIP_ERROR_INCORRECT_STATE,
// and a provider error is returned as is with p partly filled.
CHIP_ERROR PayloadFromProviders(SetupPayload& p, RendezvousInformationFlags flags) {
    DeviceLayer::CommissionableDataProvider* c = DeviceLayer::GetCommissionableDataProvider();
    DeviceLayer::DeviceInstanceInfoProvider* i = DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnError(c != nullptr && i != nullptr, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(c->GetSetupPasscode(p.setUpPINCode));
    ReturnErrorOnFailure(c->GetSetupDiscriminator(p.discriminator));
    ReturnErrorOnFailure(i->GetVendorId(p.vendorID));
    ReturnErrorOnFailure(i->GetProductId(p.productID));
    p.rendezvousInformation = uint8_t(flags);
    return CHIP_NO_ERROR;
}
}  // namespace

// The provider values are checked only in GenerateQRCode, so an out-of-range passcode surfaces
// there as CHIP_ERROR_INVALID_ARGUMENT.
CHIP_ERROR GetQRCode(MutableCharSpan& qrCode, RendezvousInformationFlags rendezvousFlags) {
    SetupPayload p;
    ReturnErrorOnFailure(PayloadFromProviders(p, rendezvousFlags));
    return GenerateQRCode(p, qrCode);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& manualPairingCode, RendezvousInformationFlags rendezvousFlags) {
    SetupPayload p;
    ReturnErrorOnFailure(PayloadFromProviders(p, rendezvousFlags));
    return GenerateManualPairingCode(p, manualPairingCode);
}

}  // namespace chip
