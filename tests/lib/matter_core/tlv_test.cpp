// TLV: the encoding of every element type and tag form, the width
// boundaries, strict typing on read, and malformed input.
#include "lib/matter_core/tlv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace chip;
using namespace chip::TLV;

namespace {

// Takes ints so that literals like 'H' and 0xFF can sit in one list.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    return std::vector<uint8_t>(v.begin(), v.end());
}

// The buffer fits the largest case, a 256-byte string with its 3-byte header. Only the written
// bytes are returned, and when f fails the failure is reported but its partial output is still
// returned.
std::vector<uint8_t> Encode(const std::function<CHIP_ERROR(TLVWriter&)>& f) {
    uint8_t buf[600];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    EXPECT_EQ(f(w), CHIP_NO_ERROR);
    return std::vector<uint8_t>(buf, buf + w.GetLengthWritten());
}

struct EncodeCase {
    const char* name;
    std::function<CHIP_ERROR(TLVWriter&)> write;
    std::vector<uint8_t> expected;
};

TEST(TlvTest, WriterEncodesEveryTypeAndTagFormInItsSmallestForm) {
    const std::string s255(255, 'a');
    const std::vector<uint8_t> b256(256, 0xAB);
    // As the cases show, the control byte's low 5 bits give the type and its top 3 bits the tag
    // form. 0x04 is an anonymous uint8, and 0x24, 0x44, 0x64, 0xC4 and 0xE4 are the same type with
    // a context tag, 2- or 4-byte common tags, and 6- or 8-byte fully qualified tags. Values and
    // tags are little-endian. -128 and 255 fit one byte, but -129 and +128 need two.
    const std::vector<EncodeCase> cases = {
        {"false", [](TLVWriter& w) { return w.PutBoolean(AnonymousTag(), false); }, Bytes({0x08})},
        {"true", [](TLVWriter& w) { return w.PutBoolean(AnonymousTag(), true); }, Bytes({0x09})},
        {"int8 42", [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t(42)); }, Bytes({0x00, 0x2A})},
        {"int8 min", [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t(-128)); }, Bytes({0x00, 0x80})},
        {"int16 -129", [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t(-129)); }, Bytes({0x01, 0x7F, 0xFF})},
        {"int16 128", [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t(128)); }, Bytes({0x01, 0x80, 0x00})},
        {"int32", [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t(-32769)); },
         Bytes({0x02, 0xFF, 0x7F, 0xFF, 0xFF})},
        {"int64", [](TLVWriter& w) { return w.Put(AnonymousTag(), int64_t(INT64_MIN)); },
         Bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"uint8 255", [](TLVWriter& w) { return w.Put(AnonymousTag(), uint64_t(255)); }, Bytes({0x04, 0xFF})},
        {"uint16 256", [](TLVWriter& w) { return w.Put(AnonymousTag(), uint64_t(256)); }, Bytes({0x05, 0x00, 0x01})},
        {"uint32", [](TLVWriter& w) { return w.Put(AnonymousTag(), uint64_t(65536)); },
         Bytes({0x06, 0x00, 0x00, 0x01, 0x00})},
        {"uint64", [](TLVWriter& w) { return w.Put(AnonymousTag(), uint64_t(0x100000000ull)); },
         Bytes({0x07, 0, 0, 0, 0, 1, 0, 0, 0})},
        {"float", [](TLVWriter& w) { return w.Put(AnonymousTag(), 1.0f); }, Bytes({0x0A, 0x00, 0x00, 0x80, 0x3F})},
        {"double", [](TLVWriter& w) { return w.Put(AnonymousTag(), 1.0); },
         Bytes({0x0B, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
        {"utf8", [](TLVWriter& w) { return w.PutString(AnonymousTag(), "Hello!"); },
         Bytes({0x0C, 0x06, 'H', 'e', 'l', 'l', 'o', '!'})},
        {"bytes",
         [](TLVWriter& w) {
             // The temporary vector lives until the end of this full expression, so the span stays
             // valid while Put runs; storing the span first would leave it dangling.
             return w.Put(AnonymousTag(), ByteSpan(Bytes({1, 2}).data(), 2));
         },
         Bytes({0x10, 0x02, 0x01, 0x02})},
        {"null", [](TLVWriter& w) { return w.PutNull(AnonymousTag()); }, Bytes({0x14})},
        {"context tag", [](TLVWriter& w) { return w.Put(ContextTag(1), uint64_t(42)); }, Bytes({0x24, 0x01, 0x2A})},
        {"common tag 2 bytes", [](TLVWriter& w) { return w.Put(CommonTag(1), uint64_t(42)); },
         Bytes({0x44, 0x01, 0x00, 0x2A})},
        {"common tag 4 bytes", [](TLVWriter& w) { return w.Put(CommonTag(0x10000), uint64_t(42)); },
         Bytes({0x64, 0x00, 0x00, 0x01, 0x00, 0x2A})},
        {"fully qualified 6", [](TLVWriter& w) { return w.Put(ProfileTag(0xFFF1DEED, 1), uint64_t(42)); },
         Bytes({0xC4, 0xF1, 0xFF, 0xED, 0xDE, 0x01, 0x00, 0x2A})},
        {"fully qualified 8", [](TLVWriter& w) { return w.Put(ProfileTag(0xFFF1DEED, 0xAA55FEED), uint64_t(42)); },
         Bytes({0xE4, 0xF1, 0xFF, 0xED, 0xDE, 0xED, 0xFE, 0x55, 0xAA, 0x2A})},
        {"structure",
         [](TLVWriter& w) {
             TLVType o;
             // 0x29 in the expected bytes is a context tag on true, 0x20 | 0x09, followed by tag
             // number 0.
             ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, o));
             ReturnErrorOnFailure(w.PutBoolean(ContextTag(0), true));
             return w.EndContainer(o);
         },
         Bytes({0x15, 0x29, 0x00, 0x18})},
        {"array and list",
         [](TLVWriter& w) {
             TLVType o;
             TLVType i;
             // Containers close innermost first: the first 0x18 ends the list, the second ends the
             // array.
             ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Array, o));
             ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_List, i));
             ReturnErrorOnFailure(w.EndContainer(i));
             return w.EndContainer(o);
         },
         Bytes({0x16, 0x17, 0x18, 0x18})},
    };
    for (const auto& c : cases) {
        // The whole output is compared, so an extra byte or a wider form fails the case, which is
        // reported by name.
        EXPECT_EQ(Encode(c.write), c.expected) << c.name;
    }
    // String length fields widen at 256.
    auto s = Encode([&](TLVWriter& w) { return w.PutString(AnonymousTag(), s255.c_str()); });
    // A length of 255 still fits the 1-byte length form, type 0x0C.
    EXPECT_EQ(s[0], 0x0C);
    EXPECT_EQ(s[1], 255);
    auto b = Encode([&](TLVWriter& w) { return w.Put(AnonymousTag(), ByteSpan(b256.data(), b256.size())); });
    // A length of 256 needs the 2-byte length form, 0x11, with length bytes 00 01, 3 + 256 bytes
    // in all.
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 0x01);
    EXPECT_EQ(b.size(), 3u + 256u);
}

TEST(TlvTest, WriterRefusesMisplacedTagsAndOverflowAndStaysFailed) {
    // Eight bytes hold exactly an anonymous 6-character string: control byte, length byte and 6
    // bytes.
    uint8_t buf[8];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    TLVType o;
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, o), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(AnonymousTag(), uint64_t(1)), CHIP_ERROR_INVALID_TLV_TAG);  // structure members carry tags
    // Even a valid context tag fails, because the writer keeps its first error.
    EXPECT_EQ(w.Put(ContextTag(1), uint64_t(1)), CHIP_ERROR_INVALID_TLV_TAG);   // failed stays failed

    // Init clears the failed state.
    w.Init(buf, sizeof(buf));
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Array, o), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(1), uint64_t(1)), CHIP_ERROR_INVALID_TLV_TAG);  // array members carry none

    w.Init(buf, sizeof(buf));
    EXPECT_EQ(w.PutString(AnonymousTag(), "123456"), CHIP_NO_ERROR);  // exactly 8 bytes
    w.Init(buf, sizeof(buf));
    EXPECT_EQ(w.PutString(AnonymousTag(), "1234567"), CHIP_ERROR_BUFFER_TOO_SMALL);
    // After the overflow, any later put reports the same error.
    EXPECT_EQ(w.PutBoolean(AnonymousTag(), true), CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(TlvTest, ReaderReadsIntegersOnlyAsTheirOwnSignednessAndRange) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CHIP_ERROR asU8, asI8, asU64, asI64, asBool;
    };
    const CHIP_ERROR ok = CHIP_NO_ERROR;
    const CHIP_ERROR type = CHIP_ERROR_WRONG_TLV_TYPE;
    const CHIP_ERROR range = CHIP_ERROR_INVALID_INTEGER_VALUE;
    // The five columns are the results of Get into uint8, int8, uint64, int64 and bool. An
    // unsigned element never reads as signed, nor the reverse; a value outside the target's range
    // gives INVALID_INTEGER_VALUE; and null reads as none of them.
    const std::vector<Case> cases = {
        {"uint8 200", Bytes({0x04, 200}), ok, type, ok, type, type},
        {"uint16 256", Bytes({0x05, 0x00, 0x01}), range, type, ok, type, type},
        {"int8 -1", Bytes({0x00, 0xFF}), type, ok, type, ok, type},
        {"int16 200", Bytes({0x01, 200, 0}), type, range, type, ok, type},
        {"true", Bytes({0x09}), type, type, type, type, ok},
        {"null", Bytes({0x14}), type, type, type, type, type},
    };
    for (const auto& c : cases) {
        TLVReader r;
        r.Init(c.bytes.data(), c.bytes.size());
        // All five Gets below read this one element.
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR) << c.name;
        uint8_t u8;
        int8_t i8;
        uint64_t u64;
        int64_t i64;
        bool b;
        EXPECT_EQ(r.Get(u8), c.asU8) << c.name;
        EXPECT_EQ(r.Get(i8), c.asI8) << c.name;
        EXPECT_EQ(r.Get(u64), c.asU64) << c.name;
        EXPECT_EQ(r.Get(i64), c.asI64) << c.name;
        EXPECT_EQ(r.Get(b), c.asBool) << c.name;
    }
    TLVReader r;
    const auto neg = Bytes({0x01, 0x7F, 0xFF});
    r.Init(neg.data(), neg.size());
    int16_t v = 0;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.Get(v), CHIP_NO_ERROR);
    // The bytes 7F FF form 0xFF7F, which as a signed 16-bit value is -129.
    EXPECT_EQ(v, -129);  // sign-extended from 16 bits
}

TEST(TlvTest, WrittenStructureReadsBackWithTagsTypesAndSkippedContainers) {
    uint8_t buf[128];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    TLVType o;
    TLVType inner;
    // The puts are not checked one by one; w.Error() below relies on the writer keeping its first
    // failure.
    w.StartContainer(AnonymousTag(), kTLVType_Structure, o);
    // 0xFFFFFFFFFF needs 5 bytes, so it is written in the 8-byte unsigned form.
    w.Put(ContextTag(1), uint64_t(0xFFFFFFFFFFull));
    w.StartContainer(ContextTag(2), kTLVType_Array, inner);
    w.Put(AnonymousTag(), int64_t(-5));
    w.PutString(AnonymousTag(), "skipped");
    w.EndContainer(inner);
    w.PutString(ContextTag(3), "after");
    w.EndContainer(o);
    ASSERT_EQ(w.Error(), CHIP_NO_ERROR);

    TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(o), CHIP_NO_ERROR);
    uint64_t big = 0;
    ASSERT_EQ(r.Next(kTLVType_UnsignedInteger, ContextTag(1)), CHIP_NO_ERROR);
    ASSERT_EQ(r.Get(big), CHIP_NO_ERROR);
    EXPECT_EQ(big, 0xFFFFFFFFFFull);
    ASSERT_EQ(r.Next(kTLVType_Array, ContextTag(2)), CHIP_NO_ERROR);
    ByteSpan whole;
    ASSERT_EQ(r.GetElementBytes(whole), CHIP_NO_ERROR);
    // The element runs from its control byte to its end marker: control and tag 2, int8 -5 2,
    // "skipped" with control and length 9, end 1, 14 bytes in all.
    EXPECT_EQ(whole.size(), 2u + 2u + 9u + 1u);
    CharSpan s;
    // Next from the array steps over all of it.
    ASSERT_EQ(r.Next(kTLVType_UTF8String, ContextTag(3)), CHIP_NO_ERROR);  // the array is skipped whole
    ASSERT_EQ(r.Get(s), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(s.data(), s.size()), "after");
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);
    // Once the structure's end is reached, further Next calls keep returning END_OF_TLV.
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);
    ASSERT_EQ(r.ExitContainer(o), CHIP_NO_ERROR);
    // After leaving the structure, nothing follows at the top level.
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);
}

TEST(TlvTest, MalformedInputFailsWithoutReadingPastTheEnd) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CHIP_ERROR expected;
    };
    // Each input either claims more bytes than it holds or uses a form the reader refuses. 0x02
    // needs 4 value bytes but 2 follow, 0xE4 needs 8 tag bytes but 2 follow, and 0x38 is an end
    // marker carrying a context tag, 0x20 | 0x18.
    const std::vector<Case> cases = {
        {"int truncated", Bytes({0x02, 0x01, 0x02}), CHIP_ERROR_TLV_UNDERRUN},
        {"string longer than data", Bytes({0x0C, 0x05, 'a', 'b'}), CHIP_ERROR_TLV_UNDERRUN},
        {"length field truncated", Bytes({0x11, 0x05}), CHIP_ERROR_TLV_UNDERRUN},
        {"4-byte length past end", Bytes({0x12, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}), CHIP_ERROR_TLV_UNDERRUN},
        {"8-byte length past end", Bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         CHIP_ERROR_TLV_UNDERRUN},
        {"tag truncated", Bytes({0xE4, 0xF1, 0xFF}), CHIP_ERROR_TLV_UNDERRUN},
        {"reserved element type", Bytes({0x19}), CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"implicit profile tag", Bytes({0x84, 0x01, 0x00, 0x2A}), CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG},
        {"end of container at top", Bytes({0x18}), CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"tagged end of container", Bytes({0x38, 0x01}), CHIP_ERROR_INVALID_TLV_TAG},
    };
    for (const auto& c : cases) {
        // Copied to an exact-size heap block so a read past the end shows
        // under AddressSanitizer.
        std::vector<uint8_t> exact(c.bytes);
        TLVReader r;
        r.Init(exact.data(), exact.size());
        EXPECT_EQ(r.Next(), c.expected) << c.name;
    }
    // A container that never ends: skipping it fails, so does leaving it.
    const auto open = Bytes({0x15, 0x24, 0x01, 0x2A});
    // 0x15 opens a structure and 0x24 0x01 0x2A is member 1 with value 42, but no 0x18 closes it.
    TLVReader r;
    r.Init(open.data(), open.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // Skip needs the end marker and runs out of input first.
    EXPECT_EQ(r.Skip(), CHIP_ERROR_TLV_UNDERRUN);
    // Re-Init resets the reader after the failed Skip.
    r.Init(open.data(), open.size());
    TLVType o;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(o), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // The input ends where the end marker should be.
    EXPECT_EQ(r.Next(), CHIP_ERROR_TLV_UNDERRUN);
    EXPECT_NE(r.ExitContainer(o), CHIP_NO_ERROR);
}

TEST(TlvTest, DeeplyNestedInputIsSkippedWithoutRecursion) {
    // 100000 array starts followed by as many ends form one well-formed element nested 100000
    // deep.
    std::vector<uint8_t> deep(100000, 0x16);  // arrays within arrays
    deep.insert(deep.end(), 100000, 0x18);
    TLVReader r;
    r.Init(deep.data(), deep.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Skip(), CHIP_NO_ERROR);
    // Skip consumed the single top-level element whole.
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);
}

TEST(TlvTest, CopyElementRetagsAContainerWithItsContents) {
    // 0x35 is a structure with context tag 1, tag byte 0x01, holding member 0 as uint8 7.
    const auto src = Bytes({0x35, 0x01, 0x24, 0x00, 0x07, 0x18});
    TLVReader r;
    r.Init(src.data(), src.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    auto out = Encode([&](TLVWriter& w) { return w.CopyElement(AnonymousTag(), r); });
    // The copy drops tag byte 0x01 and the tag bits, so 0x35 becomes 0x15, and keeps the contents
    // byte for byte.
    EXPECT_EQ(out, Bytes({0x15, 0x24, 0x00, 0x07, 0x18}));
}

}  // namespace
