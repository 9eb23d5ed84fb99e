/*
 * Host-side harness for remote shell scenario tests. It boots the image's services behind a host
 * peer and drives the Cli channel through the host codec. collect() decodes any payloads it has
 * not yet read, appending Data bytes to one output string and recording, for each Disconnect, how
 * much output came before it. The wait helpers call collect() repeatedly while simulated time
 * advances. run() builds on them: it waits for the echoed command, then the prompt, and returns
 * the text in between.
 */
#include "tests/applications/services/cli_intercom/remote_shell.h"

#include <gtest/gtest.h>

#include <array>

#include "lib/firmware_applications_si917/applications.h"
#include "lib/rtos/rtos.h"
#include "tests/support/sim_test.h"

namespace cli_intercom_test {

using wren::host::ChannelId;

bool boot_image(wren::test::HostPeer& peer, uint32_t timeout_ms) {
    mirel_init_services();
    peer.open_channel(ChannelId::Cli);
    // Without the device's ready declaration the settle delay is skipped and the caller gets
    // false.
    if (!peer.wait_peer_ready(ChannelId::Cli, timeout_ms)) {
        return false;
    }
    // Other services finish their start-up in the background (the Wi-Fi
    // service waits some 150 ms for the NWP to boot); a test that measures
    // the heap must not see their allocations.
    wren::test::advance_ms(kImageSettleMs);
    return true;
}

// Only the statuses that fit the 48-entry array are searched.
bool task_exists(const std::string& name) {
    std::array<rtos::TaskStatus, 48> tasks{};
    const uint32_t count = rtos::task_system_state(tasks.data(), tasks.size(), nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        if (name == tasks[i].name) {
            return true;
        }
    }
    return false;
}

void RemoteShellTest::boot() {
    peer.emplace();
    peer->start();
    // ASSERT_TRUE returns from this void method on failure, so shell stays empty and open_shell()
    // proceeds without one.
    ASSERT_TRUE(boot_image(*peer));
    shell.emplace(*peer);
}

void RemoteShellTest::open_shell() {
    boot();
    shell->spawn();
    ASSERT_TRUE(shell->wait_prompt(500));
}

void RemoteShell::spawn() {
    EXPECT_TRUE(peer_.send(ChannelId::Cli, wren::host::cli_encode_spawn()));
}

void RemoteShell::disconnect() {
    EXPECT_TRUE(peer_.send(ChannelId::Cli, wren::host::cli_encode_disconnect()));
}

void RemoteShell::type(const std::string& keys) {
    const std::vector<uint8_t> bytes(keys.begin(), keys.end());
    for (const auto& message : wren::host::cli_encode_data(bytes)) {
        EXPECT_TRUE(peer_.send(ChannelId::Cli, message));
    }
}

void RemoteShell::send_raw(const std::vector<uint8_t>& payload) {
    EXPECT_TRUE(peer_.send(ChannelId::Cli, payload));
}

void RemoteShell::collect() {
    const auto& payloads = peer_.payloads(ChannelId::Cli);
    // payloads_seen_ persists across calls, so each payload is decoded once even when it is
    // malformed.
    for (; payloads_seen_ < payloads.size(); ++payloads_seen_) {
        std::string error;
        const auto message = wren::host::cli_decode(payloads[payloads_seen_], &error);
        if (!message) {
            ADD_FAILURE() << "the device sent a bad Cli message: " << error;
            continue;
        }
        if (message->type == wren::host::CliMessageType::Disconnect) {
            // Records the output length at this moment, letting tests tell which Data bytes
            // preceded each Disconnect.
            disconnect_at_.push_back(output_.size());
        } else {
            output_.append(message->data.begin(), message->data.end());
        }
    }
}

bool RemoteShell::wait_output(const std::string& text, uint32_t timeout_ms, size_t from) {
    return wren::test::wait_for(
        [&] {
            collect();
            return output_.size() >= from && output_.find(text, from) != std::string::npos;
        },
        timeout_ms);
}

bool RemoteShell::wait_prompt(uint32_t timeout_ms) {
    return wren::test::wait_for(
        [&] {
            collect();
            // The size check keeps the subtraction below from wrapping when fewer bytes than the
            // prompt have arrived.
            return output_.size() >= kPrompt.size() &&
                   output_.compare(output_.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0;
        },
        timeout_ms);
}

bool RemoteShell::wait_disconnects(int count, uint32_t timeout_ms) {
    return wren::test::wait_for([&] { return disconnects() >= count; }, timeout_ms);
}

std::string RemoteShell::run(const std::string& command, uint32_t timeout_ms) {
    const size_t start = output_size();
    type(command + "\r");
    // The echo of the line and its line end come first; the command's
    // output follows.
    const std::string echoed = command + "\r\n";
    if (!wait_output(echoed, timeout_ms, start)) {
        ADD_FAILURE() << "no echo of \"" << command << "\"";
        return "";
    }
    // The find cannot miss here, since wait_output just found the echo at or after start.
    const size_t body = output_.find(echoed, start) + echoed.size();
    if (!wait_prompt(timeout_ms)) {
        ADD_FAILURE() << "no prompt after \"" << command << "\"; output: " << output_.substr(start);
        return "";
    }
    // Cuts off the prompt and its leading "\r\n": if "ver" prints "1.0", the tail
    // "ver\r\n1.0\r\n917>: " yields "1.0".
    return output_.substr(body, output_.size() - kPrompt.size() - body);
}

}  // namespace cli_intercom_test
