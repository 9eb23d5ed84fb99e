// Each channel payload decoder of the host, fed whole payloads as the link
// hands them up (the first byte picks the channel's decoder, the rest is
// the payload), and what wrenctl prints of a decoded one. Where the host
// also encodes the channel's messages, a decoded payload must encode back
// to the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/support/fuzz_input.h"
#include "host/link/cli_message.h"
#include "host/link/crypto_backup_message.h"
#include "host/link/input_message.h"
#include "host/link/sl_info_message.h"
#include "host/link/status_lights_message.h"
#include "host/link/tls_crypto_message.h"
#include "host/link/wifi_message.h"
#include "host/wrenctl/lights_command.h"
#include "host/wrenctl/wifi_command.h"

namespace {

using wren::fuzz::broken;
using namespace wren::host;

// Each event is applied twice so the state also sees a repeat of the same event, and the round
// trip is judged by the event's printed text rather than field by field.
void input(std::span<const uint8_t> payload) {
    const auto event = input_decode(payload);
    if (!event) {
        return;
    }
    (void)input_event_text(*event);
    InputState state;
    state.apply(*event);
    state.apply(*event);
    (void)state.text();
    const auto again = input_decode(input_encode(*event));
    if (!again || input_event_text(*again) != input_event_text(*event)) {
        broken("an input event does not encode back to itself");
    }
}

void wifi(std::span<const uint8_t> payload) {
    const auto response = wifi_decode_response(payload);
    if (!response) {
        return;
    }
    (void)wifi_status_name(response->status);
    (void)wifi_status_text(response->status);
    (void)format_mac(response->mac);
    (void)wifi_scan_table(*response);
    (void)wifi_info_line(response->info);
}

void cli(std::span<const uint8_t> payload) {
    const auto message = cli_decode(payload);
    if (message && message->type == CliMessageType::Data) {
        const auto encoded = cli_encode_data(message->data);
        // Empty data must encode to no message at all, while non-empty data must encode to exactly
        // one message whose decoded data matches the original.
        if (message->data.empty() ? !encoded.empty()
                                  : (encoded.size() != 1 || cli_decode(encoded[0])->data != message->data)) {
            broken("a shell data message does not encode back to itself");
        }
    }
}

void lights(std::span<const uint8_t> payload) {
    const auto command = status_lights_decode(payload);
    if (command) {
        (void)lights_color_text(command->color);
    }
}

void crypto_backup(std::span<const uint8_t> payload) {
    const auto event = crypto_backup_decode(payload);
    if (!event) {
        return;
    }
    const auto encoded = crypto_backup_encode(*event);
    // If the event cannot be encoded, `again` stays empty, and that counts as a broken round trip
    // just like a mismatch.
    const auto again = encoded ? crypto_backup_decode(*encoded) : std::nullopt;
    // The round trip compares only the command, the address and the data.
    if (!again || again->cmd != event->cmd || again->address != event->address || again->data != event->data) {
        broken("a backup event does not encode back to itself");
    }
}

// The decoded response is only decoded here, with no encode check.
void tls(std::span<const uint8_t> payload) {
    (void)tls_crypto_decode_response(payload);
}

void sl_info(std::span<const uint8_t> payload) {
    const auto property = sl_info_decode(payload);
    if (!property) {
        return;
    }
    (void)printable(property->key);
    (void)printable(property->value);
    // Both optionals are compared whole, so the key, the value and the `last` flag must all come
    // back unchanged.
    if (sl_info_decode(sl_info_encode(property->key, property->value, property->last)) != property) {
        broken("a platform info property does not encode back to itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte, so there is nothing to run.
    if (size == 0) {
        return 0;
    }
    // The payload is everything after the selector byte and may be empty, which passes zero-length
    // payloads to each decoder.
    const std::span<const uint8_t> payload(data + 1, size - 1);
    // The selector is reduced modulo 7, one value per decoder. For example, byte 9 gives 2 and
    // runs the shell decoder, and byte 13 gives 6 and falls to the default, the platform info
    // decoder.
    switch (data[0] % 7) {
        case 0:
            input(payload);
            break;
        case 1:
            wifi(payload);
            break;
        case 2:
            cli(payload);
            break;
        case 3:
            lights(payload);
            break;
        case 4:
            crypto_backup(payload);
            break;
        case 5:
            tls(payload);
            break;
        default:
            sl_info(payload);
            break;
    }
    return 0;
}
