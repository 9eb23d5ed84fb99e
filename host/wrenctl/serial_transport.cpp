/*
 * Drives a Linux tty directly. open() sets raw 8N1 at an exact custom rate with RTS/CTS, checks
 * that the driver kept the rate, then resets the board and discards stale input and output. Writes
 * are queued in a TxBuffer and pushed to the non-blocking descriptor as it takes them. read and
 * write push first, so the queue drains whenever the session looks at the port. Control lines are
 * set through modem ioctls, and tx_backlog counts both the local queue and the driver's queue.
 */
#include "host/wrenctl/serial_transport.h"

// termios2 and BOTHER come from the kernel's own header, which cannot be
// combined with the C library's <termios.h>: nothing here includes that.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace wren::host {

namespace {

// Long enough for a board's reset circuit to see the pulse.
constexpr auto kResetPulse = std::chrono::milliseconds(50);

// The system's text for an error, as the messages quote it.
constexpr auto error_text = &TxBuffer::error_text;

}  // namespace

SerialTransport::SerialTransport(std::string path, uint32_t baud) : path_(std::move(path)), baud_(baud) {}

SerialTransport::~SerialTransport() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SerialTransport::open() {
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK makes read and
    // write return at once, so poll does all the waiting.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        throw Failure("cannot open " + path_ + " (" + error_text(errno) + ")");
    }
    termios2 tio{};
    if (::ioctl(fd_, TCGETS2, &tio) < 0) {
        throw Failure(path_ + " is not a serial port (" + error_text(errno) + ")");
    }
    // Zeroed flags give raw bytes: no input or output translation, no echo and no signal
    // characters.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // Without PARENB there is no parity, and without CSTOPB there is one stop bit. CLOCAL ignores
    // carrier, and BOTHER takes the rate as a plain number from c_ispeed and c_ospeed.
    tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS | BOTHER;
    tio.c_ispeed = baud_;
    tio.c_ospeed = baud_;
    // With VMIN and VTIME at 0, read returns whatever is there, even nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd_, TCSETS2, &tio) < 0) {
        throw Failure("cannot set " + path_ + " to " + std::to_string(baud_) + " baud with RTS/CTS (" +
                      error_text(errno) + ")");
    }
    termios2 check{};
    // A driver may accept a rate but round it, and reading the settings back catches that. If the
    // read-back itself fails, the check is skipped.
    if (::ioctl(fd_, TCGETS2, &check) == 0 && check.c_ospeed != baud_) {
        throw Failure(path_ + " cannot run at " + std::to_string(baud_) + " baud (the driver chose " +
                      std::to_string(check.c_ospeed) + ")");
    }
    // Reset the board, then drop whatever it sent before or during the
    // reset: the session starts from a chip that has just booted.
    set_dtr(true);
    // The pause lets the reset take hold before the flush. DTR is still asserted when open
    // returns; DeviceSession::connect releases it afterwards.
    std::this_thread::sleep_for(kResetPulse);
    ::ioctl(fd_, TCFLSH, TCIOFLUSH);
}

bool SerialTransport::read(std::vector<uint8_t>& out, int timeout_ms) {
    // Pending output is pushed before waiting, so a loop that only reads still drains tx_.
    tx_.push(fd_, /*socket=*/false, "writing " + path_);
    pollfd p{fd_, static_cast<short>(POLLIN | (tx_.size() > 0 ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            return true;
        }
        throw Failure("waiting for " + path_ + " failed (" + error_text(errno) + ")");
    }
    if (ready == 0) {
        return true;
    }
    if ((p.revents & POLLOUT) != 0) {
        tx_.push(fd_, /*socket=*/false, "writing " + path_);
    }
    // A hang-up or error with nothing left to read counts as the end of the stream. When POLLIN is
    // also set, the read below takes the remaining bytes first.
    if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) {
        return false;
    }
    if ((p.revents & POLLIN) == 0) {
        return true;
    }
    uint8_t buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        throw Failure("reading " + path_ + " failed (" + error_text(errno) + ")");
    }
    if (n == 0) {
        return false;
    }
    out.insert(out.end(), buffer, buffer + n);
    return true;
}

size_t SerialTransport::write(std::span<const uint8_t> bytes, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        tx_.push(fd_, /*socket=*/false, "writing " + path_);
        // No escaping happens on a tty, so all of room() is usable.
        const size_t n = std::min(bytes.size(), tx_.room());
        if (n > 0 || bytes.empty() || ms_until(deadline) == 0) {
            tx_.append(bytes.first(n));
            tx_.push(fd_, /*socket=*/false, "writing " + path_);
            return n;
        }
        TxBuffer::wait_writable(fd_, ms_until(deadline));
    }
}

void SerialTransport::set_line(int line, bool asserted) {
    // TIOCMBIS sets and TIOCMBIC clears the bits given in `line` and leaves the other lines as
    // they are.
    if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &line) < 0) {
        throw Failure("cannot set the control lines of " + path_ + " (" + error_text(errno) + ")");
    }
}

void SerialTransport::set_rts(bool asserted) {
    set_line(TIOCM_RTS, asserted);
}

void SerialTransport::set_dtr(bool asserted) {
    set_line(TIOCM_DTR, asserted);
}

std::optional<bool> SerialTransport::cts_asserted() {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) < 0) {
        return std::nullopt;
    }
    return (lines & TIOCM_CTS) != 0;
}

size_t SerialTransport::tx_backlog() {
    int queued = 0;
    // For example, 100 bytes in tx_ and 300 in the driver's output queue give 400. A failed or
    // negative query counts as 0.
    if (::ioctl(fd_, TIOCOUTQ, &queued) < 0 || queued < 0) {
        queued = 0;
    }
    return tx_.size() + static_cast<size_t>(queued);
}

}  // namespace wren::host
