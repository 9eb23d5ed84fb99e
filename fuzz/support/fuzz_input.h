// The fuzzer's bytes read as a small program: fields taken from the front,
// each read past the end giving zeros (and the rest of the input empty),
// so that every byte string is a valid program and a mutation of one field
// leaves the others where they were.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace wren::fuzz {

// A host-side target's own check failed: libFuzzer keeps the input as a
// crash (and the replay stops on it).
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz: FINDING: %s\n", what);
    std::abort();
}

class FuzzInput {
public:
    explicit FuzzInput(std::span<const uint8_t> bytes) : rest_(bytes) {}

    bool empty() const {
        return rest_.empty();
    }
    size_t remaining() const {
        return rest_.size();
    }
    uint8_t u8() {
        if (rest_.empty()) {
            return 0;
        }
        const uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }
    // Little-endian.
    uint16_t u16() {
        const uint8_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32() {
        const uint16_t low = u16();
        return static_cast<uint32_t>(low | (static_cast<uint32_t>(u16()) << 16));
    }
    // Up to `count` bytes (fewer at the end of the input).
    std::span<const uint8_t> bytes(size_t count) {
        const size_t n = std::min(count, rest_.size());
        const auto taken = rest_.first(n);
        rest_ = rest_.subspan(n);
        return taken;
    }
    std::span<const uint8_t> rest() {
        return bytes(rest_.size());
    }

private:
    std::span<const uint8_t> rest_;
};

}  // namespace wren::fuzz
