// The link's rows in the generated service tables: the production image
// starts the watchdog right before the link service; only the test image
// adds the link echo, after every production service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/firmware_applications_si917/applications.h"

namespace intercom_test {
namespace {

std::vector<std::string> appids() {
    std::vector<std::string> out;
    for (size_t i = 0; i < MIREL_SERVICES_COUNT; ++i) {
        out.emplace_back(MIREL_SERVICES[i].appid);
    }
    return out;
}

size_t row_of(const std::string& appid) {
    const auto ids = appids();
    return static_cast<size_t>(std::find(ids.begin(), ids.end(), appid) - ids.begin());
}

TEST(IntercomTablesTest, WatchdogStartsRightBeforeTheLinkService) {
    const size_t watchdog = row_of("intercom_watchdog");
    const size_t link = row_of("intercom");
    ASSERT_LT(link, MIREL_SERVICES_COUNT);
    ASSERT_EQ(watchdog + 1, link);
    EXPECT_STREQ(MIREL_SERVICES[watchdog].name, "IntercomWatchdogSrv");
    EXPECT_EQ(MIREL_SERVICES[watchdog].stack_size, 512u);
    EXPECT_STREQ(MIREL_SERVICES[link].name, "IntercomSrv");
    EXPECT_EQ(MIREL_SERVICES[link].stack_size, 2048u);
}

#ifdef WREN_TEST_IMAGE
TEST(IntercomTablesTest, TestImageAddsTheLinkEchoAfterEveryProductionService) {
    ASSERT_GT(MIREL_SERVICES_COUNT, 0u);
    const MirelInternalApplication& last = MIREL_SERVICES[MIREL_SERVICES_COUNT - 1];
    EXPECT_STREQ(last.appid, "link_echo");
    EXPECT_STREQ(last.name, "LinkEchoSrv");
    EXPECT_EQ(row_of("link_echo"), MIREL_SERVICES_COUNT - 1);
}
#else
TEST(IntercomTablesTest, ProductionImageHasNoLinkEcho) {
    EXPECT_EQ(row_of("link_echo"), MIREL_SERVICES_COUNT);
}
#endif

}  // namespace
}  // namespace intercom_test
