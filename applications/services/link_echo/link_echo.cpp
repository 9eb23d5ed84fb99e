// The link echo service: the receive callback copies each payload to the
// heap and queues it; the service's loop sends it back and frees it.
#include "applications/services/link_echo/link_echo.h"

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/record.h"

namespace {

constexpr uint32_t kQueueLength = 4;

struct LinkEchoMessage {
    uint8_t* data;  // heap copy of the payload, freed once sent back
    size_t size;
};

struct LinkEcho {
    KesuEventLoop* event_loop;
    KesuMessageQueue* queue;
    IntercomChannel* channel;
};

// Receive thread of the link: copy and hand over, nothing more. A full queue
// blocks here, which stops the link's receiver and so holds the host back;
// the echo loop frees a slot within one frame time unless the host itself
// stops taking frames.
void link_echo_rx_callback(const void* data, size_t data_size, void* context) {
    if (data_size == 0) {
        return;
    }
    auto* echo = static_cast<LinkEcho*>(context);
    LinkEchoMessage message{static_cast<uint8_t*>(malloc(data_size)), data_size};
    memcpy(message.data, data, data_size);
    kesu_check(kesu_message_queue_put(echo->queue, &message, KesuWaitForever) == KesuStatusOk);
}

// The echo's own thread: one payload per loop pass, so a long burst does not
// keep the loop from its other work.
void link_echo_queue_callback(KesuEventLoopObject* /*object*/, void* context) {
    auto* echo = static_cast<LinkEcho*>(context);
    LinkEchoMessage message{};
    if (kesu_message_queue_get(echo->queue, &message, 0) != KesuStatusOk) {
        return;
    }
    intercom_tx(echo->channel, message.data, message.size, KesuWaitForever);
    free(message.data);
}

}  // namespace

int32_t link_echo_srv(void* /*arg*/) {
    auto* echo = static_cast<LinkEcho*>(malloc(sizeof(LinkEcho)));
    echo->event_loop = kesu_event_loop_alloc();
    echo->queue = kesu_message_queue_alloc(kQueueLength, sizeof(LinkEchoMessage));
    kesu_event_loop_subscribe_message_queue(echo->event_loop, echo->queue, KesuEventLoopEventIn,
                                            &link_echo_queue_callback, echo);
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    echo->channel = intercom_channel_open(intercom, IntercomChannelIdDebug, &link_echo_rx_callback, echo);
    kesu_event_loop_run(echo->event_loop);
    kesu_crash("LinkEchoSrv event loop ended");
}
