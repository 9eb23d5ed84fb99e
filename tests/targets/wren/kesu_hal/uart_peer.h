// The outside end of a simulated UART as the serial tests see it: records
// what the firmware transmits (with the simulated time of each byte), the
// RTS changes and the rates it programs, and sends bytes the other way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/soc/log_uart.h"
#include "sim/soc/uart_model.h"

namespace wren::test::hal {

class UartPeer : public wren::sim::soc::UartEndpoint {
public:
    explicit UartPeer(SocUartId id) : id_(id) {
        model().attach(this);
    }
    // The low-power UART goes back to the log sink.
    ~UartPeer() override {
        model().attach(id_ == SocUartUlp ? &wren::sim::soc::log_uart_endpoint() : nullptr);
    }
    UartPeer(const UartPeer&) = delete;
    UartPeer& operator=(const UartPeer&) = delete;

    void on_byte(uint8_t byte) override {
        bytes_.push_back(static_cast<char>(byte));
        times_.push_back(wren::sim::engine_exists() ? wren::sim::engine().now() : 0);
    }
    void on_rts(bool high) override {
        rts_.push_back(high);
    }
    void on_baud_rate(uint32_t baud) override {
        bauds_.push_back(baud);
    }

    void send(std::string_view bytes) {
        model().send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
    wren::sim::soc::UartModel& model() const {
        return wren::sim::soc::uart_model(id_);
    }

    const std::string& received() const {
        return bytes_;
    }
    const std::vector<uint64_t>& times() const {
        return times_;
    }
    const std::vector<bool>& rts_changes() const {
        return rts_;
    }
    const std::vector<uint32_t>& rates() const {
        return bauds_;
    }

private:
    SocUartId id_;
    std::string bytes_;
    std::vector<uint64_t> times_;
    std::vector<bool> rts_;
    std::vector<uint32_t> bauds_;
};

// A byte pattern that shows a lost, repeated or reordered byte.
inline std::string pattern(size_t size, uint8_t seed = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + seed + (i >> 8)) & 0xFF);
    }
    return bytes;
}

}  // namespace wren::test::hal
