// Certificates: OpenSSL-made certificates of Matter's profile survive
// DER -> TLV -> DER byte for byte; chains validate, and a broken link,
// signature or profile is refused.
#include "lib/matter_core/certificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/lib/matter_core/fake_platform.h"

using namespace chip;
using namespace chip::Credentials;

namespace {

class CertificatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/opcerts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        // The script writes every certificate into sDir; its output is discarded and only a zero
        // exit status counts as success, so a failing script stops the suite before any test runs.
        const std::string cmd = std::string("sh ") + WREN_TEST_SOURCE_DIR "/make_op_certs.sh " + sDir + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // off-profile is loaded along with the others so the conversion test can show it is
        // refused; an empty read aborts setup and names the file that came back empty.
        for (const char* name : {"rcac", "icac", "noc", "other-rcac", "off-profile"}) {
            std::ifstream f(sDir + "/" + name + ".der", std::ios::binary);
            // Reads the whole file as raw bytes; the empty braces are the default end-of-stream
            // iterator.
            sDer[name] = std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
            ASSERT_FALSE(sDer[name].empty()) << name;
        }
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + sDir).c_str());
    }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void; a failed conversion is recorded against the certificate's name and the test
    // carries on.
    static std::vector<uint8_t> ToTlv(const std::string& name) {
        uint8_t buf[kMaxCHIPCertLength];
        MutableByteSpan out(buf);
        EXPECT_EQ(ConvertX509CertToChipCert(ByteSpan(sDer[name].data(), sDer[name].size()), out), CHIP_NO_ERROR)
            << name;
        // Copies out.size() bytes of out's data into a vector so the result outlives the stack
        // buffer buf.
        return std::vector<uint8_t>(out.data(), out.data() + out.size());
    }
    static ByteSpan Span(const std::vector<uint8_t>& v) {
        return ByteSpan(v.data(), v.size());
    }

    static inline std::string sDir;
    static inline std::map<std::string, std::vector<uint8_t>> sDer;
};

// off-profile is left out because it never converts; each of the four other certificates must come
// back identical to the DER that OpenSSL wrote.
TEST_F(CertificatesTest, OpenSslCertificatesSurviveDerToTlvToDerByteForByte) {
    for (const char* name : {"rcac", "icac", "noc", "other-rcac"}) {
        const auto tlv = ToTlv(name);
        // Each certificate is checked separately, so a failure names the certificate it came from.
        EXPECT_LT(tlv.size(), sDer[name].size()) << name << ": the TLV form is the compact one";
        uint8_t buf[kMaxDERCertLength];
        MutableByteSpan der(buf);
        ASSERT_EQ(ConvertChipCertToX509Cert(Span(tlv), der), CHIP_NO_ERROR) << name;
        EXPECT_EQ(std::vector<uint8_t>(der.data(), der.data() + der.size()), sDer[name]) << name;
    }
}

TEST_F(CertificatesTest, ChainValidatesAndNamesTheNodeAndFabric) {
    OperationalIdentity id;
    // The chain is passed leaf first, then intermediate, then root, and id is expected to carry
    // the node and fabric identifiers checked next.
    ASSERT_EQ(VerifyCertificateChain(Span(ToTlv("noc")), Span(ToTlv("icac")), Span(ToTlv("rcac")), id), CHIP_NO_ERROR);
    EXPECT_EQ(id.nodeId, 0xDEDEDEDE00010001ull);
    EXPECT_EQ(id.fabricId, 0xFAB000000000001Dull);
    EXPECT_EQ(ValidateChipRCAC(Span(ToTlv("rcac"))), CHIP_NO_ERROR);
}

TEST_F(CertificatesTest, BrokenChainsAreRefused) {
    const auto noc = ToTlv("noc");
    const auto icac = ToTlv("icac");
    const auto rcac = ToTlv("rcac");
    OperationalIdentity id;
    // Another root: the intermediate's issuer and signature do not match.
    EXPECT_EQ(VerifyCertificateChain(Span(noc), Span(icac), Span(ToTlv("other-rcac")), id),
              CHIP_ERROR_CERT_NOT_TRUSTED);
    // The intermediate left out: the node certificate's issuer is not the root.
    EXPECT_EQ(VerifyCertificateChain(Span(noc), ByteSpan(), Span(rcac), id), CHIP_ERROR_CERT_NOT_TRUSTED);
    // A node certificate used as a root.
    EXPECT_EQ(ValidateChipRCAC(Span(noc)), CHIP_ERROR_CERT_USAGE_NOT_ALLOWED);
    // One bit of the signature (the last field, 64 bytes before the end
    // marker) flipped.
    auto forged = noc;
    // Flips only the lowest bit of one byte of the signature; the copy leaves noc intact for the
    // other cases.
    forged[forged.size() - 10] ^= 0x01;
    EXPECT_EQ(VerifyCertificateChain(Span(forged), Span(icac), Span(rcac), id), CHIP_ERROR_CERT_NOT_TRUSTED);
}

TEST_F(CertificatesTest, CertificatesOutsideTheProfileDoNotConvert) {
    uint8_t buf[kMaxCHIPCertLength];
    MutableByteSpan out(buf);
    const auto& der = sDer["off-profile"];
    EXPECT_EQ(ConvertX509CertToChipCert(ByteSpan(der.data(), der.size()), out), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // Truncated input fails cleanly.
    for (size_t cut : {size_t(1), size_t(10), sDer["noc"].size() - 1}) {
        MutableByteSpan o(buf);
        // The cuts are 1 byte, 10 bytes and one byte short of the whole noc; each must return an
        // error, and o is rebuilt on every pass so each attempt starts with the full buffer.
        EXPECT_NE(ConvertX509CertToChipCert(ByteSpan(sDer["noc"].data(), cut), o), CHIP_NO_ERROR) << cut;
    }
}

// Each case is checked both ways, calendar fields to seconds since the start of the epoch and back
// again; for the second case, January's 31 days plus February's 29 in 2000 make 60 days, and 60 ×
// 86400 gives 5,184,000 seconds.
TEST(CertificateTimeTest, ChipEpochAndCalendarConvertBothWays) {
    struct Case {
        uint16_t y;
        uint8_t mo, d, h, mi, s;
        uint32_t epoch;
    };
    const std::vector<Case> cases = {
        {2000, 1, 1, 0, 0, 0, 0},
        {2000, 3, 1, 0, 0, 0, 60 * 86400},  // through a leap February
        {2023, 10, 10, 16, 28, 52, 750270532},
        {2136, 2, 7, 6, 28, 15, 4294967295u},
    };
    for (const auto& c : cases) {
        uint32_t e = 0;
        ASSERT_TRUE(CalendarTimeToChipEpoch(c.y, c.mo, c.d, c.h, c.mi, c.s, e)) << c.y;
        EXPECT_EQ(e, c.epoch) << c.y;
        uint16_t y;
        uint8_t mo, d, h, mi, s;
        ChipEpochToCalendarTime(c.epoch, y, mo, d, h, mi, s);
        // Compares int vectors so a failure prints the uint8_t fields as numbers rather than as
        // characters.
        EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.s}));
    }
    uint32_t e = 0;
    // One second before the epoch cannot be represented, so the conversion must report failure.
    EXPECT_FALSE(CalendarTimeToChipEpoch(1999, 12, 31, 23, 59, 59, e));
}

}  // namespace
