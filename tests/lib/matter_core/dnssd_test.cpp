// DNS-SD responder: what a query for the commissionable service gets, and
// hostile queries (compression loops, truncation) that get nothing.
#include "lib/matter_core/dnssd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/matter_core/fake_platform.h"

using namespace chip;

namespace {

// Builds a 12-byte DNS header in which only the question count is set, to 1. The name follows as
// length-prefixed labels ending in a zero byte, then the type big-endian and class 1. For example,
// "a.b" becomes 1 'a' 1 'b' 0.
std::vector<uint8_t> Query(const std::string& dotted, uint16_t type) {
    std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) {
            dot = dotted.size();
        }
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
        // Steps past the dot, so a trailing dot ends the loop without adding an empty label.
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back(uint8_t(type >> 8));
    q.push_back(uint8_t(type));
    q.push_back(0);
    q.push_back(1);
    return q;
}

class DnssdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mdns.Init(5540), CHIP_NO_ERROR);
        CommissionableAdvertisement c;
        c.enabled = true;
        c.discriminator = 3840;
        c.vendorId = 0xFFF1;
        c.productId = 0x8000;
        OperationalAdvertisement op{0x1122334455667788ull, 0x1ull};
        mdns.Advertise(c, &op, 1);
        // Drops whatever datagrams were recorded during Init and Advertise, so each test starts
        // with an empty record.
        fake::TakeSent();
    }
    void TearDown() override {
        mdns.Shutdown();
    }

    // Returns the response length, or 0 when BuildAnswer gives nothing. The answer and additional
    // counts are read big-endian from header bytes 6–7 and 10–11, and both are 0 for an empty
    // response.
    size_t Answer(const std::vector<uint8_t>& q, uint16_t& answers, uint16_t& additional) {
        bool unicast = false;
        const size_t n = mdns.BuildAnswer(q.data(), q.size(), 2, out, sizeof(out), unicast);
        answers = n ? uint16_t((out[6] << 8) | out[7]) : 0;
        additional = n ? uint16_t((out[10] << 8) | out[11]) : 0;
        return n;
    }
    bool Contains(size_t n, const std::string& text) const {
        // Treats the first n response bytes as one string, embedded zeros included, so the text is
        // found anywhere, such as inside a TXT entry.
        return std::string(reinterpret_cast<const char*>(out), n).find(text) != std::string::npos;
    }

    MdnsServer mdns;
    uint8_t out[1232];
};

TEST_F(DnssdTest, SubtypeQueryGetsThePointerWithServiceTextAndAddress) {
    uint16_t answers = 0;
    uint16_t additional = 0;
    // Type 12 is PTR. The _L label must match the 3840 advertised in SetUp; 3841, below, gets no
    // answer.
    const size_t n = Answer(Query("_L3840._sub._matterc._udp.local", 12), answers, additional);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(additional, 3);  // SRV, TXT, AAAA
    EXPECT_TRUE(Contains(n, "D=3840"));
    // 65521 and 32768 are the decimal forms of vendor 0xFFF1 and product 0x8000 from SetUp.
    EXPECT_TRUE(Contains(n, "VP=65521+32768"));
    EXPECT_TRUE(Contains(n, "CM=1"));
    EXPECT_EQ(Answer(Query("_L3841._sub._matterc._udp.local", 12), answers, additional), 0u);
}

TEST_F(DnssdTest, OperationalInstanceIsNamedByCompressedFabricAndNode) {
    uint16_t answers = 0;
    uint16_t additional = 0;
    // The _I label is the 16 hex digits of the fabric value given to OperationalAdvertisement, and
    // the domain is deliberately in upper case.
    const size_t n = Answer(Query("_I1122334455667788._sub._matter._tcp.LOCAL", 12), answers, additional);
    ASSERT_GT(n, 0u) << "names compare without regard to case";
    // Fabric and node each appear as 16 hex digits joined by a hyphen, so node 1 pads to fifteen
    // zeros and a 1.
    EXPECT_TRUE(Contains(n, "1122334455667788-0000000000000001"));
}

TEST_F(DnssdTest, HostileQueriesGetNoAnswer) {
    uint16_t answers = 0;
    uint16_t additional = 0;
    // A name that points at itself.
    std::vector<uint8_t> loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
    // The name starts at offset 12, right after the header, and the pointer 0xC0 12 targets offset
    // 12 again, so following it never reaches a terminating label.
    EXPECT_EQ(Answer(loop, answers, additional), 0u);
    // A pointer past the end, a label past the end, a truncated question.
    std::vector<uint8_t> past = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 200, 0, 12, 0, 1};
    // The pointer targets offset 200 of an 18-byte packet.
    EXPECT_EQ(Answer(past, answers, additional), 0u);
    std::vector<uint8_t> label = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a'};
    // The length byte 40 promises 40 label bytes, but only one follows.
    EXPECT_EQ(Answer(label, answers, additional), 0u);
    auto q = Query("_matterc._udp.local", 12);
    // Dropping 3 bytes leaves only the first byte of the 4-byte type-and-class field.
    q.resize(q.size() - 3);
    EXPECT_EQ(Answer(q, answers, additional), 0u);
    // A response is never answered.
    auto response = Query("_matterc._udp.local", 12);
    // 0x84 sets the QR bit, which marks the message as a response, together with the AA bit.
    response[2] = 0x84;
    EXPECT_EQ(Answer(response, answers, additional), 0u);
}

}  // namespace
