#include "sim/soc/log_uart.h"

#include <cstdio>
#include <utility>

namespace {

std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> current;
    return current;
}

}  // namespace

void log_uart_write(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (sink()) {
        sink()(bytes);
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void log_uart_set_sink(std::function<void(std::string_view)> new_sink) {
    sink() = std::move(new_sink);
}
