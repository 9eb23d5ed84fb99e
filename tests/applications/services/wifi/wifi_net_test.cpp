// The Wi-Fi data path and the local IPv6 node in the firmware image, in
// virtual time: the split of the frames from the air between the host and
// lwIP, the framing towards the host, the loop filter during Duplicate
// Address Detection, the IPv6 wait and its ends, the host's frames to the
// air, and the node answering Neighbour Discovery and echo requests.
#include "applications/services/network/wifi_net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/kesu/core/memmgr.h"
#include "lwip/memp.h"
#include "lwip/priv/memp_priv.h"
#include "lwip/stats.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/nwp_wifi.h"
#include "tests/applications/services/wifi/wifi_scenario.h"
#include "tests/support/sim_test.h"

namespace wifi_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::host::ChannelId;
using wren::sim::nwp::MacAddress;

using Bytes = std::vector<uint8_t>;
using Ip6 = std::array<uint8_t, 16>;

class WifiNetTest : public WifiScenarioTest {};

constexpr MacAddress kLanHostMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Ip6 kLanHostIp = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
constexpr MacAddress kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

MacAddress station_mac() {
    return nwp_model().station_mac();
}

// The station's link-local address: fe80:: and the modified EUI-64 of its MAC.
Ip6 station_ip() {
    const MacAddress m = station_mac();
    return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(m[0] ^ 0x02), m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]};
}

Bytes ethernet(const MacAddress& destination, const MacAddress& source, uint16_t ether_type, const Bytes& payload) {
    Bytes frame(destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    frame.push_back(static_cast<uint8_t>(ether_type >> 8));
    frame.push_back(static_cast<uint8_t>(ether_type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// An ICMPv6 message in an IPv6 packet in an Ethernet frame, with its checksum.
Bytes icmp6(const MacAddress& destination_mac, const MacAddress& source_mac, const Ip6& source, const Ip6& destination,
            Bytes message) {
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* bytes, size_t size) {
        for (size_t i = 0; i + 1 < size; i += 2) {
            sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
        }
        if (size % 2 != 0) {
            sum += static_cast<uint32_t>(bytes[size - 1] << 8);
        }
    };
    add(source.data(), 16);
    add(destination.data(), 16);
    const uint8_t length_and_next[8] = {
        0, 0, static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size()), 0, 0, 0, 58};
    add(length_and_next, sizeof length_and_next);
    message[2] = message[3] = 0;
    add(message.data(), message.size());
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    message[2] = static_cast<uint8_t>(checksum >> 8);
    message[3] = static_cast<uint8_t>(checksum);

    Bytes packet = {0x60, 0,  0, 0, static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size()),
                    58,   255};
    packet.insert(packet.end(), source.begin(), source.end());
    packet.insert(packet.end(), destination.begin(), destination.end());
    packet.insert(packet.end(), message.begin(), message.end());
    return ethernet(destination_mac, source_mac, 0x86DD, packet);
}

Ip6 solicited_node(const Ip6& address) {
    return {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, address[13], address[14], address[15]};
}

MacAddress multicast_mac(const Ip6& group) {
    return {0x33, 0x33, group[12], group[13], group[14], group[15]};
}

// A Neighbour Solicitation for `target` from `source` (with its link-layer
// address), to the target's solicited-node group.
Bytes neighbour_solicitation(const MacAddress& source_mac, const Ip6& source, const Ip6& target) {
    Bytes message = {135, 0, 0, 0, 0, 0, 0, 0};
    message.insert(message.end(), target.begin(), target.end());
    message.insert(message.end(), {1, 1});
    message.insert(message.end(), source_mac.begin(), source_mac.end());
    const Ip6 group = solicited_node(target);
    return icmp6(multicast_mac(group), source_mac, source, group, message);
}

const uint8_t* ip6_payload(const Bytes& frame) {
    return frame.data() + 14 + 40;
}

bool is_icmp6(const Bytes& frame, uint8_t type) {
    return frame.size() >= 14 + 40 + 4 && frame[12] == 0x86 && frame[13] == 0xDD && frame[14 + 6] == 58 &&
           ip6_payload(frame)[0] == type;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Sends a Connect of the lab network and waits until the NWP has associated
// (the interface comes up right after, its address tentative).
void start_lab_join(WifiHost& host) {
    host.send(*wren::host::wifi_encode_connect(kLab, kLabPassphrase, WifiSecurity::Wpa2));
    ASSERT_TRUE(wait_for([] { return wifi_station().state() == WifiStation::State::Associated; }, 1000));
    advance_ms(5);
}

TEST_F(WifiNetTest, ArpAndIpv4FromTheAirReachTheHostUnchangedAndIpv6NeverDoes) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        // An ARP request is 42 bytes: the host gets it as the shortest frame.
        Bytes arp_body(28, 0);
        arp_body[1] = 1;
        arp_body[7] = 1;
        const Bytes arp = ethernet(kBroadcast, kLanHostMac, 0x0806, arp_body);
        ASSERT_EQ(arp.size(), 42u);
        air->inject(arp);
        Bytes ipv4_body(86);
        for (size_t i = 0; i < ipv4_body.size(); ++i) {
            ipv4_body[i] = static_cast<uint8_t>(i);
        }
        const Bytes ipv4 = ethernet(station_mac(), kLanHostMac, 0x0800, ipv4_body);
        air->inject(ipv4);
        // IPv6, unicast and multicast, is the local stack's.
        air->inject(neighbour_solicitation(kLanHostMac, kLanHostIp, station_ip()));
        air->inject(ethernet(station_mac(), kLanHostMac, 0x86DD, Bytes(60, 0x60)));
        advance_ms(10);
        const auto& payloads = host->data_payloads();
        ASSERT_EQ(payloads.size(), 2u);
        ASSERT_EQ(payloads[0].size(), 60u);
        EXPECT_TRUE(std::equal(arp.begin(), arp.end(), payloads[0].begin()));
        EXPECT_EQ(payloads[1], ipv4);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiNetTest, FullSizeFrameReachesTheHostAsTwoLinkFramesOf1019And495) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        Bytes body(1500);
        for (size_t i = 0; i < body.size(); ++i) {
            body[i] = static_cast<uint8_t>(i * 7);
        }
        const Bytes frame = ethernet(station_mac(), kLanHostMac, 0x0800, body);
        ASSERT_EQ(frame.size(), 1514u);
        air->inject(frame);
        ASSERT_TRUE(wait_for([&] { return host->data_payloads().size() == 2; }, 100));
        EXPECT_EQ(host->data_payloads()[0].size(), 1019u);
        EXPECT_EQ(host->data_payloads()[1].size(), 495u);
        EXPECT_EQ(peer->received_bytes(ChannelId::WifiData), frame);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiNetTest, LoopFilterDropsOurOwnMulticastWhileTentativeAndPassesItOncePreferred) {
    auto outcome = run_kernel([&] {
        boot();
        start_lab_join(*host);
        // A frame from our own MAC to a group, as the access point repeats
        // ours: dropped before lwIP while the address is tentative.
        const Ip6 other = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
        const Bytes own = neighbour_solicitation(station_mac(), station_ip(), other);
        const size_t before = count_of(log_text(), "Dropping packet");
        const auto received = lwip_stats.ip6.recv;
        air->inject(own);
        advance_ms(2);
        EXPECT_EQ(count_of(log_text(), "Dropping packet"), before + 1);
        EXPECT_EQ(lwip_stats.ip6.recv, received);

        ASSERT_TRUE(host->wait_responses(1, 3000));
        ASSERT_EQ(host->responses()[0].message.status, WifiStatus::Ok);
        const size_t after = count_of(log_text(), "Dropping packet");
        const auto received_after = lwip_stats.ip6.recv;
        air->inject(own);
        advance_ms(2);
        EXPECT_EQ(count_of(log_text(), "Dropping packet"), after);
        EXPECT_EQ(lwip_stats.ip6.recv, received_after + 1);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiNetTest, DuplicateAddressEndsTheIpv6WaitAtOnceWithAWarning) {
    auto outcome = run_kernel([&] {
        boot();
        start_lab_join(*host);
        const uint64_t associated = now_ms();
        // Another node advertises our tentative address.
        Bytes advert = {136, 0, 0, 0, 0x20, 0, 0, 0};
        const Ip6 target = station_ip();
        advert.insert(advert.end(), target.begin(), target.end());
        advert.insert(advert.end(), {2, 1});
        advert.insert(advert.end(), kLanHostMac.begin(), kLanHostMac.end());
        const Ip6 all_nodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        air->inject(icmp6(multicast_mac(all_nodes), kLanHostMac, kLanHostIp, all_nodes, advert));
        ASSERT_TRUE(host->wait_responses(1, 6000));
        EXPECT_EQ(host->responses()[0].message.status, WifiStatus::Ok);
        EXPECT_LT(host->responses()[0].at_ms - associated, 100u);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[WifiNet] \x1b[0mDuplicate IPv6 address detected (possible false positive)"));
    EXPECT_THAT(log_text(), Not(HasSubstr("IPv6 configuration failed")));
}

TEST_F(WifiNetTest, Ipv6WaitEndsAfterFiveSecondsWithAWarningAndTheJoinSucceeds) {
    auto outcome = run_kernel([&] {
        boot();
        // A congested channel: every data frame waits, Duplicate Address
        // Detection cannot finish.
        wifi_world().set_air_busy(true);
        start_lab_join(*host);
        // The IP thread waits in its first frame with the core lock held, so
        // the service, whose wait has run out, waits for the lock to take
        // its status callback back; the congestion ends after 5.1 s.
        advance_ms(5100);
        EXPECT_TRUE(host->responses().empty());
        wifi_world().set_air_busy(false);
        ASSERT_TRUE(host->wait_responses(1, 100));
        EXPECT_EQ(host->responses()[0].message.status, WifiStatus::Ok);
        EXPECT_THAT(log_text(), Not(HasSubstr("IPv6 address is valid")));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[WifiNet] \x1b[0mIPv6 configuration failed in 5000 ms, continuing anyway"));
}

TEST_F(WifiNetTest, HostFrameWhileNotAssociatedIsCountedAndLogged) {
    auto outcome = run_kernel([&] {
        boot();
        const Bytes frame = ethernet(kLanHostMac, station_mac(), 0x0800, Bytes(46, 0));
        EXPECT_TRUE(peer->send(ChannelId::WifiData, frame));
        EXPECT_TRUE(peer->send(ChannelId::WifiData, frame));
        advance_ms(10);
        EXPECT_TRUE(air->captured().empty());
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), HasSubstr("[WifiNet] \x1b[0mDropped packet (1 total), reason: 0x10030"));
    EXPECT_THAT(log_text(), HasSubstr("[WifiNet] \x1b[0mDropped packet (2 total), reason: 0x10030"));
}

TEST_F(WifiNetTest, HostFramesReachTheAirInOrderWhileAssociated) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        air->clear();
        std::vector<Bytes> sent;
        for (uint8_t i = 0; i < 3; ++i) {
            sent.push_back(ethernet(kLanHostMac, station_mac(), 0x0800, Bytes(100 + i * 400, i)));
            EXPECT_TRUE(peer->send(ChannelId::WifiData, sent.back()));
        }
        ASSERT_TRUE(wait_for([&] { return air->captured().size() >= 3; }, 100));
        EXPECT_EQ(air->captured(), sent);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(WifiNetTest, LocalNodeAnswersNeighbourSolicitationAndEchoRequest) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        air->clear();
        air->inject(neighbour_solicitation(kLanHostMac, kLanHostIp, station_ip()));
        ASSERT_TRUE(wait_for(
            [&] {
                return std::any_of(air->captured().begin(), air->captured().end(),
                                   [](const Bytes& f) { return is_icmp6(f, 136); });
            },
            100));
        Bytes echo = {128, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'w', 'r', 'e', 'n'};
        air->inject(icmp6(station_mac(), kLanHostMac, kLanHostIp, station_ip(), echo));
        ASSERT_TRUE(wait_for(
            [&] {
                return std::any_of(air->captured().begin(), air->captured().end(),
                                   [](const Bytes& f) { return is_icmp6(f, 129); });
            },
            100));
        const Bytes reply = *std::find_if(air->captured().begin(), air->captured().end(),
                                          [](const Bytes& f) { return is_icmp6(f, 129); });
        EXPECT_TRUE(std::equal(kLanHostMac.begin(), kLanHostMac.end(), reply.begin()));
        EXPECT_EQ(Bytes(ip6_payload(reply) + 4, ip6_payload(reply) + 12), Bytes(echo.begin() + 4, echo.end()));
    });
    EXPECT_FINISHED(outcome);
}

// Waits up to `timeout_ms` for a frame on the LAN that is an ICMPv6
// message of `type`.
bool wait_icmp6_on_air(wren::sim::nwp::InProcessAir& air, uint8_t type, uint32_t timeout_ms) {
    return wait_for(
        [&] {
            return std::any_of(air.captured().begin(), air.captured().end(),
                               [type](const Bytes& f) { return is_icmp6(f, type); });
        },
        timeout_ms);
}

// A reading host loses nothing: a burst of full-size frames from the LAN
// reaches it whole and in order, with no drop on the way.
TEST_F(WifiNetTest, BurstOfFullSizeFramesReachesAReadingHostWhole) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        Bytes expected;
        for (uint8_t i = 0; i < 30; ++i) {
            const Bytes frame = ethernet(station_mac(), kLanHostMac, 0x0800, Bytes(1500, i));
            expected.insert(expected.end(), frame.begin(), frame.end());
            air->inject(frame);
        }
        ASSERT_TRUE(wait_for([&] { return host->data_payloads().size() == 60; }, 500));
        EXPECT_EQ(peer->received_bytes(ChannelId::WifiData), expected);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(log_text(), Not(HasSubstr("Host did not take a frame")));
}

// The host goes away (its RTS stays high, as with nobody on the line): the
// first frame for it holds the NWP's event thread until the link has failed
// and the wait has run out; later ones are dropped at once, and the node
// goes on answering the LAN.
TEST_F(WifiNetTest, FramesForAHostThatWentAwayAreDroppedAndTheNodeStillAnswers) {
    auto outcome = run_kernel([&] {
        boot_and_join_lab();
        peer->hold_rts(true);
        const Bytes ipv4 = ethernet(station_mac(), kLanHostMac, 0x0800, Bytes(1500, 4));
        air->inject(ipv4);
        advance_ms(WIFI_NET_HOST_TX_TIMEOUT_MS - 10);
        EXPECT_THAT(log_text(), HasSubstr("Other side is not responding"));
        EXPECT_THAT(log_text(), Not(HasSubstr("Host did not take a frame")));
        advance_ms(20);
        EXPECT_THAT(log_text(), HasSubstr("[WifiNet] \x1b[0mHost did not take a frame in 1100 ms, dropping frames "
                                          "for it (1 total)"));
        air->clear();
        const uint64_t start = now_ms();
        for (int i = 0; i < 20; ++i) {
            air->inject(ipv4);
        }
        air->inject(neighbour_solicitation(kLanHostMac, kLanHostIp, station_ip()));
        Bytes echo = {128, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'w', 'r', 'e', 'n'};
        air->inject(icmp6(station_mac(), kLanHostMac, kLanHostIp, station_ip(), echo));
        ASSERT_TRUE(wait_icmp6_on_air(*air, 129, 1000));
        // Twenty drops of at most the short retry wait each, then the answer.
        EXPECT_LE(now_ms() - start, 20u * WIFI_NET_HOST_RETRY_MS + 20u);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(count_of(log_text(), "Host did not take a frame"), 1u);
}

#define LWIP_MEMPOOL(name, num, size, desc) #name,
const char* const kPoolNames[] = {
#include "lwip/priv/memp_std.h"
};

// Not a check of behaviour: the figures of lwIP's pools and heap once a join
// has settled, for the record (printed, and kept as test properties).
TEST_F(WifiNetTest, PoolAndHeapFiguresAfterAJoin) {
    std::string figures;
    auto outcome = run_kernel([&] {
        const size_t heap_before = memmgr_get_free_heap();
        boot();
        advance_ms(500);
        const size_t heap_booted = memmgr_get_free_heap();
        const Seen joined = host->call(*wren::host::wifi_encode_connect(kLab, kLabPassphrase, WifiSecurity::Wpa2));
        ASSERT_EQ(joined.message.status, WifiStatus::Ok);
        advance_ms(5000);
        char line[200];
        std::snprintf(line, sizeof line,
                      "firmware heap: %zu of %zu bytes free after the join (minimum %zu); %zu after boot, %zu before\n",
                      memmgr_get_free_heap(), memmgr_get_total_heap(), memmgr_get_minimum_free_heap(), heap_booted,
                      heap_before);
        figures += line;
        std::snprintf(line, sizeof line, "lwIP heap (mem_malloc on the firmware heap): used %u, max %u, errors %u\n",
                      static_cast<unsigned>(lwip_stats.mem.used), static_cast<unsigned>(lwip_stats.mem.max),
                      static_cast<unsigned>(lwip_stats.mem.err));
        figures += line;
        for (int i = 0; i < MEMP_MAX; ++i) {
            const memp_desc* pool = memp_pools[i];
            std::snprintf(line, sizeof line, "pool %-18s %3u x %4u bytes: used %u, max %u, errors %u\n", kPoolNames[i],
                          unsigned{pool->num}, unsigned{pool->size}, static_cast<unsigned>(lwip_stats.memp[i]->used),
                          static_cast<unsigned>(lwip_stats.memp[i]->max),
                          static_cast<unsigned>(lwip_stats.memp[i]->err));
            figures += line;
        }
        EXPECT_EQ(lwip_stats.memp[MEMP_PBUF_POOL]->err, 0u);
    });
    EXPECT_FINISHED(outcome);
    std::printf("%s", figures.c_str());
    RecordProperty("figures", figures);
}

}  // namespace
}  // namespace wifi_test
