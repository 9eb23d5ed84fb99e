/*
 * Packs one SlInfo property into its fixed 259-byte payload and reads one back: two NUL-terminated
 * 129-byte text fields, then an is_last byte. Encoding cuts each text so its NUL always fits, and
 * decoding refuses any field it cannot end, setting the optional error text.
 */
#include "host/link/sl_info_message.h"

#include <algorithm>
#include <cstring>

namespace wren::host {

namespace {

// 128 text bytes plus the NUL give 129, which puts the value field at 129 and is_last at 258.
constexpr size_t kField = kSlInfoTextMax + 1;

void put_text(std::vector<uint8_t>& out, size_t at, std::string_view text) {
    const size_t n = std::min(text.size(), kSlInfoTextMax);
    std::memcpy(out.data() + at, text.data(), n);
    // The NUL goes at at+n, so even a 128-byte text stays terminated; the zero-filled vector
    // leaves every later byte 0.
    out[at + n] = 0;
}

std::optional<std::string> get_text(std::span<const uint8_t> field) {
    // The text is the bytes before the first NUL; with no NUL in all 129 bytes there is no text to
    // take.
    const auto nul = std::find(field.begin(), field.end(), 0);
    if (nul == field.end()) {
        return std::nullopt;
    }
    return std::string(field.begin(), nul);
}

std::optional<SlInfoProperty> fail(std::string* error, std::string why) {
    if (error != nullptr) {
        *error = std::move(why);
    }
    return std::nullopt;
}

}  // namespace

std::vector<uint8_t> sl_info_encode(std::string_view key, std::string_view value, bool last) {
    std::vector<uint8_t> out(kSlInfoPayloadSize, 0);
    put_text(out, 0, key);
    put_text(out, kField, value);
    out[2 * kField] = last ? 1 : 0;
    return out;
}

std::optional<SlInfoProperty> sl_info_decode(std::span<const uint8_t> payload, std::string* error) {
    if (payload.size() != kSlInfoPayloadSize) {
        return fail(error, std::to_string(payload.size()) + " bytes, not " + std::to_string(kSlInfoPayloadSize));
    }
    auto key = get_text(payload.subspan(0, kField));
    if (!key) {
        return fail(error, "the key has no end");
    }
    auto value = get_text(payload.subspan(kField, kField));
    if (!value) {
        return fail(error, "the value has no end");
    }
    const uint8_t last = payload[2 * kField];
    // Only 0 and 1 are accepted, so a stray byte such as 2 is refused rather than read as true.
    if (last > 1) {
        return fail(error, "is_last is " + std::to_string(last));
    }
    return SlInfoProperty{std::move(*key), std::move(*value), last == 1};
}

}  // namespace wren::host
