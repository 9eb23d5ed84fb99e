// wren-sim's USART0 over RFC 2217: a TCP connection to the simulator's
// serial server, with the port's lines and settings carried as telnet
// com-port commands. Connecting resets the simulated chip (the simulator
// does that for every new host).
#pragma once

#include <cstdint>
#include <string>

#include "host/wrenctl/rfc2217.h"
#include "host/wrenctl/transport.h"
#include "host/wrenctl/tx_buffer.h"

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
    size_t write(std::span<const uint8_t> bytes, int timeout_ms) override;
    void set_rts(bool asserted) override;
    void set_dtr(bool asserted) override;
    std::optional<bool> cts_asserted() override;
    int poll_fd() const override {
        return fd_;
    }
    size_t tx_backlog() override {
        // What the socket has not taken yet; the server's queue towards the
        // chip is out of sight.
        return tx_.size();
    }

private:
    void connect_socket();
    // Hands the codec's output to the socket, as far as it takes it now.
    void flush();
    // The same, waiting until all is taken (Failure past `timeout_ms`).
    void flush_within(int timeout_ms);
    // Reads what the socket holds within `timeout_ms` into the codec.
    // False at the end of the stream.
    bool fill(int timeout_ms);

    std::string host_;
    uint16_t port_;
    uint32_t baud_;
    int fd_ = -1;
    rfc2217::ClientCodec codec_;
    TxBuffer tx_;
};

}  // namespace wren::host
