// The platform info report: the device-information walk, a frame a property.
//
// The walk calls back on this thread, one property at a time, and each
// frame is queued on the link before the walk goes on; the link's transmit
// path copies it, so one frame buffer serves the whole report.
#include "applications/services/sl_info/sl_info.h"

#include <cstdlib>
#include <cstring>

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/record.h"
#include "targets/wren/kesu_hal/info.h"

namespace {

constexpr const char* kTag = "SlInfo";

struct Report {
    IntercomChannel* channel;
    SlInfoIntercomFrame* frame;
};

// Copies at most size - 1 characters and the NUL.
void copy_text(char* to, size_t size, const char* from) {
    size_t length = 0;
    while (length + 1 < size && from[length] != '\0') {
        ++length;
    }
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void send_property(const char* key, const char* value, bool last, void* context) {
    auto* report = static_cast<Report*>(context);
    sl_info_fill_frame(report->frame, key, value, last);
    kesu_check(intercom_tx(report->channel, report->frame, sizeof *report->frame, KesuWaitForever) ==
               sizeof *report->frame);
}

}  // namespace

void sl_info_fill_frame(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last) {
    kesu_check(frame != nullptr && key != nullptr && value != nullptr);
    std::memset(frame, 0, sizeof *frame);
    copy_text(frame->key, sizeof frame->key, key);
    copy_text(frame->value, sizeof frame->value, value);
    frame->is_last = last ? 1 : 0;
}

void sl_info_on_system_start() {
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    Report report{intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr),
                  static_cast<SlInfoIntercomFrame*>(malloc(sizeof(SlInfoIntercomFrame)))};
    KESU_LOG_D(kTag, "Sending info ...");
    kesu_hal_info_get(&send_property, '_', &report);
    KESU_LOG_D(kTag, "Info sent");
    free(report.frame);
    kesu_record_close("intercom");
}
