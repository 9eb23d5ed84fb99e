// wren-sim --pcap-air FILE: every frame on the air between the station and
// its access point, in a pcap file (common/pcap/pcap.h) that tcpdump and
// tshark read.
//
// The file belongs to the program, not to a chip: wren-sim's first process
// opens it once (pcap_air_open: emptied, the file header written, opened
// for appending) and every chip process appends its frames through a
// PcapAir, one write() a record, so a capture runs on across chip resets.
// A frame's time is the wall-clock time of the chip run's start plus the
// simulated time it reached the air at: in real time (the default) that is
// when it passed; in virtual time the times still keep their order and
// spacing within one chip run.
//
// Simulation thread only. A record that cannot be written is counted and
// the chip runs on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/nwp/wifi_world.h"

namespace wren::sim::bridge {

// Creates or empties `path` and writes the capture's file header. Returns
// the descriptor (append mode), or -1 with `error` set.
int pcap_air_open(const std::string& path, std::string& error);

class PcapAir : public nwp::AirObserver {
public:
    // Attaches to the world's air for its lifetime; `fd` is not owned. The
    // engine must exist.
    explicit PcapAir(int fd);
    ~PcapAir() override;
    PcapAir(const PcapAir&) = delete;
    PcapAir& operator=(const PcapAir&) = delete;

    void frame_on_air(std::span<const uint8_t> frame, bool from_station) override;

    uint64_t frames() const {
        return frames_;
    }
    uint64_t write_errors() const {
        return write_errors_;
    }

private:
    const int fd_;
    const uint64_t origin_unix_ns_;
    uint64_t frames_ = 0;
    uint64_t write_errors_ = 0;
};

}  // namespace wren::sim::bridge
