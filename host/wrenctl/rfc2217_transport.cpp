/*
 * Carries a serial port over a TCP connection that speaks the telnet com-port option. open()
 * connects the socket, lets the codec start negotiation, waits until the server accepts or refuses
 * com-port control, and then sends the line settings. Outgoing bytes pass from the codec through
 * take_output into the TxBuffer, which writes as much as the non-blocking socket takes. Incoming
 * bytes go from fill into the codec, and read hands out the serial data the codec has split from
 * the telnet commands. fill flushes after every feed, so replies to negotiation leave at once.
 */
#include "host/wrenctl/rfc2217_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/wrenctl/tx_buffer.h"

namespace wren::host {

namespace {

// Applies to each resolved address in turn, so a host with several addresses can take a multiple
// of this.
constexpr int kConnectTimeoutMs = 5000;
// Each flush_within in open() and the wait for the com-port answer gets its own deadline of this
// length, so open() can take longer than this in total.
constexpr int kNegotiationTimeoutMs = 3000;

// The system's text for an error, as the messages quote it.
constexpr auto error_text = &TxBuffer::error_text;

// Uses the steady clock, so deadlines built from it do not jump when the wall clock is set.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Rfc2217Transport::Rfc2217Transport(std::string host, uint16_t port, uint32_t baud)
    : host_(std::move(host)), port_(port), baud_(baud) {}

Rfc2217Transport::~Rfc2217Transport() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string Rfc2217Transport::describe() const {
    return "wren-sim at " + host_ + ":" + std::to_string(port_);
}

void Rfc2217Transport::connect_socket() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port_);
    // AI_NUMERICSERV with a decimal port string skips the service-name lookup, so a failure here
    // is about the host name and is reported with getaddrinfo's own text.
    if (int error = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &addresses); error != 0) {
        throw Failure("cannot resolve " + host_ + ": " + ::gai_strerror(error));
    }
    int last_error = 0;
    // Tries each resolved address until one connects. fd_ stays -1 until then, which both ends the
    // loop and signals failure after it. last_error keeps the reason from the last address tried.
    for (addrinfo* a = addresses; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        // Non-blocking connect with a bound: a host that drops packets
        // must not hang the tool for the system's minutes-long default.
        int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // EINPROGRESS means the TCP handshake goes on in the background. Writability means it has
        // finished, whether it succeeded or not.
        if (result < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            result = ::poll(&p, 1, kConnectTimeoutMs);
            if (result == 0) {
                last_error = ETIMEDOUT;
                ::close(fd);
                continue;
            }
            // SO_ERROR holds the result of the connect. Copying it into errno lets the common
            // check below record it like an immediate failure.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            result = error == 0 ? 0 : -1;
            errno = error;
        }
        if (result < 0) {
            last_error = errno;
            ::close(fd);
            continue;
        }
        fd_ = fd;
    }
    ::freeaddrinfo(addresses);
    if (fd_ < 0) {
        throw Failure("cannot reach " + describe() + " (" + error_text(last_error) + ") - is it running?");
    }
    // The handshake moves one byte per round trip: no coalescing.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Order matters here. The socket must exist before the codec's opening negotiation is flushed. The
// settings are sent only after the server has accepted com-port control, and a Refused answer ends
// open() with a Failure.
void Rfc2217Transport::open() {
    connect_socket();
    codec_.begin();
    flush_within(kNegotiationTimeoutMs);
    const int64_t deadline = now_ms() + kNegotiationTimeoutMs;
    while (codec_.com_port() == rfc2217::ClientCodec::ComPort::Pending) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            throw Failure(describe() + " did not answer the serial port negotiation (RFC 2217) within " +
                          std::to_string(kNegotiationTimeoutMs / 1000) + " s");
        }
        // fill also returns true on a time-out or an interrupted wait, so the loop checks the
        // deadline again. Only the end of the stream gives false.
        if (!fill(static_cast<int>(left))) {
            throw Failure(describe() + " closed the connection during the serial port negotiation");
        }
    }
    if (codec_.com_port() == rfc2217::ClientCodec::ComPort::Refused) {
        throw Failure(describe() + " refused serial port control (RFC 2217)");
    }
    codec_.set_baud_rate(baud_);
    codec_.set_data_size(8);
    codec_.set_parity(rfc2217::kParityNone);
    codec_.set_stop_size(rfc2217::kStopSizeOne);
    codec_.set_control(rfc2217::kControlFlowOutHardware);
    // Waits only until the socket has taken every settings command, not for the server to apply
    // them.
    flush_within(kNegotiationTimeoutMs);
}

void Rfc2217Transport::flush() {
    // Moves everything the codec has produced into tx_. push then writes what the socket takes now
    // and keeps the rest.
    tx_.append(codec_.take_output());
    tx_.push(fd_, /*socket=*/true, "the connection to " + describe());
}

void Rfc2217Transport::flush_within(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    flush();
    while (tx_.size() > 0) {
        // A result of 0 means the deadline has passed with bytes still in tx_. For example, 3000
        // ms is reported as "3 s".
        if (ms_until(deadline) == 0) {
            throw Failure(describe() + " did not take the serial port settings within " +
                          std::to_string(timeout_ms / 1000) + " s");
        }
        TxBuffer::wait_writable(fd_, ms_until(deadline));
        flush();
    }
}

bool Rfc2217Transport::fill(int timeout_ms) {
    // POLLOUT is requested only while tx_ holds bytes, so an idle connection does not wake poll at
    // once.
    pollfd p{fd_, static_cast<short>(POLLIN | (tx_.size() > 0 ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            return true;
        }
        throw Failure("waiting for " + describe() + " failed (" + error_text(errno) + ")");
    }
    if (ready == 0) {
        return true;
    }
    if ((p.revents & POLLOUT) != 0) {
        flush();
    }
    // POLLHUP and POLLERR also lead to recv, which then reports the end of the stream as 0 or the
    // cause through errno.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return true;
    }
    // One recv takes at most 64 KiB; anything beyond that stays in the socket for the next call.
    uint8_t buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) {
        return false;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        throw Failure("the connection to " + describe() + " broke (" + error_text(errno) + ")");
    }
    codec_.feed({buffer, static_cast<size_t>(n)});
    // Negotiation answers go back at once.
    flush();
    return true;
}

bool Rfc2217Transport::read(std::vector<uint8_t>& out, int timeout_ms) {
    // Data the codec already holds is returned without waiting. Only when it holds none does read
    // wait up to timeout_ms in fill.
    std::vector<uint8_t> data = codec_.take_data();
    bool open = true;
    if (data.empty()) {
        open = fill(timeout_ms);
        data = codec_.take_data();
    }
    out.insert(out.end(), data.begin(), data.end());
    return open;
}

size_t Rfc2217Transport::write(std::span<const uint8_t> bytes, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        flush();
        // Escaping may double a byte: room counts the bytes before it.
        const size_t n = std::min(bytes.size(), tx_.room() / 2);
        // Returns 0 with nothing queued if no room opens before the deadline. An empty span
        // returns 0 after a single flush.
        if (n > 0 || bytes.empty() || ms_until(deadline) == 0) {
            codec_.send_data(bytes.first(n));
            flush();
            return n;
        }
        TxBuffer::wait_writable(fd_, ms_until(deadline));
    }
}

void Rfc2217Transport::set_rts(bool asserted) {
    // The command is flushed at once but not waited for.
    codec_.set_control(asserted ? rfc2217::kControlRtsOn : rfc2217::kControlRtsOff);
    flush();
}

void Rfc2217Transport::set_dtr(bool asserted) {
    codec_.set_control(asserted ? rfc2217::kControlDtrOn : rfc2217::kControlDtrOff);
    flush();
}

std::optional<bool> Rfc2217Transport::cts_asserted() {
    // Returns nullopt while the codec reports no modem state.
    const auto state = codec_.modem_state();
    if (!state) {
        return std::nullopt;
    }
    return (*state & rfc2217::kModemCts) != 0;
}

}  // namespace wren::host
