// A board's link UART through a Linux serial device: raw 8N1 at any rate
// the driver can make (termios2 with a custom rate), hardware RTS/CTS.
// Opening pulses DTR, which resets a board whose reset line follows it.
#pragma once

#include <cstdint>
#include <string>

#include "host/wrenctl/transport.h"
#include "host/wrenctl/tx_buffer.h"

namespace wren::host {

class SerialTransport : public Transport {
public:
    SerialTransport(std::string path, uint32_t baud);
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    std::string describe() const override {
        return path_;
    }
    void open() override;
    bool read(std::vector<uint8_t>& out, int timeout_ms) override;
    size_t write(std::span<const uint8_t> bytes, int timeout_ms) override;
    void set_rts(bool asserted) override;
    void set_dtr(bool asserted) override;
    std::optional<bool> cts_asserted() override;
    size_t tx_backlog() override;
    int poll_fd() const override {
        return fd_;
    }

private:
    void set_line(int line, bool asserted);

    std::string path_;
    uint32_t baud_;
    int fd_ = -1;
    TxBuffer tx_;
};

}  // namespace wren::host
