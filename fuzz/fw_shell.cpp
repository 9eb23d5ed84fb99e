// The device's shell, fed what a user's terminal can send: keystrokes,
// escape sequences whole, cut or malformed, lines of any length, every
// command with any arguments. The image runs with a host on the link that
// has opened a shell (Cli Spawn) and seen its greeting; each input is the
// byte stream the user types, sent in Cli Data messages of up to 63 bytes
// with 2 ms between them, then half a second for the shell to answer.
//
// The `crash` command halts the chip on purpose (a defined stop); every
// other halt is a finding, and so is an answer the host cannot decode.
#include <algorithm>
#include <span>

#include "fuzz/support/defined_stops.h"
#include "fuzz/support/firmware_target.h"
#include "fuzz/support/linked_image.h"
#include "host/link/cli_message.h"
#include "tests/support/sim_test.h"

namespace {

using wren::host::ChannelId;

bool boot() {
    if (!wren::fuzz::boot_linked_image(false)) {
        return false;
    }
    auto& host = wren::fuzz::linked_host();
    const size_t before = host.payloads(ChannelId::Cli).size();
    host.send(ChannelId::Cli, wren::host::cli_encode_spawn());
    // The greeting ends with the prompt; wait until the shell falls quiet.
    if (!host.wait_payloads(ChannelId::Cli, before + 1, 2000)) {
        return false;
    }
    wren::test::advance_ms(200);
    return true;
}

void run(std::span<const uint8_t> bytes) {
    auto& host = wren::fuzz::linked_host();
    for (const auto& message : wren::host::cli_encode_data(bytes)) {
        host.send(ChannelId::Cli, message);
        wren::test::advance_ms(2);
    }
    wren::fuzz::finish_input(500);
}

}  // namespace

int main(int argc, char** argv) {
    return wren::fuzz::firmware_fuzz_main(argc, argv, &boot, &run, {wren::fuzz::shell_crash_command_stop()});
}
