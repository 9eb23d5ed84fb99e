/*
 * Converts between byte strings and hex text for the command line and the output. parse_hex walks
 * the text once, skipping separators and taking two digits at a time, while format_hex writes one
 * fixed-width pair per byte.
 */
#include "host/wrenctl/hex.h"

namespace wren::host {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_separator(char c) {
    return c == ' ' || c == ':' || c == ',' || c == '-';
}

}  // namespace

// Empty text, or text of separators only, gives an empty vector and not nothing. "0a:1b" yields
// {0x0A, 0x1B}, while "0a:b" fails because ':' is skipped and then 'b' has no partner.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        // A lone digit at the end, as in "abc" with i = 2, makes the count odd.
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const int high = digit_value(text[i]);
        const int low = digit_value(text[i + 1]);
        // A separator in the second position lands here too, since digit_value gives -1 for it.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

std::string format_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters a byte is enough for the digits and the spaces, one more than needed.
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace wren::host
