/*
 * Models the NWP's Wi-Fi station by registering the wifi command kinds and running a state machine
 * (Idle, Joining, Associated, Rejoining, RejoinWait) against the shared wifi world in timed steps.
 * A join or rejoin runs attempt, then probe (one channel per kProbeDwell), then authenticate, then
 * associate. Each step compares its attempt number with attempt_epoch_, so a leave, a new join or
 * a newer attempt abandons it. Joins and rejoins wait for a running scan through after_scan. Sends
 * queue in tx_queue_ and go out one at a time while the air is free. The world calls back through
 * access_point_changed, frame_from_lan and air_changed, and a loss leads into the rejoin policy.
 */
#include "sim/nwp/nwp_wifi.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/nwp/sl_status.h"
#include "sim/nwp/sl_wifi_types.h"

namespace wren::sim::nwp {

namespace {

// Views a packed record as the bytes of an answer or event payload.
template <typename Record>
std::span<const uint8_t> bytes_of(const Record& record) {
    return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

// Accepts only an exact-size payload, so a short or long command is rejected before any field is
// read. memcpy is used so the payload need not be aligned.
template <typename Record>
bool read_record(const Command& command, Record& record) {
    if (command.payload.size() != sizeof record) {
        return false;
    }
    std::memcpy(&record, command.payload.data(), sizeof record);
    return true;
}

// admits uses this to refuse every enterprise network, whatever the request.
bool is_enterprise(uint8_t security) {
    return security == SL_WIFI_WPA_ENTERPRISE || security == SL_WIFI_WPA2_ENTERPRISE ||
           security == SL_WIFI_WPA3_ENTERPRISE || security == SL_WIFI_WPA3_TRANSITION_ENTERPRISE;
}

// Whether a network of security `ap` admits a station that asks for
// `request`.
bool admits(uint8_t ap, uint8_t request) {
    // Example: a WPA2 network admits a WPA3_TRANSITION request, but a WPA3 network refuses a WPA2
    // request. Any security value not listed is refused.
    if (is_enterprise(ap)) {
        return false;
    }
    switch (ap) {
        case SL_WIFI_OPEN:
            return request == SL_WIFI_OPEN;
        case SL_WIFI_WEP:
            return request == SL_WIFI_WEP;
        case SL_WIFI_WPA:
            return request == SL_WIFI_WPA || request == SL_WIFI_WPA_WPA2_MIXED;
        case SL_WIFI_WPA2:
            return request == SL_WIFI_WPA2 || request == SL_WIFI_WPA_WPA2_MIXED || request == SL_WIFI_WPA3_TRANSITION;
        case SL_WIFI_WPA_WPA2_MIXED:
            return request == SL_WIFI_WPA || request == SL_WIFI_WPA2 || request == SL_WIFI_WPA_WPA2_MIXED ||
                   request == SL_WIFI_WPA3_TRANSITION;
        case SL_WIFI_WPA3:
            return request == SL_WIFI_WPA3 || request == SL_WIFI_WPA3_TRANSITION;
        case SL_WIFI_WPA3_TRANSITION:
            return request == SL_WIFI_WPA2 || request == SL_WIFI_WPA_WPA2_MIXED || request == SL_WIFI_WPA3 ||
                   request == SL_WIFI_WPA3_TRANSITION;
        default:
            return false;
    }
}

// The key exchange the two sides settle on.
Nanos key_exchange_time(uint8_t ap, uint8_t request) {
    // Open and WEP networks add no key-exchange time. SAE time applies to a WPA3 network, or to a
    // transition network when the request is neither WPA2 nor mixed. Example: a transition network
    // gives kKeyExchangeSae for a WPA3 request and kKeyExchangeWpa for a WPA2 request.
    if (ap == SL_WIFI_OPEN || ap == SL_WIFI_WEP) {
        return 0;
    }
    const bool sae = ap == SL_WIFI_WPA3 ||
                     (ap == SL_WIFI_WPA3_TRANSITION && request != SL_WIFI_WPA2 && request != SL_WIFI_WPA_WPA2_MIXED);
    return sae ? WifiStation::kKeyExchangeSae : WifiStation::kKeyExchangeWpa;
}

// Scans, probes, handshakes and beacon watching all use this test against the world's current
// values.
bool audible(const AccessPoint& ap) {
    return ap.on && ap.rssi_dbm >= kSensitivityDbm;
}

// Records carry rssi as a positive magnitude. Example: -67 dBm becomes 67; anything above 0 dBm
// becomes 0, and anything below -255 dBm becomes 255.
uint8_t rssi_magnitude(int rssi_dbm) {
    return static_cast<uint8_t>(std::clamp(-rssi_dbm, 0, 255));
}

}  // namespace

std::unique_ptr<Subsystem> make_wifi_station(NwpModel& model) {
    return std::make_unique<WifiStation>(model);
}

// Finds the subsystem registered as "wifi" through the process-wide model and casts it to
// WifiStation.
WifiStation& wifi_station() {
    return static_cast<WifiStation&>(nwp_model().subsystem("wifi"));
}

// Registers with the wifi world as its listener, then adds every wifi command kind; a duplicate
// kind halts the simulation in add_command.
WifiStation::WifiStation(NwpModel& model) : model_(model) {
    wifi_world().set_listener(this);
    model_.add_command(kCommandWifiSetRejoinPolicy, [this](const Command& c) { set_policy(c); });
    // Answers with the model's current MAC, so set_station_mac takes effect on the next query.
    model_.add_command(kCommandWifiGetMac, [this](const Command& c) {
        const auto mac = model_.station_mac();
        model_.answer(c, SL_STATUS_OK, mac, kQueryTime);
    });
    model_.add_command(kCommandWifiScan, [this](const Command& c) { scan(c); });
    model_.add_command(kCommandWifiGetScanResults, [this](const Command& c) { stored_results(c); });
    // Clears stored results without stopping a running scan, which refills stored_ when it ends.
    model_.add_command(kCommandWifiFlushScanResults, [this](const Command& c) {
        stored_.clear();
        model_.answer(c, SL_STATUS_OK, {}, kQueryTime);
    });
    model_.add_command(kCommandWifiSetCredential, [this](const Command& c) { set_credential(c); });
    model_.add_command(kCommandWifiJoin, [this](const Command& c) { join(c); });
    model_.add_command(kCommandWifiLeave, [this](const Command& c) { leave(c); });
    model_.add_command(kCommandWifiGetWirelessInfo, [this](const Command& c) { wireless_info(c); });
    model_.add_command(kCommandWifiGetRssi, [this](const Command& c) { signal_strength(c); });
    model_.add_command(kCommandWifiSendFrame, [this](const Command& c) { send_frame(c); });
}

WifiStation::~WifiStation() {
    wifi_world().set_listener(nullptr);
}

// Timers go through the model's schedule, so a reset drops them. epoch_ also drops them after
// shutdown(), since the shutdown command leaves the model's generation unchanged.
void WifiStation::later(Nanos delay, std::function<void()> action) {
    model_.schedule(delay, [this, epoch = epoch_, action = std::move(action)] {
        if (epoch == epoch_) {
            action();
        }
    });
}

// --- Subsystem ---------------------------------------------------------------------------------

void WifiStation::boot(const BootRequest& configuration) {
    // The region decides the channel list: channels 1 to 11 for the US, 1 to 13 otherwise. The
    // world is given the station's MAC at each boot.
    region_ = configuration.region_code;
    wifi_world().set_station_mac(model_.station_mac());
}

void WifiStation::shutdown() {
    // Bumping both counters silences every pending timer and every join or rejoin step already
    // scheduled. A pending join and any sends are therefore answered FAIL here, since no timer
    // will answer them. The station then forgets its association, credentials and stored results
    // without reporting.
    ++epoch_;
    ++attempt_epoch_;
    if (join_tag_) {
        model_.answer(*join_tag_, kCommandWifiJoin, SL_STATUS_FAIL);
        join_tag_.reset();
    }
    flush_tx(SL_STATUS_FAIL);
    if (tx_current_) {
        model_.answer(*tx_current_, SL_STATUS_FAIL);
        tx_current_.reset();
    }
    if (loss_timer_) {
        model_.cancel(*loss_timer_);
        loss_timer_.reset();
    }
    wifi_world().set_station_access_point(std::nullopt);
    state_ = State::Idle;
    credentials_.clear();
    stored_.clear();
    after_scan_.clear();
    scanning_ = false;
    deauthenticating_ = false;
    rejoin_attempts_ = 0;
}

// --- Commands ------------------------------------------------------------------------------------

void WifiStation::set_policy(const Command& command) {
    // The new policy is used at the next loss or rejoin step. A rejoin wait or loss timer already
    // scheduled keeps its old timing.
    RejoinPolicy policy{};
    if (!read_record(command, policy)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    policy_ = policy;
    model_.answer(command, SL_STATUS_OK, {}, kQueryTime);
}

// An empty bitmap means every channel of the region, and bit n-1 selects channel n. Example: in
// the US, 0x0005 gives channels 1 and 3, while 0x1000 (channel 13) gives an empty list.
std::vector<uint8_t> WifiStation::channels(uint16_t bitmap) const {
    const uint8_t last = region_ == SL_WIFI_REGION_US ? 11 : 13;
    std::vector<uint8_t> list;
    for (uint8_t channel = 1; channel <= last; ++channel) {
        if (bitmap == 0 || (bitmap & (1u << (channel - 1))) != 0) {
            list.push_back(channel);
        }
    }
    return list;
}

void WifiStation::scan(const Command& command) {
    ScanRequest request{};
    // Checks run in order: the payload and an ssid of at most 32 bytes first, then whether a join
    // or rejoin is running.
    if (!read_record(command, request) || request.ssid_length > 32) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    if (state_ == State::Joining || state_ == State::Rejoining) {
        model_.answer(command, SL_STATUS_WIFI_SCAN_NOT_POSSIBLE, {}, kQueryTime);
        return;
    }
    // Only one scan runs at a time, so the second caller gets no done event of its own.
    if (scanning_) {
        // The scan that runs serves this request too: one end for both.
        model_.answer(command, SL_STATUS_IN_PROGRESS, {}, kQueryTime);
        return;
    }
    ScanParameters parameters;
    parameters.channels = channels(request.channel_bitmap_2g4);
    // A bitmap naming only channels outside the region ends here.
    if (parameters.channels.empty()) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    if (request.has_ssid != 0) {
        parameters.ssid = std::string(reinterpret_cast<const char*>(request.ssid), request.ssid_length);
    }
    // The scan lasts kScanDwell per channel; for example, a full US scan takes 11 dwells. The
    // command itself is answered only IN_PROGRESS, and the results arrive with kEventWifiScanDone.
    const Nanos duration = kScanDwell * parameters.channels.size();
    scan_parameters_ = std::move(parameters);
    scanning_ = true;
    model_.answer(command, SL_STATUS_IN_PROGRESS, {}, kQueryTime);
    later(duration, [this] { finish_scan(); });
}

void WifiStation::finish_scan() {
    // Results are gathered in channel order, then in the world's order within a channel, up to
    // kStoredResultsMax. Audibility is judged against the world at the scan's end, not during its
    // dwells.
    stored_.clear();
    const auto& aps = wifi_world().access_points();
    for (uint8_t channel : scan_parameters_.channels) {
        for (const AccessPoint& ap : aps) {
            if (ap.channel != channel || !audible(ap) || stored_.size() >= kStoredResultsMax) {
                continue;
            }
            if (scan_parameters_.ssid && *scan_parameters_.ssid != ap.ssid) {
                continue;
            }
            ScanResultRecord result{};
            result.rf_channel = ap.channel;
            result.security_mode = ap.security;
            result.rssi = rssi_magnitude(ap.rssi_dbm);
            result.network_type = 1;
            std::memcpy(result.ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
            std::memcpy(result.bssid, ap.bssid.data(), 6);
            stored_.push_back(result);
        }
    }
    scanning_ = false;
    uint32_t status = 0;
    // An injected failure is reported once as the done event's status and leaves no stored
    // results.
    if (scan_failure_) {
        status = *scan_failure_;
        scan_failure_.reset();
        stored_.clear();
    }
    model_.post_event(kEventWifiScanDone, bytes_of(status));
    // The list is moved out before its work runs, so work that calls after_scan or starts a scan
    // does not change the list being walked. Joins and rejoins queued during the scan start here.
    auto waiting = std::move(after_scan_);
    after_scan_.clear();
    for (auto& work : waiting) {
        work();
    }
}

// Runs the work at once unless a scan is running. Otherwise the work runs when finish_scan
// completes.
void WifiStation::after_scan(std::function<void()> work) {
    if (!scanning_) {
        work();
        return;
    }
    after_scan_.push_back(std::move(work));
}

void WifiStation::stored_results(const Command& command) {
    uint16_t capacity = 0;
    // The payload is a uint16_t capacity, and at most that many records are copied. Example: a
    // capacity of 5 with 12 results stored returns 5 records. Results stay stored until a flush,
    // the next scan or a shutdown.
    if (!read_record(command, capacity)) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    const size_t count = std::min<size_t>(capacity, stored_.size());
    std::vector<uint8_t> payload(count * sizeof(ScanResultRecord));
    std::memcpy(payload.data(), stored_.data(), payload.size());
    model_.answer(command, SL_STATUS_OK, payload, kQueryTime);
}

void WifiStation::set_credential(const Command& command) {
    CredentialRequest request{};
    // Only type 1 is accepted. Setting an id again replaces its earlier value.
    if (!read_record(command, request) || request.length > kCredentialMax || request.type != 1) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    credentials_[request.id] = std::string(reinterpret_cast<const char*>(request.data), request.length);
    ++credentials_set_;
    model_.answer(command, SL_STATUS_OK, {}, kQueryTime);
}

std::optional<std::string> WifiStation::credential(uint32_t id) const {
    const auto it = credentials_.find(id);
    return it == credentials_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void WifiStation::join(const Command& command) {
    JoinRequest request{};
    // The ssid must be 1 to 32 bytes long, and security must be a known value. For secured
    // networks the credential must exist and fit that security.
    if (!read_record(command, request) || request.ssid_length == 0 || request.ssid_length > 32 ||
        request.security > SL_WIFI_WPA3_TRANSITION_ENTERPRISE) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    // A join is refused while associated, while joining, or while a join's tag is held. From Idle,
    // Rejoining or RejoinWait it goes ahead.
    if (state_ == State::Associated || state_ == State::Joining || join_tag_) {
        model_.answer(command, SL_STATUS_INVALID_STATE, {}, kQueryTime);
        return;
    }
    Target target;
    target.ssid.assign(reinterpret_cast<const char*>(request.ssid), request.ssid_length);
    target.channel = request.channel;
    std::memcpy(target.bssid.data(), request.bssid, 6);
    target.security = request.security;
    if (target.security != SL_WIFI_OPEN) {
        const auto key = credential(request.credential_id);
        if (!key) {
            model_.answer(command, SL_STATUS_NOT_FOUND, {}, kQueryTime);
            return;
        }
        if (!passphrase_fits(target.security, *key, nullptr)) {
            model_.answer(command, SL_STATUS_WIFI_INVALID_KEY, {}, kQueryTime);
            return;
        }
        target.key = *key;
    }
    ++joins_requested_;
    last_join_ssid_ = target.ssid;
    // A join replaces whatever rejoin the NWP was running. The firmware
    // learns of that rejoin's end only if this join fails: then the NWP
    // reports itself unassociated, as it would have for the rejoin.
    const bool ends_rejoin = state_ == State::Rejoining || state_ == State::RejoinWait;
    // Bumping attempt_epoch_ abandons any rejoin step or rejoin wait still in flight.
    ++attempt_epoch_;
    rejoin_attempts_ = 0;
    state_ = State::Joining;
    join_tag_ = command.tag;
    // The join waits for any running scan to end. By then a leave or shutdown may have moved the
    // state off Joining, in which case the step is dropped. The tag answered is read from
    // join_tag_ when the attempt ends.
    after_scan([this, target, ends_rejoin] {
        if (state_ != State::Joining) {
            return;
        }
        attempt(target, [this, ends_rejoin](uint32_t status, uint8_t reason) {
            const uint32_t tag = *join_tag_;
            join_tag_.reset();
            if (status == SL_STATUS_OK) {
                model_.answer(tag, kCommandWifiJoin, SL_STATUS_OK);
                post_report(SL_WIFI_MODULE_STATE_ASSOCIATED, SL_WIFI_REASON_NONE, ap_);
                return;
            }
            state_ = State::Idle;
            model_.answer(tag, kCommandWifiJoin, status);
            if (ends_rejoin) {
                post_report(SL_WIFI_MODULE_STATE_UNASSOCIATED, reason, std::nullopt);
            }
        });
    });
}

void WifiStation::leave(const Command& command) {
    // Leave always succeeds. A join in progress is answered FAIL. From any state other than
    // Associated the station goes Idle at once, which also ends a rejoin without a report.
    ++attempt_epoch_;
    rejoin_attempts_ = 0;
    if (join_tag_) {
        model_.answer(*join_tag_, kCommandWifiJoin, SL_STATUS_FAIL);
        join_tag_.reset();
    }
    if (state_ != State::Associated) {
        state_ = State::Idle;
        model_.answer(command, SL_STATUS_OK, {}, kQueryTime);
        return;
    }
    // From Associated, queued sends fail with NOT_ASSOCIATED, and a frame already on the air is
    // answered when its airtime ends. Both the answer and the unassociated report reach the kit
    // kLeaveTime later.
    const size_t index = ap_;
    state_ = State::Idle;
    wifi_world().set_station_access_point(std::nullopt);
    if (loss_timer_) {
        model_.cancel(*loss_timer_);
        loss_timer_.reset();
    }
    flush_tx(SL_STATUS_WIFI_NOT_ASSOCIATED);
    model_.answer(command, SL_STATUS_OK, {}, kLeaveTime);
    later(kLeaveTime,
          [this, index] { post_report(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_REASON_USER_DEASSOCIATION, index); });
}

void WifiStation::wireless_info(const Command& command) {
    // Every field except the MAC stays zero when not associated. sec_type is the security the
    // station asked for, which may differ from the network's own.
    WirelessInfoRecord info{};
    const auto mac = model_.station_mac();
    std::memcpy(info.mac_address, mac.data(), 6);
    if (state_ == State::Associated) {
        const AccessPoint& ap = wifi_world().access_points().at(ap_);
        info.wlan_state = 1;
        info.channel_number = ap.channel;
        std::memcpy(info.ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
        std::memcpy(info.bssid, ap.bssid.data(), 6);
        info.sec_type = target_.security;
    }
    model_.answer(command, SL_STATUS_OK, bytes_of(info), kQueryTime);
}

void WifiStation::signal_strength(const Command& command) {
    if (state_ != State::Associated) {
        model_.answer(command, SL_STATUS_INVALID_STATE, {}, kQueryTime);
        return;
    }
    // Read live from the world as signed dBm, unlike the magnitude used in reports.
    const int32_t rssi = wifi_world().access_points().at(ap_).rssi_dbm;
    model_.answer(command, SL_STATUS_OK, bytes_of(rssi), kQueryTime);
}

void WifiStation::send_frame(const Command& command) {
    // Size is checked before association. The whole command is kept so that its tag can be
    // answered later, when its airtime ends or when the queue is flushed.
    if (command.payload.size() < kFrameMin || command.payload.size() > kFrameMax) {
        model_.answer(command, SL_STATUS_INVALID_PARAMETER, {}, kQueryTime);
        return;
    }
    if (state_ != State::Associated) {
        model_.answer(command, SL_STATUS_WIFI_NOT_ASSOCIATED, {}, kQueryTime);
        return;
    }
    tx_queue_.push_back(command);
    pump_tx();
}

// --- The radio -------------------------------------------------------------------------------------

void WifiStation::attempt(const Target& target, AttemptDone done) {
    // Each attempt takes a fresh number, so only the latest attempt's steps act. A known channel
    // limits the sweep to that channel, and channel 0 sweeps the region. Example: channel 13 in
    // the US gives an empty sweep, so the attempt ends at once with AP_NOT_FOUND.
    const uint64_t attempt = ++attempt_epoch_;
    const uint16_t bitmap = target.channel == 0 ? 0 : static_cast<uint16_t>(1u << (target.channel - 1));
    probe(attempt, target, channels(bitmap), 0, std::move(done));
}

void WifiStation::probe(uint64_t attempt, const Target& target, std::vector<uint8_t> sweep, size_t position,
                        AttemptDone done) {
    // The sweep fails only after every channel's dwell; for example, 13 channels mean up to 13
    // dwells before AP_NOT_FOUND.
    if (position >= sweep.size()) {
        done(SL_STATUS_WIFI_AP_NOT_FOUND, SL_WIFI_REASON_AP_NOT_FOUND);
        return;
    }
    // A probe on the next channel; what answers it is known at the end of
    // the channel's dwell.
    later(kProbeDwell, [this, attempt, target, sweep = std::move(sweep), position, done = std::move(done)]() mutable {
        if (attempt != attempt_epoch_) {
            return;
        }
        const auto& aps = wifi_world().access_points();
        // An all-zero bssid in the request matches any BSSID.
        const bool any_bssid = std::all_of(target.bssid.begin(), target.bssid.end(), [](uint8_t b) { return b == 0; });
        std::optional<size_t> best;
        // The strongest matching audible AP on the channel wins. On a tie, the lower index is
        // kept.
        for (size_t i = 0; i < aps.size(); ++i) {
            const AccessPoint& ap = aps[i];
            if (ap.channel == sweep[position] && ap.ssid == target.ssid && (any_bssid || ap.bssid == target.bssid) &&
                audible(ap) && (!best || ap.rssi_dbm > aps[*best].rssi_dbm)) {
                best = i;
            }
        }
        if (!best) {
            probe(attempt, target, std::move(sweep), position + 1, std::move(done));
            return;
        }
        authenticate(attempt, target, *best, std::move(done));
    });
}

void WifiStation::authenticate(uint64_t attempt, const Target& target, size_t index, AttemptDone done) {
    const AccessPoint& ap = wifi_world().access_points().at(index);
    uint32_t status = SL_STATUS_OK;
    uint8_t reason = SL_WIFI_REASON_NONE;
    // The outcome is decided now, but reported only after the time it would take. A security
    // mismatch takes association time only. A wrong key takes association time plus
    // kKeyExchangeTimeout. Success takes association time plus the key exchange; for example, a
    // WPA3 network with a WPA3 request takes kAssociationTime plus kKeyExchangeSae.
    Nanos duration = kAssociationTime + key_exchange_time(ap.security, target.security);
    if (!admits(ap.security, target.security)) {
        status = SL_STATUS_WIFI_SECURITY_MISMATCH;
        reason = SL_WIFI_REASON_SECURITY_MISMATCH;
        duration = kAssociationTime;
    } else if (ap.security != SL_WIFI_OPEN && ap.passphrase != target.key) {
        status = SL_STATUS_WIFI_AUTHENTICATION_FAILED;
        reason = SL_WIFI_REASON_AUTHENTICATION;
        duration = kAssociationTime + kKeyExchangeTimeout;
    }
    later(duration, [this, attempt, target, index, status, reason, done = std::move(done)] {
        if (attempt != attempt_epoch_) {
            return;
        }
        if (status != SL_STATUS_OK) {
            done(status, reason);
            return;
        }
        if (!audible(wifi_world().access_points().at(index))) {
            // Gone silent during the handshake.
            done(SL_STATUS_WIFI_AP_NOT_FOUND, SL_WIFI_REASON_AP_NOT_FOUND);
            return;
        }
        associate(index, target);
        done(SL_STATUS_OK, SL_WIFI_REASON_NONE);
    });
}

// The AP's current passphrase is kept so that access_point_changed can spot a reconfiguration.
// Beacon watching starts at once and arms the loss timer if the AP is already silent.
void WifiStation::associate(size_t index, const Target& target) {
    state_ = State::Associated;
    ap_ = index;
    target_ = target;
    ap_passphrase_ = wifi_world().access_points().at(index).passphrase;
    rejoin_attempts_ = 0;
    deauthenticating_ = false;
    wifi_world().set_station_access_point(index);
    watch_beacons();
}

// Holds at most one loss timer, armed when the AP falls silent and cancelled when it is heard
// again. Example: a beacon_missed_count of 10 allows 10 beacon intervals of silence, and 0 is
// treated as 1.
void WifiStation::watch_beacons() {
    if (state_ != State::Associated) {
        return;
    }
    const bool heard = audible(wifi_world().access_points().at(ap_));
    if (heard && loss_timer_) {
        model_.cancel(*loss_timer_);
        loss_timer_.reset();
    } else if (!heard && !loss_timer_) {
        const Nanos silence = kBeaconInterval * std::max<uint32_t>(policy_.beacon_missed_count, 1);
        loss_timer_ = model_.schedule(silence, [this, epoch = epoch_] {
            if (epoch != epoch_) {
                return;
            }
            loss_timer_.reset();
            lose(SL_WIFI_REASON_BEACON_LOSS);
        });
    }
}

// The world forgets the association first, then the loss timer and queued sends end. The
// unassociated report is posted before the rejoin policy starts with a fresh count.
void WifiStation::lose(uint8_t reason) {
    if (state_ != State::Associated) {
        return;
    }
    const size_t index = ap_;
    wifi_world().set_station_access_point(std::nullopt);
    if (loss_timer_) {
        model_.cancel(*loss_timer_);
        loss_timer_.reset();
    }
    flush_tx(SL_STATUS_WIFI_NOT_ASSOCIATED);
    state_ = State::Idle;
    post_report(SL_WIFI_MODULE_STATE_UNASSOCIATED, reason, index);
    rejoin_attempts_ = 0;
    rejoin_next();
}

void WifiStation::rejoin_next() {
    // The all-ones value means retry without limit, and 0 means never rejoin.
    const bool unlimited = policy_.max_retry_attempts == 0xFFFFFFFFu;
    if (!unlimited && rejoin_attempts_ >= policy_.max_retry_attempts) {
        state_ = State::Idle;
        return;
    }
    ++rejoin_attempts_;
    state_ = State::Rejoining;
    after_scan([this] {
        if (state_ != State::Rejoining) {
            return;
        }
        attempt(target_, [this](uint32_t status, uint8_t reason) {
            if (status == SL_STATUS_OK) {
                post_report(SL_WIFI_MODULE_STATE_ASSOCIATED, SL_WIFI_REASON_NONE, ap_);
                return;
            }
            // A failed attempt reports unassociated, then waits scan_interval_s seconds. The wait
            // is dropped if a join, leave or shutdown changes attempt_epoch_ or the state.
            post_report(SL_WIFI_MODULE_STATE_UNASSOCIATED, reason, std::nullopt);
            state_ = State::RejoinWait;
            const uint64_t wait = ++attempt_epoch_;
            later(static_cast<Nanos>(policy_.scan_interval_s) * kNanosPerSecond, [this, wait] {
                if (wait == attempt_epoch_ && state_ == State::RejoinWait) {
                    rejoin_next();
                }
            });
        });
    });
}

void WifiStation::access_point_changed(size_t index) {
    // Only the associated AP matters. A passphrase change while the AP is on leads to one
    // deauthentication after kDeauthenticationDelay, which lose ignores if the station has already
    // left. Beacon watching then reacts to the AP switching off or its signal changing.
    if (state_ != State::Associated || index != ap_) {
        return;
    }
    const AccessPoint& ap = wifi_world().access_points().at(index);
    if (ap.on && ap.passphrase != ap_passphrase_ && !deauthenticating_) {
        // A reconfigured access point sends its stations away at once.
        deauthenticating_ = true;
        later(kDeauthenticationDelay, [this] {
            deauthenticating_ = false;
            lose(SL_WIFI_REASON_AP_DEAUTHENTICATION);
        });
    }
    watch_beacons();
}

void WifiStation::frame_from_lan(size_t index, std::span<const uint8_t> frame) {
    if (state_ != State::Associated || index != ap_) {
        return;
    }
    // One frame at a time on the air: a frame arrives once the one before
    // it is through.
    const Nanos now = engine().now();
    // rx_free_at_ is when the receive air is free again. Example: at time 0 with the air free, a
    // frame of airtime A arrives at A, and a second frame posted at the same moment arrives at 2A.
    // A dropped frame still occupies the air.
    const Nanos arrival = std::max(now, rx_free_at_) + airtime(frame.size());
    rx_free_at_ = arrival;
    if (model_.post_frame(kEventWifiFrame, frame, arrival - now)) {
        ++frames_received_;
    }
}

void WifiStation::air_changed() {
    // A change in the world's air may let a waiting send start.
    pump_tx();
}

void WifiStation::pump_tx() {
    // A send starts only when none is on the air here and the world's air is not busy. Sends
    // dequeued after the station has left are answered NOT_ASSOCIATED without using airtime.
    while (!tx_current_ && !tx_queue_.empty() && !wifi_world().air_busy()) {
        Command command = std::move(tx_queue_.front());
        tx_queue_.pop_front();
        if (state_ != State::Associated) {
            model_.answer(command, SL_STATUS_WIFI_NOT_ASSOCIATED);
            continue;
        }
        const Nanos duration = airtime(command.payload.size());
        tx_current_ = std::move(command);
        // When the airtime ends, the frame reaches the world only if the station is still
        // associated. The next send is then tried.
        later(duration, [this] {
            const Command sent = std::move(*tx_current_);
            tx_current_.reset();
            if (state_ == State::Associated) {
                ++frames_sent_;
                wifi_world().frame_from_station(ap_, sent.payload);
                model_.answer(sent, SL_STATUS_OK);
            } else {
                model_.answer(sent, SL_STATUS_WIFI_NOT_ASSOCIATED);
            }
            pump_tx();
        });
    }
}

// Answers every queued send with status. The frame on the air is left for its own timer to answer.
void WifiStation::flush_tx(uint32_t status) {
    while (!tx_queue_.empty()) {
        model_.answer(tx_queue_.front(), status);
        tx_queue_.pop_front();
    }
}

void WifiStation::report(uint8_t state_code, uint8_t reason_code) {
    post_report(state_code, reason_code, access_point());
}

// A missing index, or one beyond the world's list, leaves channel, rssi and bssid zero. The
// timestamp is the NWP's clock in milliseconds.
void WifiStation::post_report(uint8_t state_code, uint8_t reason_code, std::optional<size_t> index) {
    ModuleStateRecord record{};
    record.timestamp_ms = model_.clock_ms();
    record.state_code = state_code;
    record.reason_code = reason_code;
    if (index && *index < wifi_world().access_points().size()) {
        const AccessPoint& ap = wifi_world().access_points()[*index];
        record.channel = ap.channel;
        record.rssi = rssi_magnitude(ap.rssi_dbm);
        std::memcpy(record.bssid, ap.bssid.data(), 6);
    }
    model_.post_event(kEventWifiModuleState, bytes_of(record));
}

}  // namespace wren::sim::nwp
