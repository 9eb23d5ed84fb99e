// Onboarding codes: base-38, Verhoeff, and the QR and manual codes of known
// payloads. The base-38 strings and the QR codes were checked against an
// independent implementation (matter.js) when these cases were written.
#include "lib/matter_core/onboarding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/matter_core/fake_platform.h"

using namespace chip;

namespace {

// The result is the first out.size() characters, so Base38Encode must set out's size to the length
// it wrote.
std::string Base38(std::vector<uint8_t> in) {
    char buf[64];
    MutableCharSpan out(buf, sizeof(buf));
    EXPECT_EQ(Base38Encode(ByteSpan(in.data(), in.size()), out), CHIP_NO_ERROR);
    return std::string(buf, out.size());
}

TEST(Base38Test, ChunksOfOneTwoAndThreeBytesAndTheirInverse) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    // 1 byte gives 2 characters, 2 give 4, and 3 give 5. Four bytes encode as a 3-byte chunk plus
    // a 1-byte chunk, 5 + 2 = 7.
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x00}, "00"},
        {{0xFF}, "R6"},
        {{0xFF, 0xFF}, "NE71"},
        {{0xFF, 0xFF, 0xFF}, "PLS18"},
        {{0x10, 0x20, 0x30, 0x40}, "C6IJ1Q1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base38(c.bytes), c.text);
        uint8_t back[16];
        MutableByteSpan span(back);
        // Each expected string must decode back to exactly the bytes it came from, the empty
        // string to none.
        ASSERT_EQ(Base38Decode(c.text, std::strlen(c.text), span), CHIP_NO_ERROR) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(back, back + span.size()), c.bytes) << c.text;
    }
    uint8_t back[16];
    MutableByteSpan span(back);
    EXPECT_EQ(Base38Decode("a0", 2, span), CHIP_ERROR_INVALID_INTEGER_VALUE);   // lower case
    EXPECT_EQ(Base38Decode("S6", 2, span), CHIP_ERROR_INVALID_INTEGER_VALUE);   // 256: too big for a byte
    EXPECT_EQ(Base38Decode("000", 3, span), CHIP_ERROR_INVALID_STRING_LENGTH);  // no chunk has 3 chars
    MutableByteSpan small(back, 1);
    // NE71 decodes to the 2 bytes FF FF, which do not fit the 1-byte span.
    EXPECT_EQ(Base38Decode("NE71", 4, small), CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(VerhoeffTest, CheckDigitCatchesSingleErrorsAndTranspositions) {
    EXPECT_EQ(VerhoeffCheckDigit("236", 3), '3');
    EXPECT_TRUE(VerhoeffValidate("2363", 4));
    EXPECT_EQ(VerhoeffCheckDigit("12345", 5), '1');
    EXPECT_TRUE(VerhoeffValidate("123451", 6));
    // These are the first ten digits of the manual code checked below, so their check digit is the
    // 2 that ends that code.
    const std::string code = "3497011233";
    const std::string full = code + VerhoeffCheckDigit(code.c_str(), code.size());
    for (size_t i = 0; i < full.size(); i++) {
        std::string wrong = full;
        // Each digit, the check digit included, is raised by 1 modulo 10, so 9 becomes 0, and the
        // altered code must fail.
        wrong[i] = char('0' + (wrong[i] - '0' + 1) % 10);
        EXPECT_FALSE(VerhoeffValidate(wrong.c_str(), wrong.size())) << "digit " << i;
        // Swapping equal neighbours changes nothing, so only distinct pairs are tried.
        if (i + 1 < full.size() && full[i] != full[i + 1]) {
            std::string swapped = full;
            std::swap(swapped[i], swapped[i + 1]);
            EXPECT_FALSE(VerhoeffValidate(swapped.c_str(), swapped.size())) << "swap " << i;
        }
    }
}

TEST(OnboardingCodeTest, KnownPayloadsGiveKnownCodes) {
    SetupPayload p;
    p.vendorID = 0xFFF1;
    p.productID = 0x8000;
    p.discriminator = 3840;
    p.setUpPINCode = 20202021;
    struct Case {
        RendezvousInformationFlag flag;
        const char* qr;
    };
    // Only the rendezvous flag differs between the two cases, and the whole QR string must match.
    for (const Case& c : {Case{RendezvousInformationFlag::kBLE, "MT:Y.K9042C00KA0648G00"},
                          Case{RendezvousInformationFlag::kOnNetwork, "MT:Y.K90AFN00KA0648G00"}}) {
        p.rendezvousInformation = uint8_t(c.flag);
        char qr[64];
        MutableCharSpan qrSpan(qr, sizeof(qr));
        ASSERT_EQ(GenerateQRCode(p, qrSpan), CHIP_NO_ERROR);
        EXPECT_STREQ(qr, c.qr);
        // The span must shrink to the code's length, without its terminating zero.
        EXPECT_EQ(qrSpan.size(), std::strlen(c.qr));
    }
    // Eleven digits plus a terminating zero.
    char manual[12];
    MutableCharSpan manualSpan(manual, sizeof(manual));
    ASSERT_EQ(GenerateManualPairingCode(p, manualSpan), CHIP_NO_ERROR);
    EXPECT_STREQ(manual, "34970112332");
    EXPECT_TRUE(VerhoeffValidate(manual, 11));

    // Eleven characters would hold the digits but not the zero, and that is refused.
    MutableCharSpan tooSmall(manual, 11);
    EXPECT_EQ(GenerateManualPairingCode(p, tooSmall), CHIP_ERROR_BUFFER_TOO_SMALL);
    // Each of these PINs is refused as an invalid argument, while 20202021 above is accepted.
    for (uint32_t bad : {0u, 11111111u, 12345678u, 99999999u}) {
        p.setUpPINCode = bad;
        MutableCharSpan s(manual, sizeof(manual));
        EXPECT_EQ(GenerateManualPairingCode(p, s), CHIP_ERROR_INVALID_ARGUMENT) << bad;
    }
}

}  // namespace
