/*
 * Routes each byte the low-power UART delivers to a caller's function, to a file opened by path,
 * or to standard output when neither is set. One function-local LogSink holds the choice; both
 * free setters and log_uart_endpoint reach that same object, and each setter clears the other
 * destination, so only one is ever active.
 */
#include "sim/soc/log_uart.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace {

// Lets unique_ptr close the stream with fclose whenever the file is replaced or dropped.
struct FileCloser {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};

// One byte at a time to a stdio stream, flushed at line ends.
void write_to(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    if (!bytes.empty() && bytes.back() == '\n') {
        std::fflush(stream);
    }
}

class LogSink final : public wren::sim::soc::UartEndpoint {
public:
    void on_byte(uint8_t byte) override {
        const char c = static_cast<char>(byte);
        const std::string_view bytes(&c, 1);
        if (sink_) {
            sink_(bytes);
        } else {
            write_to(file_ ? file_.get() : stdout, bytes);
        }
    }

    void set_sink(std::function<void(std::string_view)> sink) {
        sink_ = std::move(sink);
        file_.reset();
    }

    // The file is opened before anything changes, so a failed open leaves the previous function or
    // file in use.
    bool set_file(const std::string& path) {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
        if (!file) {
            return false;
        }
        sink_ = nullptr;
        file_ = std::move(file);
        return true;
    }

private:
    std::function<void(std::string_view)> sink_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

LogSink& log_sink() {
    static LogSink sink;
    return sink;
}

}  // namespace

void log_uart_set_sink(std::function<void(std::string_view)> sink) {
    log_sink().set_sink(std::move(sink));
}

bool log_uart_set_file(const std::string& path) {
    return log_sink().set_file(path);
}

namespace wren::sim::soc {

UartEndpoint& log_uart_endpoint() {
    return log_sink();
}

}  // namespace wren::sim::soc
