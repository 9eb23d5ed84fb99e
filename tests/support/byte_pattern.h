// Test data that is not all one byte: `size` bytes from `start` in steps of
// seven (wrapping), so that a shifted, cut or swapped buffer shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wren::test {

inline std::vector<uint8_t> pattern(size_t size, uint8_t start) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(start + 7 * i);
    }
    return bytes;
}

}  // namespace wren::test
