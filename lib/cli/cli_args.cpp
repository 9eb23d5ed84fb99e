// Argument helpers over KesuString.
#include "lib/cli/cli_args.h"

#include "lib/kesu/core/check.h"
#include "lib/toolbox_wren/hex.h"
#include "lib/toolbox_wren/strint.h"

namespace {

constexpr const char* kTrimmed = " \n\r\t";

// Drops the first `length` bytes and trims what is left.
void consume(KesuString* args, size_t length) {
    kesu_string_right(args, length);
    // Trimming after the cut also drops the space that ended the word. For example, "12 ab" with
    // length 2 becomes " ab" and then "ab".
    kesu_string_trim(args, kTrimmed);
}

// A heap copy of the first word; the caller frees it.
KesuString* first_word(const KesuString* args) {
    KesuString* word = kesu_string_alloc();
    kesu_string_set_n(word, args, 0, args_get_first_word_length(args));
    return word;
}

}  // namespace

size_t args_get_first_word_length(const KesuString* args) {
    kesu_check(args != nullptr);
    const size_t space = kesu_string_search_char(args, ' ', 0);
    // For example, "set 5" gives 3, "help" gives 4, and an empty string gives 0. Each reader
    // treats 0 as no word.
    return space == KESU_STRING_FAILURE ? kesu_string_size(args) : space;
}

size_t args_length(const KesuString* args) {
    kesu_check(args != nullptr);
    return kesu_string_size(args);
}

bool args_read_int_and_trim(KesuString* args, int* value) {
    kesu_check(value != nullptr);
    const size_t length = args_get_first_word_length(args);
    if (length == 0) {
        return false;
    }
    // Parsed from a copy of the word alone, so that digits of the next word
    // can never be taken for this one's.
    KesuString* word = first_word(args);
    int32_t parsed = 0;
    // The result goes to a local first, so a failed parse leaves both *value and args unchanged.
    const bool ok = strint_to_int32(kesu_string_get_cstr(word), nullptr, &parsed, 10) == StrintParseNoError;
    kesu_string_free(word);
    if (!ok) {
        return false;
    }
    *value = parsed;
    consume(args, length);
    return true;
}

bool args_read_string_and_trim(KesuString* args, KesuString* word) {
    kesu_check(word != nullptr);
    const size_t length = args_get_first_word_length(args);
    if (length == 0) {
        return false;
    }
    kesu_string_set_n(word, args, 0, length);
    consume(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(KesuString* args, KesuString* word) {
    kesu_check(args != nullptr);
    kesu_check(word != nullptr);
    if (kesu_string_empty(args) || kesu_string_get_char(args, 0) != '"') {
        return args_read_string_and_trim(args, word);
    }
    // The search starts at 1 to skip the opening quote. For "\"a b\" c" it finds 4, copies "a b"
    // from index 1, and consumes 5 bytes, leaving "c". Two adjacent quotes give an empty word and
    // true.
    const size_t closing = kesu_string_search_char(args, '"', 1);
    if (closing == KESU_STRING_FAILURE) {
        return false;
    }
    kesu_string_set_n(word, args, 1, closing - 1);
    consume(args, closing + 1);
    return true;
}

bool args_read_hex_bytes(const KesuString* args, uint8_t* bytes, size_t count) {
    kesu_check(bytes != nullptr);
    const size_t length = args_get_first_word_length(args);
    // A 3-byte read needs a 6-character word, so "0a1B" fails here before any parsing.
    if (length != count * 2) {
        return false;
    }
    // This runs after the length test, so count 0 succeeds only when the first word is empty.
    if (count == 0) {
        return true;
    }
    KesuString* word = first_word(args);
    size_t written = 0;
    const bool ok = hex_string_to_bytes(word, bytes, count, &written);
    kesu_string_free(word);
    // Success also needs the converter to report every byte written.
    return ok && written == count;
}

bool args_char_to_hex(char hi_nibble, char low_nibble, uint8_t* value) {
    kesu_check(value != nullptr);
    return hex_char_to_uint8(hi_nibble, low_nibble, value);
}
