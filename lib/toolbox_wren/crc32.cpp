/*
 * Computes the reflected CRC-32 one nibble at a time, using a 16-entry table built at compile
 * time.
 */
#include "lib/toolbox_wren/crc32.h"

#include <array>

namespace {

// Each entry is a 4-bit value shifted through four steps of the reflected polynomial, so one
// lookup advances the register by one nibble.
constexpr std::array<uint32_t, 16> make_nibble_table() {
    std::array<uint32_t, 16> table{};
    for (uint32_t n = 0; n < 16; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 4; ++bit) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr auto kNibbleTable = make_nibble_table();

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Inverting on entry and again on exit makes chaining work, since each call undoes the
    // previous call's final inversion. A size of 0 returns crc unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0Fu];  // low nibble
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0Fu];  // high nibble
    }
    return ~crc;
}
