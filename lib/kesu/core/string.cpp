// KesuString over the standard string with the firmware heap's allocator.
//
// The standard string keeps short contents inside the object and grows its
// buffer geometrically, which is the storage strategy the firmware expects.
// It would throw where a position is out of range; every such position is
// checked here first, so no operation ever reaches a throwing path.
#include "lib/kesu/core/string.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "lib/kesu/core/check.h"
#include "lib/print/printf.h"

namespace {

using KesuStdString = std::basic_string<char, std::char_traits<char>, KesuAllocator<char>>;

// Failed consistency checks crash with the condition's own text, so that the
// report names what was wrong.
#define KESU_STRING_CHECK(condition) ((condition) ? static_cast<void>(0) : __kesu_crash_implementation(#condition))

// Formatted text up to this size is measured and built on the stack, so
// that short texts cost no heap allocation beyond the string's own.
constexpr size_t kFormatStackBuffer = 64;

// Formats into a buffer of its own, never into the target string: an
// argument may point into the target, and the formatter reads the arguments
// while it writes. `append` chooses between replacing and appending.
[[gnu::format(printf, 3, 0)]] int string_format(KesuStdString& target, bool append, const char* format, va_list args) {
    KESU_STRING_CHECK(format != nullptr);
    char small[kFormatStackBuffer];
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf_(small, sizeof(small), format, args);
    const auto size = static_cast<size_t>(length);
    if (size < sizeof(small)) {
        if (append) {
            target.append(small, size);
        } else {
            target.assign(small, size);
        }
    } else {
        KesuStdString text;
        text.resize(size);
        // The standard string's buffer holds one byte more than its size,
        // for the terminator, which the formatter writes as NUL.
        vsnprintf_(text.data(), size + 1, format, again);
        if (append) {
            target.append(text);
        } else {
            target.swap(text);
        }
    }
    va_end(again);
    return length;
}

}  // namespace

struct KesuString {
    KesuStdString string;
};

// --- Life ---------------------------------------------------------------------

KesuString* kesu_string_alloc() {
    return new (malloc(sizeof(KesuString))) KesuString();
}

KesuString* kesu_string_alloc_set(const KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    KesuString* copy = kesu_string_alloc();
    copy->string = s->string;
    return copy;
}

KesuString* kesu_string_alloc_set_str(const char* cstr) {
    KESU_STRING_CHECK(cstr != nullptr);
    KesuString* copy = kesu_string_alloc();
    copy->string = cstr;
    return copy;
}

void kesu_string_free(KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    s->~KesuString();
    free(s);
}

void kesu_string_reset(KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    // Clearing alone would keep the buffer; swapping with a new empty string
    // hands it to the temporary, which frees it.
    KesuStdString().swap(s->string);
}

void kesu_string_move(KesuString* v, KesuString* source) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(source != nullptr);
    // Moving a string onto itself would free the handle the caller keeps.
    KESU_STRING_CHECK(v != source);
    v->string = std::move(source->string);
    kesu_string_free(source);
}

// --- Read ---------------------------------------------------------------------

const char* kesu_string_get_cstr(const KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    return s->string.c_str();
}

char kesu_string_get_char(const KesuString* s, size_t index) {
    KESU_STRING_CHECK(s != nullptr);
    KESU_STRING_CHECK(index < s->string.size());
    return s->string[index];
}

size_t kesu_string_size(const KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    return s->string.size();
}

bool kesu_string_empty(const KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    return s->string.empty();
}

size_t kesu_string_hash(const KesuString* s) {
    KESU_STRING_CHECK(s != nullptr);
    // 32-bit FNV-1a: short code, good spread on the short keys used here, and
    // the same value on the chip and on a 64-bit host.
    uint32_t hash = 2166136261u;
    for (const char byte : s->string) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return hash;
}

// --- Compare --------------------------------------------------------------------

int kesu_string_cmp(const KesuString* s1, const KesuString* s2) {
    KESU_STRING_CHECK(s1 != nullptr);
    KESU_STRING_CHECK(s2 != nullptr);
    return std::strcmp(s1->string.c_str(), s2->string.c_str());
}

int kesu_string_cmp_str(const KesuString* s1, const char* cstr) {
    KESU_STRING_CHECK(s1 != nullptr);
    KESU_STRING_CHECK(cstr != nullptr);
    return std::strcmp(s1->string.c_str(), cstr);
}

bool kesu_string_equal(const KesuString* s1, const KesuString* s2) {
    KESU_STRING_CHECK(s1 != nullptr);
    KESU_STRING_CHECK(s2 != nullptr);
    return s1->string == s2->string;
}

bool kesu_string_start_with(const KesuString* s, const KesuString* prefix) {
    KESU_STRING_CHECK(s != nullptr);
    KESU_STRING_CHECK(prefix != nullptr);
    return s->string.starts_with(std::string_view(prefix->string));
}

// --- Search ---------------------------------------------------------------------

size_t kesu_string_search_str(const KesuString* s, const char* needle, size_t start) {
    KESU_STRING_CHECK(s != nullptr);
    KESU_STRING_CHECK(needle != nullptr);
    KESU_STRING_CHECK(start <= s->string.size());
    static_assert(KesuStdString::npos == KESU_STRING_FAILURE);
    return s->string.find(needle, start);
}

size_t kesu_string_search_char(const KesuString* s, char c, size_t start) {
    KESU_STRING_CHECK(s != nullptr);
    KESU_STRING_CHECK(start <= s->string.size());
    return s->string.find(c, start);
}

// --- Set and append -------------------------------------------------------------

void kesu_string_set(KesuString* v, const KesuString* source) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(source != nullptr);
    v->string = source->string;
}

void kesu_string_set_str(KesuString* v, const char* cstr) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(cstr != nullptr);
    v->string.assign(cstr);
}

void kesu_string_set_n(KesuString* v, const KesuString* ref, size_t offset, size_t length) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(ref != nullptr);
    KESU_STRING_CHECK(offset <= ref->string.size());
    v->string.assign(ref->string, offset, length);
}

void kesu_string_push_back(KesuString* v, char c) {
    KESU_STRING_CHECK(v != nullptr);
    v->string.push_back(c);
}

void kesu_string_cat(KesuString* v, const KesuString* source) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(source != nullptr);
    v->string.append(source->string);
}

void kesu_string_cat_str(KesuString* v, const char* cstr) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(cstr != nullptr);
    v->string.append(cstr);
}

// --- Format ---------------------------------------------------------------------

int kesu_string_printf(KesuString* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = kesu_string_vprintf(v, format, args);
    va_end(args);
    return length;
}

int kesu_string_vprintf(KesuString* v, const char* format, va_list args) {
    KESU_STRING_CHECK(v != nullptr);
    return string_format(v->string, /*append=*/false, format, args);
}

int kesu_string_cat_printf(KesuString* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = kesu_string_cat_vprintf(v, format, args);
    va_end(args);
    return length;
}

int kesu_string_cat_vprintf(KesuString* v, const char* format, va_list args) {
    KESU_STRING_CHECK(v != nullptr);
    return string_format(v->string, /*append=*/true, format, args);
}

// --- Edit -----------------------------------------------------------------------

void kesu_string_replace_at(KesuString* v, size_t pos, size_t len, const char* str) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(str != nullptr);
    KESU_STRING_CHECK(pos <= v->string.size());
    v->string.replace(pos, len, str);
}

void kesu_string_left(KesuString* v, size_t index) {
    KESU_STRING_CHECK(v != nullptr);
    if (index < v->string.size()) {
        v->string.resize(index);
    }
}

void kesu_string_right(KesuString* v, size_t index) {
    KESU_STRING_CHECK(v != nullptr);
    if (index >= v->string.size()) {
        v->string.clear();
        return;
    }
    v->string.erase(0, index);
}

void kesu_string_mid(KesuString* v, size_t index, size_t size) {
    kesu_string_right(v, index);
    kesu_string_left(v, size);
}

void kesu_string_trim(KesuString* v, const char* chars) {
    KESU_STRING_CHECK(v != nullptr);
    KESU_STRING_CHECK(chars != nullptr);
    const size_t last = v->string.find_last_not_of(chars);
    if (last == KesuStdString::npos) {
        v->string.clear();
        return;
    }
    v->string.resize(last + 1);
    v->string.erase(0, v->string.find_first_not_of(chars));
}
