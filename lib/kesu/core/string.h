// KesuString: a dynamic byte string, always NUL-terminated, on the firmware
// heap.
//
// An opaque handle created with kesu_string_alloc* and destroyed with
// kesu_string_free by whoever created it. Sizes and positions count bytes;
// a string may hold any byte but NUL. Short contents live inside the handle,
// longer ones in a heap buffer that grows as needed.
//
// Misuse stops the system with the failed condition's text as the crash
// message: a null handle or null C string, a search start beyond the size,
// an index at or beyond the size, a null format. Running out of heap crashes
// in the heap ("out of memory"). No operation reports an error through its
// result.
//
// A string has no lock: it belongs to one thread at a time. Never from an
// interrupt (the heap refuses it).
//
// KesuAllocator binds standard containers to the firmware heap: firmware
// code uses std::basic_string, std::vector and the like only with it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lib/kesu/core/memmgr.h"

typedef struct KesuString KesuString;

// --- Life ---------------------------------------------------------------------

KesuString* kesu_string_alloc();
KesuString* kesu_string_alloc_set(const KesuString* s);
KesuString* kesu_string_alloc_set_str(const char* cstr);
void kesu_string_free(KesuString* s);
// Empties the string and gives its heap buffer back.
void kesu_string_reset(KesuString* s);
// `v` takes over the content of `source` (releasing its own) and `source`
// is freed. `v` and `source` must differ.
void kesu_string_move(KesuString* v, KesuString* source);

// --- Read ---------------------------------------------------------------------

// Valid until the string next changes.
const char* kesu_string_get_cstr(const KesuString* s);
// `index` must be below the size.
char kesu_string_get_char(const KesuString* s, size_t index);
size_t kesu_string_size(const KesuString* s);
bool kesu_string_empty(const KesuString* s);
// For lookups inside the firmware only: the value is neither stored nor
// exchanged, and may change between builds.
size_t kesu_string_hash(const KesuString* s);

// --- Compare --------------------------------------------------------------------

// Byte-wise, as strcmp: negative, 0 or positive.
int kesu_string_cmp(const KesuString* s1, const KesuString* s2);
int kesu_string_cmp_str(const KesuString* s1, const char* cstr);
bool kesu_string_equal(const KesuString* s1, const KesuString* s2);
bool kesu_string_start_with(const KesuString* s, const KesuString* prefix);

// --- Search ---------------------------------------------------------------------

// Returned by the searches when nothing is found.
#define KESU_STRING_FAILURE SIZE_MAX

// First position at or after `start` where `needle` occurs (an empty needle
// occurs at `start`), or KESU_STRING_FAILURE. `start` may equal the size but
// not exceed it.
size_t kesu_string_search_str(const KesuString* s, const char* needle, size_t start);
// First position at or after `start` holding `c`, or KESU_STRING_FAILURE.
// Same rule for `start`.
size_t kesu_string_search_char(const KesuString* s, char c, size_t start);

// --- Set and append -------------------------------------------------------------
// The source may be `v` itself or lie inside it.

void kesu_string_set(KesuString* v, const KesuString* source);
void kesu_string_set_str(KesuString* v, const char* cstr);
// `length` bytes of `ref` from `offset`, fewer if `ref` ends first. `offset`
// must not exceed the size of `ref`.
void kesu_string_set_n(KesuString* v, const KesuString* ref, size_t offset, size_t length);
void kesu_string_push_back(KesuString* v, char c);
void kesu_string_cat(KesuString* v, const KesuString* source);
void kesu_string_cat_str(KesuString* v, const char* cstr);

// --- Format (the firmware's formatter) ------------------------------------------
// The arguments may point into `v` itself. Each returns the formatted length.

// Replaces the content with the formatted text.
[[gnu::format(printf, 2, 3)]] int kesu_string_printf(KesuString* v, const char* format, ...);
[[gnu::format(printf, 2, 0)]] int kesu_string_vprintf(KesuString* v, const char* format, va_list args);
// Appends the formatted text.
[[gnu::format(printf, 2, 3)]] int kesu_string_cat_printf(KesuString* v, const char* format, ...);
[[gnu::format(printf, 2, 0)]] int kesu_string_cat_vprintf(KesuString* v, const char* format, va_list args);

// --- Edit -----------------------------------------------------------------------

// Replaces the `len` bytes at `pos` (fewer if the string ends first) by
// `str`. `pos` must not exceed the size.
void kesu_string_replace_at(KesuString* v, size_t pos, size_t len, const char* str);
// Keeps the first `index` bytes (no change if the string is shorter).
void kesu_string_left(KesuString* v, size_t index);
// Drops the first `index` bytes (empty if the string is shorter).
void kesu_string_right(KesuString* v, size_t index);
// kesu_string_right(v, index), then kesu_string_left(v, size).
void kesu_string_mid(KesuString* v, size_t index, size_t size);
// Removes every leading and trailing byte that occurs in `chars`.
void kesu_string_trim(KesuString* v, const char* chars);

// --- Standard containers on the firmware heap -------------------------------------

template <typename T>
struct KesuAllocator {
    using value_type = T;
    // The heap hands out 8-byte aligned blocks.
    static_assert(alignof(T) <= 8, "the firmware heap aligns to 8 bytes");

    KesuAllocator() noexcept = default;
    template <typename U>
    KesuAllocator(const KesuAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

    // Never null: exhaustion (a count whose byte size overflows included)
    // crashes in the heap.
    T* allocate(size_t count) {
        return static_cast<T*>(kesu_calloc(count, sizeof(T)));
    }
    void deallocate(T* block, size_t /*count*/) noexcept {
        kesu_free(block);
    }

    template <typename U>
    friend bool operator==(const KesuAllocator& /*a*/, const KesuAllocator<U>& /*b*/) noexcept {
        return true;
    }
};
