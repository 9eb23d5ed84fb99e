// A subscribed link in a firmware built without the event loop.
#include <cstdint>

#include "lib/kesu/core/message_queue.h"
#include "tests/support/sim_test.h"

namespace {

using wren::test::SimTest;

class LinkWithoutEventLoopTest : public SimTest {};

// Nothing could ever serve the subscriber, so the first notification stops
// the system instead of losing it.
TEST_F(LinkWithoutEventLoopTest, NotifyingASubscriberCrashes) {
    auto outcome = run_firmware([] {
        KesuMessageQueue* queue = kesu_message_queue_alloc(1, sizeof(uint32_t));
        static char subscriber;
        kesu_message_queue_contract.get_link(queue)->item_in = reinterpret_cast<KesuEventLoopItem*>(&subscriber);
        const uint32_t value = 1;
        kesu_message_queue_put(queue, &value, 0);
    });
    EXPECT_HALT(outcome, "event loop not built");
}

}  // namespace
