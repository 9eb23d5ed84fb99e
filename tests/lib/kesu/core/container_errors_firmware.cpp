// Standard-container errors made by firmware code: compiled as firmware is
// (no exceptions, the prelude first), which is what the tests are about.
#include "tests/lib/kesu/core/container_errors_firmware.h"

#include <optional>
#include <string>
#include <vector>

#include "lib/kesu/core/string.h"

namespace {

using FirmwareVector = std::vector<uint32_t, KesuAllocator<uint32_t>>;
using FirmwareString = std::basic_string<char, std::char_traits<char>, KesuAllocator<char>>;

// Keeps the compiler from proving the error at compile time.
volatile size_t g_index = 2;

}  // namespace

void container_error_vector_index_past_the_end() {
    FirmwareVector numbers(2);
    (void)numbers.at(g_index);
}

void container_error_vector_reserve_beyond_its_maximum() {
    FirmwareVector numbers;
    numbers.reserve(numbers.max_size() + g_index);
}

void container_error_string_position_past_the_end() {
    FirmwareString text("ab");
    (void)text.substr(g_index + 1);
}

void container_error_empty_optional_value() {
    std::optional<uint32_t> nothing;
    if (g_index == 2) {
        nothing.reset();
    }
    (void)nothing.value();
}
