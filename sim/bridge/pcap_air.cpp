/*
 * Opens the air capture file and appends one pcap record for each frame the Wi-Fi world reports.
 * pcap_air_open truncates the file and writes the header. PcapAir registers itself as the world's
 * air observer for its lifetime. Each record is stamped with wall-clock time derived from
 * simulated time.
 */
#include "sim/bridge/pcap_air.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/pcap/pcap.h"
#include "sim/engine/engine.h"

namespace wren::sim::bridge {

namespace {

// Loops over short writes and retries on EINTR, so the file header is written in full or the call
// reports failure.
bool write_whole(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

uint64_t unix_now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

int pcap_air_open(const std::string& path, std::string& error) {
    // O_TRUNC empties an old capture, and O_APPEND places every later write at the current end of
    // the file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the capture file " + path + ": " + std::strerror(errno);
        return -1;
    }
    const auto header = pcap::file_header();
    if (!write_whole(fd, header)) {
        error = "cannot write the capture file " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The origin is wall time minus simulated time: wall 1000 s at sim 2 s gives origin 998 s, so a
// frame at sim 5 s is stamped 1003 s.
PcapAir::PcapAir(int fd) : fd_(fd), origin_unix_ns_(unix_now_ns() - static_cast<uint64_t>(engine().now())) {
    nwp::wifi_world().set_air_observer(this);
}

PcapAir::~PcapAir() {
    nwp::wifi_world().set_air_observer(nullptr);
}

void PcapAir::frame_on_air(std::span<const uint8_t> frame, bool /*from_station*/) {
    // One write a record: with O_APPEND, records of successive chip
    // processes never interleave.
    const auto record = pcap::record(origin_unix_ns_ + static_cast<uint64_t>(engine().now()), frame);
    const ssize_t n = write(fd_, record.data(), record.size());
    // Short or failed writes are counted and not retried, since a second write could leave a
    // partial record in the middle of the file.
    if (n != static_cast<ssize_t>(record.size())) {
        ++write_errors_;
        return;
    }
    ++frames_;
}

}  // namespace wren::sim::bridge
