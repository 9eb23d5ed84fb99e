// wren-sim's USART0 over RFC 2217: a TCP connection to the simulator's
// serial server, with the port's lines and settings carried as telnet
// com-port commands. Connecting resets the simulated chip (the simulator
// does that for every new host).
#pragma once

#include <cstdint>
#include <string>

#include "host/wrenctl/rfc2217.h"
#include "host/wrenctl/transport.h"

namespace wren::host {

class Rfc2217Transport : public Transport {
public:
    Rfc2217Transport(std::string host, uint16_t port, uint32_t baud);
    ~Rfc2217Transport() override;
    Rfc2217Transport(const Rfc2217Transport&) = delete;
    Rfc2217Transport& operator=(const Rfc2217Transport&) = delete;

    std::string describe() const override;
    // Connects, negotiates the com-port option and sets the port: baud
    // rate, 8 data bits, no parity, one stop bit, hardware flow control.
    void open() override;
    bool read(std::vector<uint8_t>& out, int timeout_ms) override;
    void write(std::span<const uint8_t> bytes) override;
    void set_rts(bool asserted) override;
    void set_dtr(bool asserted) override;
    std::optional<bool> cts_asserted() override;
    int poll_fd() const override {
        return fd_;
    }
    size_t tx_backlog() override {
        // The server's queue towards the chip is out of sight.
        return 0;
    }

private:
    void connect_socket();
    void flush();
    // Reads what the socket holds within `timeout_ms` into the codec.
    // False at the end of the stream.
    bool fill(int timeout_ms);

    std::string host_;
    uint16_t port_;
    uint32_t baud_;
    int fd_ = -1;
    rfc2217::ClientCodec codec_;
};

}  // namespace wren::host
