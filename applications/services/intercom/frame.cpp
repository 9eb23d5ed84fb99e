// Frame operations and the start-up handshake of the link.
#include "applications/services/intercom/frame.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/string.h"
#include "lib/version/version.h"

namespace {

constexpr const char* kSyncTag = "IntercomSync";

// The header bytes covered by the check besides the payload: channel id and
// the two bytes of data_size.
constexpr size_t kHeaderSize = 3;

// One window for the whole handshake, presence and exchange alike.
constexpr uint32_t kSyncWindowMs = 1000;
// The host is present once its RTS has been seen low this many samples
// more than high.
constexpr int32_t kPresenceConfidence = 100;
constexpr uint32_t kPresenceSamplePeriodUs = 10;

constexpr size_t kDumpBytesPerLine = 32;

// Time left of a window of `window_ms` opened at `start_tick`; 0 once it has
// passed. Unsigned differences keep this right across a wrap of the tick.
uint32_t time_left(uint32_t start_tick, uint32_t window_ms) {
    const uint32_t elapsed = kesu_get_tick() - start_tick;
    return elapsed >= window_ms ? 0 : window_ms - elapsed;
}

bool wait_for_presence(KesuHalSerialHandle* serial, uint32_t start_tick) {
    // A line that merely floats or bounces must not count as a host: each
    // high sample takes back one low sample, so only a line held low wins.
    int32_t confidence = 0;
    for (;;) {
        if (!kesu_hal_serial_get_pin_state(serial, KesuHalSerialPinCts)) {
            ++confidence;
        } else if (confidence > 0) {
            --confidence;
        }
        if (confidence >= kPresenceConfidence) {
            return true;
        }
        if (time_left(start_tick, kSyncWindowMs) == 0) {
            return false;
        }
        kesu_delay_us(kPresenceSamplePeriodUs);
    }
}

// Sends `c` and reads until the host's copy of it arrives. Any other byte
// (line noise, the rest of an earlier attempt) is skipped. The host runs the
// same steps with its own string, so both advance in lockstep and neither
// sends a character before the previous one was matched: nothing beyond the
// last control character is read here, which leaves the host's first frame
// whole for the receive DMA.
bool exchange_character(KesuHalSerialHandle* serial, uint8_t c, uint32_t start_tick) {
    uint32_t left = time_left(start_tick, kSyncWindowMs);
    if (left == 0 || kesu_hal_serial_tx(serial, &c, 1, left) != 1) {
        return false;
    }
    left = time_left(start_tick, kSyncWindowMs);
    if (left == 0 || !kesu_hal_serial_tx_wait_complete(serial, left)) {
        return false;
    }
    for (;;) {
        if (kesu_hal_serial_rx_available(serial)) {
            if (kesu_hal_serial_rx(serial) == c) {
                return true;
            }
            continue;
        }
        if (time_left(start_tick, kSyncWindowMs) == 0) {
            return false;
        }
    }
}

}  // namespace

uint16_t intercom_crc16(const void* data, size_t size) {
    kesu_check(data != nullptr || size == 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Byte-wise form of the bit-serial CRC with x^16 + x^2 + x + 1: the top
    // byte of the register, folded with the input, is multiplied by the
    // polynomial's low part (x^2 + x + 1) and added to the shifted register.
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint32_t a = bytes[i] ^ (crc >> 8);
        crc = static_cast<uint16_t>((a << 1) ^ (a << 2) ^ a ^ (static_cast<uint32_t>(crc) << 8));
    }
    return crc;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    kesu_check(frame != nullptr);
    const uint16_t data_size = frame->data_size;
    kesu_check(data_size <= INTERCOM_FRAME_DATA_SIZE_MAX);
    return intercom_crc16(frame, kHeaderSize + data_size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    kesu_check(frame != nullptr);
    if (frame->data_size > INTERCOM_FRAME_DATA_SIZE_MAX) {
        return false;
    }
    return intercom_frame_get_checksum(frame) == frame->check;
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size) {
    kesu_check(frame != nullptr);
    kesu_check(data != nullptr || data_size == 0);
    const size_t n = data_size < INTERCOM_FRAME_DATA_SIZE_MAX ? data_size : INTERCOM_FRAME_DATA_SIZE_MAX;
    if (n > 0) {
        memcpy(frame->data, data, n);
    }
    frame->data_size = static_cast<uint16_t>(n);
    frame->channel_id = channel_id;
    frame->check = intercom_frame_get_checksum(frame);
    return n;
}

void intercom_dump_frame(const IntercomFrame* frame) {
    kesu_check(frame != nullptr);
    KesuString* text = kesu_string_alloc();
    const uint8_t channel_id = frame->channel_id;
    const uint16_t data_size = frame->data_size;
    kesu_string_printf(text, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", channel_id, data_size);
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE_MAX; ++i) {
        if (i != 0 && i % kDumpBytesPerLine == 0) {
            kesu_string_cat_str(text, "\r\n");
        }
        kesu_string_cat_printf(text, "%02X ", frame->data[i]);
    }
    const uint16_t check = frame->check;
    kesu_string_cat_printf(text, "\r\ncheck: 0x%04X\r\n", check);
    kesu_log_tx(reinterpret_cast<const uint8_t*>(kesu_string_get_cstr(text)), kesu_string_size(text));
    kesu_string_free(text);
}

const char* intercom_get_control_string() {
    return version_get_githash(nullptr);
}

bool intercom_sync_serial(KesuHalSerialHandle* serial) {
    kesu_check(serial != nullptr);
    const uint32_t start_tick = kesu_get_tick();
    if (!wait_for_presence(serial, start_tick)) {
        KESU_LOG_E(kSyncTag, "No presence signal from the other side");
        return false;
    }
    for (const char* c = intercom_get_control_string(); *c != '\0'; ++c) {
        if (!exchange_character(serial, static_cast<uint8_t>(*c), start_tick)) {
            KESU_LOG_E(kSyncTag, "Handshake failure, possible version mismatch");
            return false;
        }
    }
    return true;
}
