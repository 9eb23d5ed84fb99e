// The NWP's Wi-Fi station, host side: scanning, joining, the association
// and its loss, the NWP's own rejoin policy, and raw frames both ways,
// against the access points of the Wi-Fi world (wifi_world.h).
//
// Durations (simulated time; the NWP answers when the operation is done):
//
//   status query (MAC, info, signal, policy, credential)  40 us
//   scan                                    150 ms per channel scanned:
//                                           1.95 s for the 13 channels
//   join: looking for the network           40 ms per channel probed, in
//                                           channel order, up to the one
//                                           the network is on; all
//                                           channels (520 ms) when absent
//         authentication and association    30 ms
//         key exchange                      WPA/WPA2 40 ms, WPA3 150 ms,
//                                           open and WEP none; a wrong
//                                           passphrase fails after 1 s
//   leave                                   20 ms
//   frame on the air                        70 us + 148 ns a byte
//                                           (54 Mbit/s): 294 us for 1514
//                                           bytes; frames go one at a time
//   loss of the access point                missed beacons x 102.4 ms
//                                           (40 beacons: 4.096 s)
//
// What the world does and what the NWP reports (module state events;
// S = state_code, R = reason_code):
//
//   a join (or rejoin) succeeds                      S 0x80
//   a rejoin finds no access point                   S 0x90, R 3
//   ... is refused the security mode                 S 0x90, R 8
//   ... fails the key exchange (passphrase)          S 0x90, R 2
//   (a failed join of the firmware is reported so only when it replaced a
//   rejoin; otherwise its answer says it all)
//   the access point goes off, or its signal drops
//   below -90 dBm, for the missed-beacon count       S 0x90, R 1, then rejoin
//   the access point's passphrase changes: it sends
//   its stations away                                S 0x90, R 16, then rejoin
//   the firmware leaves (sl_wifi_disconnect)         S 0x90, R 6
//
// Rejoin: after a loss the NWP tries to join the same network again at
// once and then every scan interval, up to the policy's attempt count
// (0xFFFFFFFF: without end), reporting each failure; only a leave, a new
// join or a shutdown stops it.
//
// A scan while a join or rejoin attempt is running cannot start
// (SL_STATUS_WIFI_SCAN_NOT_POSSIBLE); a scan asked for while one runs joins
// it (one event ends both). A join asked for while a scan runs waits for the
// scan's end. Results: every access point that is on and heard (-90 dBm or
// stronger) on a scanned channel, in channel order and then in world order,
// at most kStoredResultsMax.
//
// Simulation thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/nwp_wifi_protocol.h"
#include "sim/nwp/wifi_world.h"

namespace wren::sim::nwp {

class WifiStation final : public Subsystem, public WorldListener {
public:
    static constexpr Nanos kQueryTime = 40 * kNanosPerMicro;
    static constexpr Nanos kScanDwell = 150 * kNanosPerMilli;
    static constexpr Nanos kProbeDwell = 40 * kNanosPerMilli;
    static constexpr Nanos kAssociationTime = 30 * kNanosPerMilli;
    static constexpr Nanos kKeyExchangeWpa = 40 * kNanosPerMilli;
    static constexpr Nanos kKeyExchangeSae = 150 * kNanosPerMilli;
    static constexpr Nanos kKeyExchangeTimeout = 1000 * kNanosPerMilli;
    static constexpr Nanos kLeaveTime = 20 * kNanosPerMilli;
    static constexpr Nanos kDeauthenticationDelay = 5 * kNanosPerMilli;
    static constexpr Nanos kBeaconInterval = 102'400 * kNanosPerMicro;
    static constexpr Nanos kFrameOverhead = 70 * kNanosPerMicro;
    static constexpr Nanos kFrameByteTime = 148;
    static constexpr size_t kStoredResultsMax = 64;
    static constexpr size_t kFrameMin = 14;
    static constexpr size_t kFrameMax = 1514;

    enum class State : uint8_t {
        Idle,        // not associated, nothing running
        Joining,     // a join asked for by the firmware runs
        Associated,  // associated with access_point()
        Rejoining,   // a rejoin attempt runs
        RejoinWait,  // between two rejoin attempts
    };

    explicit WifiStation(NwpModel& model);
    ~WifiStation() override;

    // --- Subsystem ----------------------------------------------------------------------
    std::string_view name() const override {
        return "wifi";
    }
    void boot(const BootRequest& configuration) override;
    void shutdown() override;

    // --- WorldListener ------------------------------------------------------------------
    void access_point_changed(size_t index) override;
    void frame_from_lan(size_t index, std::span<const uint8_t> frame) override;
    void air_changed() override;

    // --- Test side ------------------------------------------------------------------------
    State state() const {
        return state_;
    }
    std::optional<size_t> access_point() const {
        return state_ == State::Associated ? std::optional<size_t>(ap_) : std::nullopt;
    }
    bool scanning() const {
        return scanning_;
    }
    const RejoinPolicy& rejoin_policy() const {
        return policy_;
    }
    // The credential the firmware handed over under `id`, if any.
    std::optional<std::string> credential(uint32_t id) const;
    // Credentials handed over since boot.
    uint64_t credentials_set() const {
        return credentials_set_;
    }
    // Joins the firmware asked for (not the NWP's own rejoins), and the
    // last one's network.
    uint64_t joins_requested() const {
        return joins_requested_;
    }
    const std::string& last_join_ssid() const {
        return last_join_ssid_;
    }
    uint64_t frames_sent() const {
        return frames_sent_;
    }
    uint64_t frames_received() const {
        return frames_received_;
    }
    // Posts a module state report as the NWP would (for reports the world
    // has no event for).
    void report(uint8_t state_code, uint8_t reason_code);
    // The next scan ends with this failure status (its event carries the
    // failure bit).
    void fail_next_scan(uint32_t status) {
        scan_failure_ = status;
    }
    // Time a frame of `size` bytes takes on the air.
    static Nanos airtime(size_t size) {
        return kFrameOverhead + static_cast<Nanos>(size) * kFrameByteTime;
    }

private:
    struct Target {
        std::string ssid;
        uint8_t channel = 0;
        MacAddress bssid{};
        uint8_t security = 0;
        std::string key;
    };
    using AttemptDone = std::function<void(uint32_t status, uint8_t reason)>;

    // Commands.
    void set_policy(const Command& command);
    void scan(const Command& command);
    void stored_results(const Command& command);
    void set_credential(const Command& command);
    void join(const Command& command);
    void leave(const Command& command);
    void wireless_info(const Command& command);
    void signal_strength(const Command& command);
    void send_frame(const Command& command);

    // The radio.
    std::vector<uint8_t> channels(uint16_t bitmap) const;
    void finish_scan();
    void after_scan(std::function<void()> work);
    void attempt(const Target& target, AttemptDone done);
    void probe(uint64_t attempt, const Target& target, std::vector<uint8_t> sweep, size_t position, AttemptDone done);
    void authenticate(uint64_t attempt, const Target& target, size_t index, AttemptDone done);
    void associate(size_t index, const Target& target);
    void lose(uint8_t reason);
    void rejoin_next();
    void watch_beacons();
    void pump_tx();
    void flush_tx(uint32_t status);
    void post_report(uint8_t state_code, uint8_t reason_code, std::optional<size_t> index);
    // Runs `action` after `delay` unless the station's epoch moved on.
    void later(Nanos delay, std::function<void()> action);

    NwpModel& model_;
    uint64_t epoch_ = 0;  // moves on at shutdown: pending work is dropped
    uint8_t region_ = 0;
    RejoinPolicy policy_{10, 4, 40, 0};
    std::map<uint32_t, std::string> credentials_;
    uint64_t credentials_set_ = 0;

    State state_ = State::Idle;
    size_t ap_ = 0;
    std::string ap_passphrase_;  // what the access point had when we associated
    Target target_;              // the network joined (rejoins go back to it)
    uint64_t attempt_epoch_ = 0;
    std::optional<uint32_t> join_tag_;  // the firmware's join waiting for its answer
    uint32_t rejoin_attempts_ = 0;
    std::optional<Engine::EventId> loss_timer_;
    bool deauthenticating_ = false;
    uint64_t joins_requested_ = 0;
    std::string last_join_ssid_;

    bool scanning_ = false;
    std::optional<uint32_t> scan_failure_;
    std::vector<ScanResultRecord> stored_;
    std::vector<std::function<void()>> after_scan_;
    struct ScanParameters {
        std::vector<uint8_t> channels;
        std::optional<std::string> ssid;
    } scan_parameters_;

    std::deque<Command> tx_queue_;
    std::optional<Command> tx_current_;  // on the air now
    Nanos rx_free_at_ = 0;
    uint64_t frames_sent_ = 0;
    uint64_t frames_received_ = 0;
};

// The station of this process's NWP.
WifiStation& wifi_station();

}  // namespace wren::sim::nwp
