// KesuString: the operations as a table of cases, formatting, ownership of
// heap memory, and the consistency checks that stop the system.
#include "lib/kesu/core/string.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/kesu/core/memmgr.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_test.h"

namespace {

using wren::test::HaltCase;
using wren::test::SimTest;

// Fixture for every string test here; each body runs as firmware on the simulated chip through
// run_firmware.
class StringTest : public SimTest {};

// Reaches the va_list entry with any format, null included, which the
// compiler's format checks would refuse at a direct call.
int vprintf_into(KesuString* v, const char* format, ...) {
    // The list starts after format, so kesu_string_vprintf gets exactly the variadic arguments;
    // va_end must run before returning.
    va_list args;
    va_start(args, format);
    const int length = kesu_string_vprintf(v, format, args);
    va_end(args);
    return length;
}

// Builds the text from the size instead of stopping at a NUL, so an embedded zero byte would still
// be compared.
std::string text_of(const KesuString* s) {
    return std::string(kesu_string_get_cstr(s), kesu_string_size(s));
}

// A text longer than any inline buffer, so that it lives on the heap.
const std::string kLong = "a text long enough to need a heap buffer of its own, whatever the library";

// Each case starts from a fresh string holding start, applies one edit, and checks both the whole
// text and the empty flag against expected.
TEST_F(StringTest, EditsProduceTheExpectedText) {
    struct Case {
        const char* name;
        std::string start;
        // Several edits pass the string as both target and source, to check operations that read
        // their own text.
        std::function<void(KesuString*)> edit;
        std::string expected;
    };
    const Case cases[] = {
        {"set_str replaces", "old", [](KesuString* v) { kesu_string_set_str(v, "new text"); }, "new text"},
        {"set copies another string", "old",
         [](KesuString* v) {
             KesuString* other = kesu_string_alloc_set_str("other");
             // other is freed right after this call, so the target must keep its own copy of the
             // text.
             kesu_string_set(v, other);
             kesu_string_free(other);
         },
         "other"},
        {"set from itself keeps the text", "same", [](KesuString* v) { kesu_string_set(v, v); }, "same"},
        {"set_n takes a slice", "x",
         [](KesuString* v) {
             KesuString* ref = kesu_string_alloc_set_str("hello world");
             // set_n(target, source, offset, length): from "hello world", offset 6 and length 3
             // give "wor"; the next case shows a length past the end is clipped to "world".
             kesu_string_set_n(v, ref, 6, 3);
             kesu_string_free(ref);
         },
         "wor"},
        {"set_n stops where the source ends", "x",
         [](KesuString* v) {
             KesuString* ref = kesu_string_alloc_set_str("hello world");
             kesu_string_set_n(v, ref, 6, 100);
             kesu_string_free(ref);
         },
         "world"},
        {"set_n at the very end is empty", "x",
         [](KesuString* v) {
             KesuString* ref = kesu_string_alloc_set_str("abc");
             // An offset equal to the source's size, 3 here, is allowed and gives an empty result;
             // offset 4 halts in SliceFromBeyondTheSource.
             kesu_string_set_n(v, ref, 3, 2);
             kesu_string_free(ref);
         },
         ""},
        {"set_n from itself", "hello world", [](KesuString* v) { kesu_string_set_n(v, v, 2, 3); }, "llo"},
        {"push_back appends a byte", "ab", [](KesuString* v) { kesu_string_push_back(v, 'c'); }, "abc"},
        {"cat_str appends", "ab", [](KesuString* v) { kesu_string_cat_str(v, "cd"); }, "abcd"},
        {"cat of itself doubles", "ab", [](KesuString* v) { kesu_string_cat(v, v); }, "abab"},
        {"cat grows into the heap", "", [](KesuString* v) { kesu_string_cat_str(v, kLong.c_str()); }, kLong},
        {"replace_at replaces a range", "hello world", [](KesuString* v) { kesu_string_replace_at(v, 6, 5, "there"); },
         "hello there"},
        {"replace_at with a longer text", "a-b", [](KesuString* v) { kesu_string_replace_at(v, 1, 1, " and "); },
         "a and b"},
        {"replace_at beyond the end replaces the rest", "abcdef",
         [](KesuString* v) { kesu_string_replace_at(v, 4, 10, "!"); }, "abcd!"},
        {"replace_at at the end appends", "abc", [](KesuString* v) { kesu_string_replace_at(v, 3, 0, "d"); }, "abcd"},
        {"left keeps the first bytes", "hello", [](KesuString* v) { kesu_string_left(v, 2); }, "he"},
        {"left beyond the size changes nothing", "hello", [](KesuString* v) { kesu_string_left(v, 9); }, "hello"},
        {"right drops the first bytes", "hello", [](KesuString* v) { kesu_string_right(v, 2); }, "llo"},
        {"right at the size empties", "hello", [](KesuString* v) { kesu_string_right(v, 5); }, ""},
        {"right beyond the size empties", "hello", [](KesuString* v) { kesu_string_right(v, 9); }, ""},
        {"mid takes a middle part", "hello world", [](KesuString* v) { kesu_string_mid(v, 6, 5); }, "world"},
        {"mid past the end is empty", "hello", [](KesuString* v) { kesu_string_mid(v, 7, 2); }, ""},
        {"trim removes the set on both sides", " \r\nabc\t", [](KesuString* v) { kesu_string_trim(v, " \r\n\t"); },
         "abc"},
        {"trim keeps inner bytes of the set", "  a b  ", [](KesuString* v) { kesu_string_trim(v, " "); }, "a b"},
        {"trim of only set bytes empties", " \t ", [](KesuString* v) { kesu_string_trim(v, " \t"); }, ""},
        {"trim with an empty set changes nothing", " a ", [](KesuString* v) { kesu_string_trim(v, ""); }, " a "},
        {"reset empties", kLong, [](KesuString* v) { kesu_string_reset(v); }, ""},
        {"printf replaces", "previous", [](KesuString* v) { kesu_string_printf(v, "%d-%s", 42, "x"); }, "42-x"},
        {"cat_printf appends", "n=", [](KesuString* v) { kesu_string_cat_printf(v, "%u", 7u); }, "n=7"},
        {"printf of a long text grows the string", "",
         [](KesuString* v) { kesu_string_printf(v, "%s|%s", kLong.c_str(), kLong.c_str()); }, kLong + "|" + kLong},
        {"printf reading its own text", "abc",
         [](KesuString* v) { kesu_string_printf(v, "<%s>", kesu_string_get_cstr(v)); }, "<abc>"},
        {"printf reading its own long text", kLong,
         [](KesuString* v) { kesu_string_printf(v, "<%s>", kesu_string_get_cstr(v)); }, "<" + kLong + ">"},
        {"cat_printf reading its own long text", kLong,
         [](KesuString* v) { kesu_string_cat_printf(v, "%s", kesu_string_get_cstr(v)); }, kLong + kLong},
    };
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            KesuString* s = kesu_string_alloc_set_str(c.start.c_str());
            c.edit(s);
            EXPECT_EQ(text_of(s), c.expected);
            // empty must agree with the text, including after reset and an empty printf result.
            EXPECT_EQ(kesu_string_empty(s), c.expected.empty());
            kesu_string_free(s);
        }
    }));
}

// A search returns the index of the first match at or after start, or SIZE_MAX for none; start
// equal to the size finds nothing, a larger start halts.
TEST_F(StringTest, SearchesReturnTheFirstPositionAtOrAfterTheStartOrAllOnes) {
    struct Case {
        const char* name;
        const char* text;
        std::function<size_t(const KesuString*)> search;
        size_t expected;
    };
    // For example, "ab" searched in "abab" from 1 skips index 0 and finds 2, and an empty needle
    // matches at the start position itself.
    const Case cases[] = {
        {"char found", "abcabc", [](const KesuString* s) { return kesu_string_search_char(s, 'c', 0); }, 2},
        {"char found after the start", "abcabc", [](const KesuString* s) { return kesu_string_search_char(s, 'a', 1); },
         3},
        {"char missing", "abc", [](const KesuString* s) { return kesu_string_search_char(s, 'z', 0); }, SIZE_MAX},
        {"char from the size searches nothing", "abc",
         [](const KesuString* s) { return kesu_string_search_char(s, 'c', 3); }, SIZE_MAX},
        {"text found", "hello world", [](const KesuString* s) { return kesu_string_search_str(s, "wor", 0); }, 6},
        {"text found after the start", "abab", [](const KesuString* s) { return kesu_string_search_str(s, "ab", 1); },
         2},
        {"text missing", "hello", [](const KesuString* s) { return kesu_string_search_str(s, "hex", 0); }, SIZE_MAX},
        {"text longer than the rest", "hello", [](const KesuString* s) { return kesu_string_search_str(s, "lo!", 3); },
         SIZE_MAX},
        {"empty needle at the start", "abc", [](const KesuString* s) { return kesu_string_search_str(s, "", 1); }, 1},
    };
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            KesuString* s = kesu_string_alloc_set_str(c.text);
            EXPECT_EQ(c.search(s), c.expected);
            kesu_string_free(s);
        }
    }));
}

TEST_F(StringTest, ComparisonsAreByteWiseLikeStrcmp) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
        bool a_starts_with_b;
    };
    // "\x80" against "\x7f" compares 128 with 127 as unsigned bytes, so a is greater; a signed
    // compare would give the opposite sign.
    const Case cases[] = {
        {"abc", "abc", 0, true},  {"abc", "abd", -1, false},  {"abd", "abc", 1, false},
        {"ab", "abc", -1, false}, {"abc", "ab", 1, true},     {"", "", 0, true},
        {"abc", "", 1, true},     {"\x80", "\x7f", 1, false},  // bytes compare unsigned
    };
    // Reduces a comparison result to -1, 0 or 1, since only its sign is checked.
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    EXPECT_FINISHED(run_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
            KesuString* a = kesu_string_alloc_set_str(c.a);
            KesuString* b = kesu_string_alloc_set_str(c.b);
            EXPECT_EQ(sign(kesu_string_cmp(a, b)), c.sign);
            EXPECT_EQ(sign(kesu_string_cmp_str(a, c.b)), c.sign);
            EXPECT_EQ(kesu_string_equal(a, b), c.sign == 0);
            // A prefix test: "abc" starts with "ab" and with "", but "ab" does not start with
            // "abc".
            EXPECT_EQ(kesu_string_start_with(a, b), c.a_starts_with_b);
            // Equal texts must hash equally; unequal ones are not checked here, since different
            // texts may share a hash.
            if (c.sign == 0) {
                EXPECT_EQ(kesu_string_hash(a), kesu_string_hash(b));
            }
            kesu_string_free(a);
            kesu_string_free(b);
        }
    }));
}

TEST_F(StringTest, ReadersSeeTheBytesStored) {
    EXPECT_FINISHED(run_firmware([] {
        // Six bytes, 0x01 and 0xff among them, with no NUL inside.
        KesuString* s = kesu_string_alloc_set_str("byte\x01\xff");
        EXPECT_EQ(kesu_string_size(s), 6u);
        EXPECT_EQ(kesu_string_get_char(s, 0), 'b');
        EXPECT_EQ(kesu_string_get_char(s, 5), '\xff');
        EXPECT_STREQ(kesu_string_get_cstr(s), "byte\x01\xff");
        KesuString* copy = kesu_string_alloc_set(s);
        EXPECT_TRUE(kesu_string_equal(copy, s));
        kesu_string_push_back(copy, 'x');
        // Appending to the copy leaves s untouched, so alloc_set must not share the buffer.
        EXPECT_EQ(text_of(s), "byte\x01\xff");  // the copy is independent
        KesuString* other = kesu_string_alloc_set_str("bytf\x01\xff");
        // These texts differ in a single byte, 'e' against 'f', and must still hash differently.
        EXPECT_NE(kesu_string_hash(s), kesu_string_hash(other));
        kesu_string_free(s);
        kesu_string_free(copy);
        kesu_string_free(other);
    }));
}

TEST_F(StringTest, FormattingReturnsTheFormattedLength) {
    EXPECT_FINISHED(run_firmware([] {
        KesuString* s = kesu_string_alloc_set_str("prefix:");
        // The result is the length just formatted, 5, not the new size 12 of "prefix:00042".
        EXPECT_EQ(kesu_string_cat_printf(s, "%05d", 42), 5);
        EXPECT_EQ(text_of(s), "prefix:00042");
        EXPECT_EQ(kesu_string_printf(s, "%s", kLong.c_str()), static_cast<int>(kLong.size()));
        // A format that produces nothing returns 0 and leaves the string empty, replacing the long
        // text before it.
        EXPECT_EQ(kesu_string_printf(s, "%s", ""), 0);
        EXPECT_TRUE(kesu_string_empty(s));
        kesu_string_free(s);
    }));
}

TEST_F(StringTest, MoveHandsTheContentOverAndFreesTheSourceHandle) {
    EXPECT_FINISHED(run_firmware([] {
        // Taken before both allocations, so returning to it means that every byte allocated below
        // was given back.
        const size_t baseline = memmgr_get_free_heap();
        KesuString* target = kesu_string_alloc_set_str(("target " + kLong).c_str());
        KesuString* source = kesu_string_alloc_set_str(("source " + kLong).c_str());
        // move gives target the source's text and frees the source handle, so source must not be
        // used or freed after this.
        kesu_string_move(target, source);
        EXPECT_EQ(text_of(target), "source " + kLong);
        // Freeing only target must give back the target's handle, both text buffers and the source
        // handle.
        kesu_string_free(target);
        // The source handle and both buffers are back in the heap.
        EXPECT_EQ(memmgr_get_free_heap(), baseline);
    }));
}

TEST_F(StringTest, ResetAndFreeGiveEveryHeapByteBack) {
    EXPECT_FINISHED(run_firmware([] {
        const size_t baseline = memmgr_get_free_heap();
        KesuString* s = kesu_string_alloc();
        // The cost of an empty string is its handle alone, which reset must return to.
        const size_t empty_handle = memmgr_get_free_heap();
        for (int round = 0; round < 50; round++) {
            // Fifty rounds of kLong force the text onto the heap, growing it several times.
            kesu_string_cat_printf(s, "%d:%s;", round, kLong.c_str());
        }
        EXPECT_LT(memmgr_get_free_heap(), empty_handle);
        kesu_string_reset(s);
        // reset must give back the heap buffer, leaving only the handle allocated.
        EXPECT_EQ(memmgr_get_free_heap(), empty_handle);
        kesu_string_set_str(s, kLong.c_str());
        // free gives back the handle together with the long buffer just set.
        kesu_string_free(s);
        EXPECT_EQ(memmgr_get_free_heap(), baseline);
    }));
}

// Each HaltCase pairs a case name, a firmware action and the failed condition's text that the halt
// must report.
class StringConsistencyTest : public SimTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(StringConsistencyTest, CheckCrashesWithTheFailedCondition) {
    // Every action halts in its check, so the strings it allocates are never freed; a fresh
    // firmware run per case leaves nothing behind.
    EXPECT_HALT(run_firmware(GetParam().action), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringConsistencyTest,
    ::testing::Values(
        HaltCase{"SearchFromBeyondTheSize", [] { kesu_string_search_char(kesu_string_alloc_set_str("abc"), 'a', 4); },
                 "start <= s->string.size()"},
        HaltCase{"TextSearchFromBeyondTheSize",
                 [] { kesu_string_search_str(kesu_string_alloc_set_str("abc"), "a", 4); }, "start <= s->string.size()"},
        HaltCase{"NullHandle", [] { kesu_string_size(nullptr); }, "s != nullptr"},
        HaltCase{"NullTarget", [] { kesu_string_cat_str(nullptr, "x"); }, "v != nullptr"},
        HaltCase{"NullFormat", [] { vprintf_into(kesu_string_alloc(), nullptr); }, "format != nullptr"},
        HaltCase{"NullCString", [] { kesu_string_alloc_set_str(nullptr); }, "cstr != nullptr"},
        HaltCase{"ByteAtTheSize", [] { kesu_string_get_char(kesu_string_alloc_set_str("ab"), 2); },
                 "index < s->string.size()"},
        HaltCase{"SliceFromBeyondTheSource",
                 [] { kesu_string_set_n(kesu_string_alloc(), kesu_string_alloc_set_str("ab"), 3, 1); },
                 "offset <= ref->string.size()"},
        HaltCase{"ReplaceFromBeyondTheSize", [] { kesu_string_replace_at(kesu_string_alloc(), 1, 0, "x"); },
                 "pos <= v->string.size()"},
        HaltCase{"MoveOntoItself",
                 [] {
                     KesuString* s = kesu_string_alloc();
                     // Target and source must be different strings; the same handle as both halts
                     // the check.
                     kesu_string_move(s, s);
                 },
                 "v != source"}),
    wren::test::CaseName());

// KesuAllocator places the vector's storage on the firmware heap, so its use shows in
// memmgr_get_free_heap.
TEST_F(StringTest, StandardContainersWithTheAllocatorLiveOnTheFirmwareHeap) {
    EXPECT_FINISHED(run_firmware([] {
        const size_t baseline = memmgr_get_free_heap();
        {
            std::vector<uint32_t, KesuAllocator<uint32_t>> numbers(100);
            // One hundred four-byte values need 400 bytes, yet the free count drops by 408, which
            // pins the heap's cost for this block.
            EXPECT_EQ(memmgr_get_free_heap(), baseline - 408);
            // Growing past the capacity of 100 takes a larger block, so the free count drops
            // further.
            numbers.push_back(1);
            EXPECT_LT(memmgr_get_free_heap(), baseline - 408);
        }
        // Leaving the scope destroys the vector, and every byte it took must come back.
        EXPECT_EQ(memmgr_get_free_heap(), baseline);
    }));
}

}  // namespace
