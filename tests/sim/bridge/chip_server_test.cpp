// A chip process's outside, with the host's connection and the supervisor's
// control socket as socket pairs and USART0 as a fake model: the line's
// levels, flow control end to end, the reset handover and board commands.
//
// The body of each test runs on the simulated chip (virtual time): it lets
// time pass in small steps, which is when the server's work on the models
// runs, until what it waits for happens or a wall-clock bound passes.
#include "sim/bridge/chip_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.h"
#include "sim/engine/engine.h"
#include "tests/common/telnet/telnet_bytes.h"

namespace wren::sim::bridge {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace rfc2217;

using telnet_bytes::COM;
using telnet_bytes::IAC;
using telnet_bytes::SB;
using telnet_bytes::SE;
using telnet_bytes::WILL;

Bytes com(std::initializer_list<uint8_t> payload) {
    Bytes bytes{IAC, SB, COM};
    bytes.insert(bytes.end(), payload);
    bytes.insert(bytes.end(), {IAC, SE});
    return bytes;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// USART0 as the server sees it. Simulation thread only, like the model.
class FakeUart : public soc::UartModel {
public:
    soc::UartEndpoint* endpoint = nullptr;
    Bytes received;
    bool drains = true;  // false: sent bytes stay in the wire queue
    size_t pending = 0;
    bool cts = true;
    bool rts = true;
    std::vector<soc::UartLineError> errors;

    void attach(soc::UartEndpoint* e) override {
        endpoint = e;
    }
    void send(std::span<const uint8_t> bytes) override {
        received.insert(received.end(), bytes.begin(), bytes.end());
        if (!drains) {
            pending += bytes.size();
        }
    }
    size_t send_pending() const override {
        return pending;
    }
    void discard_pending() override {
        pending = 0;
    }
    void set_cts_input(bool high) override {
        cts = high;
    }
    bool cts_input() const override {
        return cts;
    }
    bool rts_output() const override {
        return rts;
    }
    void force_line_error(soc::UartLineError error) override {
        errors.push_back(error);
    }
    uint32_t baud_rate() const override {
        return 11'250'000;
    }
    size_t rx_fifo_level() const override {
        return 0;
    }
    size_t tx_fifo_level() const override {
        return 0;
    }
    uint64_t bytes_transmitted() const override {
        return 0;
    }
    uint64_t byte_time_ns() const override {
        return 889;
    }
    void reset() override {}
};

class ChipServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, host_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, control_), 0);
        // Small socket buffers, so that a side that stops reading is felt
        // after kilobytes, not megabytes.
        for (int fd : host_) {
            const int size = 4096;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        fcntl(host_[0], F_SETFL, O_NONBLOCK);
        fcntl(host_[1], F_SETFL, O_NONBLOCK);
        fcntl(control_[1], F_SETFL, O_NONBLOCK);
    }

    void TearDown() override {
        if (server_) {
            server_->shutdown();
        }
        close(host_[1]);
        close(control_[1]);
    }

    ChipRun run() {
        ChipRun r;
        r.host_fd = host_[0];
        r.control_fd = control_[0];
        r.shared = &shared_;
        return r;
    }

    // Runs `body` as the chip, with the server started as a chip process
    // starts it; returns what engine().run() returned.
    Outcome run_chip(const std::function<void()>& body) {
        EngineConfig config;
        config.mode = TimeMode::Virtual;
        engine_ = std::make_unique<Engine>(config);
        server_ = std::make_unique<ChipServer>(run(), uart_);
        server_->start();
        return engine_->run([&] {
            server_->power_on();
            body();
            engine().stop("done");
        });
    }

    // Waits until `condition` holds (false after a wall-clock bound). On
    // the chip (the body), simulated time passes meanwhile; elsewhere (once
    // the chip has stopped) only wall time does.
    static bool pump_until(const std::function<bool()>& condition, bool on_chip = true) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (on_chip) {
                engine().busy_wait_ns(100 * kNanosPerMicro);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }
    static bool wait_until(const std::function<bool()>& condition) {
        return pump_until(condition, /*on_chip=*/false);
    }

    // The client's side of the host connection.
    size_t client_send(const Bytes& bytes) {
        const ssize_t n = send(host_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    void client_send_all(const Bytes& bytes) {
        size_t sent = 0;
        ASSERT_TRUE(pump_until([&] {
            sent += client_send(Bytes(bytes.begin() + static_cast<long>(sent), bytes.end()));
            return sent == bytes.size();
        }));
    }
    Bytes client_read() {
        Bytes all;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = recv(host_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                return all;
            }
            all.insert(all.end(), buffer, buffer + n);
        }
    }

    // The supervisor's side of the control socket.
    void tell(const std::string& message) {
        ASSERT_EQ(send(control_[1], message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }
    std::string heard() {
        char buffer[512];
        const ssize_t n = recv(control_[1], buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    std::string wait_heard(bool on_chip = true) {
        std::string message;
        pump_until(
            [&] {
                message = heard();
                return !message.empty();
            },
            on_chip);
        return message;
    }

    int host_[2] = {-1, -1};
    int control_[2] = {-1, -1};
    SharedConnection shared_;
    FakeUart uart_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<ChipServer> server_;
};

TEST_F(ChipServerTest, HostRtsDrivesTheChipsCtsInputAndTheChipsRtsReachesTheHost) {
    const Outcome outcome = run_chip([&] {
        EXPECT_TRUE(uart_.cts) << "no RTS from the host yet: the line is high";
        client_send_all(Bytes{IAC, WILL, COM});
        client_send_all(com({kSetControl, kControlRtsOn}));
        EXPECT_TRUE(pump_until([&] { return !uart_.cts; })) << "RTS on drives the CTS input low";
        client_send_all(com({kSetControl, kControlRtsOff}));
        EXPECT_TRUE(pump_until([&] { return uart_.cts; }));
        client_send_all(com({kSetControl, kControlRtsOn}));
        EXPECT_TRUE(pump_until([&] { return !uart_.cts; }));

        client_read();
        uart_.rts = false;
        uart_.endpoint->on_rts(/*high=*/false);
        Bytes seen;
        EXPECT_TRUE(pump_until([&] {
            const Bytes more = client_read();
            seen.insert(seen.end(), more.begin(), more.end());
            return contains(seen, com({kServerOffset + kNotifyModemState, kModemCts | kModemDeltaCts}));
        })) << "the chip's RTS low is the host's CTS asserted";

        close(host_[1]);
        host_[1] = open("/dev/null", O_RDONLY);  // keeps TearDown's close harmless
        EXPECT_TRUE(pump_until([&] { return uart_.cts; })) << "a host that left drives nothing: the line floats high";
        EXPECT_EQ(wait_heard(), "host-gone");
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped);
}

TEST_F(ChipServerTest, HostSendingMoreThanTheChipTakesIsHeldBackAndLosesNothing) {
    Bytes data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>((i * 7) % 251);  // no 0xFF: no escaping to undo
    }
    run_chip([&] {
        uart_.drains = false;
        size_t sent = 0;
        // Offer everything until neither the socket nor the server takes
        // any more for a while.
        int idle = 0;
        while (idle < 200 && sent < data.size()) {
            const size_t n = client_send(Bytes(data.begin() + static_cast<long>(sent),
                                               data.begin() + static_cast<long>(std::min(sent + 65536, data.size()))));
            sent += n;
            idle = n == 0 ? idle + 1 : 0;
            engine().busy_wait_ns(100 * kNanosPerMicro);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_LT(sent, data.size()) << "the host was never held back";
        EXPECT_GE(uart_.received.size(), kToChipHighWater);
        EXPECT_LE(uart_.received.size(), kToChipHighWater + kHostReadChunk);

        // The firmware takes the bytes: the rest follows.
        uart_.pending = 0;
        uart_.drains = true;
        client_send_all(Bytes(data.begin() + static_cast<long>(sent), data.end()));
        EXPECT_TRUE(pump_until([&] { return uart_.received.size() == data.size(); }));
        EXPECT_TRUE(uart_.received == data);
    });
}

TEST_F(ChipServerTest, ChipDataForAHostThatDoesNotReadHoldsTheChipBackUntilTheHostCatchesUp) {
    run_chip([&] {
        client_send_all(com({kSetControl, kControlRtsOn}));
        ASSERT_TRUE(pump_until([&] { return !uart_.cts; }));
        client_read();

        Bytes sent;
        for (size_t i = 0; i < 4 * kFromChipHighWater && !uart_.cts; ++i) {
            const auto byte = static_cast<uint8_t>(i % 200);
            uart_.endpoint->on_byte(byte);
            sent.push_back(byte);
            if (i % 1024 == 0) {
                engine().busy_wait_ns(10 * kNanosPerMicro);
            }
        }
        EXPECT_TRUE(uart_.cts) << "the host's side of the line never deasserted RTS";
        EXPECT_GT(sent.size(), kFromChipHighWater);

        Bytes got;
        EXPECT_TRUE(pump_until([&] {
            const Bytes more = client_read();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= sent.size() && !uart_.cts;
        })) << "the line was not given back once the host had read";
        EXPECT_TRUE(got == sent);
    });
}

// DTR reaches the reset pin through a capacitor: asserting it is one reset
// pulse, and the chip boots again while DTR stays asserted.
TEST_F(ChipServerTest, DtrAssertedIsOneResetPulseThatHandsTheConnectionOver) {
    client_send(Bytes{IAC, WILL, COM});
    client_send(com({kSetControl, kControlRtsOn}));
    // Asserted, followed at once by data and half a command: the fresh chip
    // gets those.
    const Bytes after = {'x', 'y', IAC, SB, COM};
    const Outcome outcome = run_chip([&] {
        ASSERT_TRUE(pump_until([&] { return !uart_.cts; }));
        Bytes pulse = com({kSetControl, kControlDtrOn});
        pulse.insert(pulse.end(), after.begin(), after.end());
        client_send_all(pulse);
        pump_until([] { return false; });  // the chip stops before this ends
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped);
    EXPECT_EQ(outcome.message, "reset by the host (DTR)");
    EXPECT_EQ(server_->finish(outcome, /*stay_after_halt=*/true), kChipExitRestart);

    EXPECT_TRUE(shared_.has_session);
    EXPECT_TRUE(shared_.session.rts);
    EXPECT_TRUE(shared_.session.dtr) << "the next chip inherits DTR asserted, and runs";
    EXPECT_EQ(Bytes(shared_.leftover.begin(), shared_.leftover.begin() + shared_.leftover_length), after);
    EXPECT_TRUE(contains(client_read(), com({kServerOffset + kSetControl, kControlDtrOn})))
        << "the pulse was answered before the handover";
}

TEST_F(ChipServerTest, BoardHoldStopsTheChipUntilReleasedAndDtrDoesNotLetItGo) {
    client_send(Bytes{IAC, WILL, COM});
    client_send(com({kSetControl, kControlRtsOn}));
    const Outcome outcome = run_chip([&] {
        ASSERT_TRUE(pump_until([&] { return !uart_.cts; }));
        tell("hold 5");
        pump_until([] { return false; });  // the chip stops before this ends
    });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Stopped);
    EXPECT_EQ(outcome.message, "held in reset by board control");
    std::thread supervisor([&] {
        EXPECT_EQ(wait_heard(/*on_chip=*/false), "reply 5 ok");
        Bytes told;
        EXPECT_TRUE(wait_until([&] {
            const Bytes more = client_read();
            told.insert(told.end(), more.begin(), more.end());
            return contains(told, com({kServerOffset + kNotifyModemState, kModemDeltaCts}));
        })) << "the host never saw CTS drop while the chip was held in reset";
        client_send(com({kSetControl, kControlDtrOn}));
        tell("reset 6");
        EXPECT_EQ(wait_heard(false), "reply 6 error: the chip is held in reset (reset release lets it boot)");
        tell("release 7");
    });
    EXPECT_EQ(server_->finish(outcome, /*stay_after_halt=*/true), kChipExitRestart);
    supervisor.join();
    EXPECT_TRUE(shared_.has_session);
}

// A halted core no longer drains its UART: the receive FIFO (and a receive
// DMA it was given) take what they can, then RTS rises and stays high, and
// the host is held back instead of having its bytes swallowed.
TEST_F(ChipServerTest, AHaltedChipTakesWhatItsUartStillTakesThenHoldsTheHostBack) {
    client_send(Bytes{IAC, WILL, COM});
    client_send(com({kSetControl, kControlRtsOn}));
    const Outcome outcome = run_chip([&] {
        ASSERT_TRUE(pump_until([&] { return !uart_.cts; }));
        uart_.rts = false;
        uart_.endpoint->on_rts(/*high=*/false);
        pump_until([&] {
            return contains(client_read(), com({kServerOffset + kNotifyModemState, kModemCts | kModemDeltaCts}));
        });
        engine().halt("test halt");
    });
    ASSERT_EQ(outcome.kind, Outcome::Kind::Halted);
    size_t accepted = 0;
    bool cts_dropped = false;
    std::thread host([&] {
        const Bytes chunk(4096, 0x55);
        Bytes told;
        // Offer a megabyte until neither the socket nor the server takes
        // any more for a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int idle = 0;
        while (accepted < (1u << 20) && idle < 400 && std::chrono::steady_clock::now() < deadline) {
            const size_t n = client_send(chunk);
            accepted += n;
            idle = n == 0 ? idle + 1 : 0;
            const Bytes more = client_read();
            told.insert(told.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        cts_dropped = contains(told, com({kServerOffset + kNotifyModemState, kModemDeltaCts}));
        tell("reset 9");
    });
    EXPECT_EQ(server_->finish(outcome, /*stay_after_halt=*/true, /*receive_room=*/16), kChipExitRestart);
    host.join();
    EXPECT_TRUE(cts_dropped) << "the halted chip's RTS never rose";
    EXPECT_LT(accepted, 1u << 20) << "the halted chip swallowed everything";
    EXPECT_GE(accepted, kToChipHighWater);
}

TEST_F(ChipServerTest, BoardCommandsAreAnsweredOnceAndRefusedOnAStoppedChip) {
    tell("clients 1");
    const Outcome outcome = run_chip([&] {
        tell("cmd 7 press ok");
        EXPECT_EQ(wait_heard(), "reply 7 ok");
        tell("cmd 8 release ok");
        EXPECT_EQ(wait_heard(), "reply 8 ok");
        const Nanos before = engine().now();
        tell("cmd 9 click back");
        EXPECT_EQ(wait_heard(), "reply 9 ok");
        EXPECT_GE(engine().now() - before, 50 * kNanosPerMilli) << "answered before the release";
        tell("cmd 10 led");
        EXPECT_EQ(wait_heard().rfind("reply 10 ok ", 0), 0u);
        tell("cmd 11 click ok");
        EXPECT_TRUE(pump_until([] { return board::board().pressed(board::Button::Ok); }));
        engine().halt("test halt");
    });
    ASSERT_EQ(outcome.kind, Outcome::Kind::Halted);
    std::thread supervisor([&] {
        EXPECT_EQ(wait_heard(/*on_chip=*/false), "reply 11 error: the chip stopped before the click ended");
        tell("cmd 12 press ok");
        EXPECT_EQ(wait_heard(false), "reply 12 error: the chip is not running (reset it)");
        tell("cmd 13 led");
        EXPECT_EQ(wait_heard(false).rfind("reply 13 ok ", 0), 0u) << "the LED reads on a halted chip";
        tell("reset 14");
    });
    EXPECT_EQ(server_->finish(outcome, /*stay_after_halt=*/true), kChipExitRestart);
    supervisor.join();
}

}  // namespace
}  // namespace wren::sim::bridge
