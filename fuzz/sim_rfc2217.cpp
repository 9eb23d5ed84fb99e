// wren-sim's serial server, fed what a telnet client can send: the telnet
// layer's commands and subnegotiations cut anywhere, RFC 2217's com-port
// commands with any value, data with doubled and lone 0xFF, interleaved
// with what the line does meanwhile. Each input is a stream of operations:
//
//   op & 3 == 0  1 + (a byte) bytes from the client
//   op & 3 == 1  1 + (a byte) % 64 bytes from the line
//   op & 3 == 2  the line's CTS: asserted (op & 4), changed (op & 8)
//   op & 3 == 3  the line's receive purge; op & 4: the session carried
//                over to a new one, as across a chip reset
//
// A pause asked for by a line call (every DTR change, as the chip server
// does for a reset pulse) stops the feed there; the rest is fed again.
// The client's data must reach the line unescaped and the session's
// output must stay in proportion to what it was fed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz/support/fuzz_input.h"
#include "sim/bridge/rfc2217.h"

namespace {

using wren::fuzz::broken;
using wren::fuzz::FuzzInput;
using namespace wren::sim::bridge;

class Line : public SerialLine {
public:
    Rfc2217Session* session = nullptr;
    size_t written = 0;
    void write(std::span<const uint8_t> bytes) override {
        written += bytes.size();
    }
    void set_rts(bool) override {}
    void set_dtr(bool) override {
        if (session != nullptr) {
            session->pause();
        }
    }
    void set_break(bool) override {}
    void set_baud(uint32_t baud) override {
        if (baud == 0) {
            broken("a baud rate of 0 reached the line");
        }
    }
    void purge_to_line() override {}
    void purge_from_line() override {}
    uint32_t line_baud() const override {
        return 115200;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(std::span(data, size));
    Line line;
    auto session = std::make_unique<Rfc2217Session>(line);
    line.session = session.get();
    session->greet();
    size_t fed = 0;
    size_t from_line = 0;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op & 3) {
            case 0: {
                auto bytes = in.bytes(1u + in.u8());
                fed += bytes.size();
                while (!bytes.empty()) {
                    const size_t taken = session->feed(bytes);
                    if (taken == 0 || taken > bytes.size()) {
                        broken("feed() made no progress, or consumed more than it was given");
                    }
                    bytes = bytes.subspan(taken);
                }
                break;
            }
            case 1: {
                const auto bytes = in.bytes(1u + in.u8() % 64);
                from_line += bytes.size();
                session->line_data(bytes);
                break;
            }
            case 2:
                session->line_cts((op & 4) != 0, (op & 8) != 0);
                break;
            default:
                if ((op & 4) != 0) {
                    const Rfc2217Session::State state = session->state();
                    session = std::make_unique<Rfc2217Session>(line, state);
                    line.session = session.get();
                } else {
                    session->purge_from_line();
                }
                break;
        }
        if (line.written > fed) {
            broken("the line got more data than the client sent");
        }
        // Every byte in (from either side) yields a few out at most: an
        // escaped 0xFF, a reply to a command; a client cannot make the
        // server talk without end.
        if (session->output().size() > 256 + 8 * (fed + from_line)) {
            broken("the output grows out of proportion to the input");
        }
        session->output().clear();
    }
    return 0;
}
