// The host's side of the remote shell in scenario tests: the firmware image's
// services and start-up hooks booted as Init boots them, the in-process host
// peer on the link, and a small client that speaks the Cli channel's
// messages (through the host's own codec) and keeps what the device sent.
//
// Everything here runs inside a kernel test body (a firmware thread); the
// waits let simulated time pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/link/cli_message.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace cli_intercom_test {

// Boots what the image boots (mirel_init_services) behind `peer`, which
// must have been started, and waits until the device has declared the Cli
// channel ready, then kImageSettleMs more for the other services' start-up.
// False when the channel was not ready within `timeout_ms`.
inline constexpr uint32_t kImageSettleMs = 500;
bool boot_image(wren::test::HostPeer& peer, uint32_t timeout_ms = 3000);

class RemoteShell {
public:
    explicit RemoteShell(wren::test::HostPeer& peer) : peer_(peer) {}

    void spawn();
    void disconnect();
    // The keys as Data messages of at most 63 bytes.
    void type(const std::string& keys);
    // A raw Cli payload, malformed on purpose or not.
    void send_raw(const std::vector<uint8_t>& payload);

    // Reads what arrived on the Cli channel since the last look. A message
    // the device may not send fails the test.
    void collect();
    // Lets time pass until the output since `from` contains `text`.
    bool wait_output(const std::string& text, uint32_t timeout_ms, size_t from = 0);
    // Lets time pass until the output ends with a fresh prompt.
    bool wait_prompt(uint32_t timeout_ms);
    bool wait_disconnects(int count, uint32_t timeout_ms);

    // Types `command` and Enter, waits for the next prompt and returns what
    // the command printed: the text between the echoed line's "\r\n" and the
    // "\r\n" of the prompt. Empty (and a test failure) when no prompt came.
    std::string run(const std::string& command, uint32_t timeout_ms = 2000);

    // Every Data byte received, in order.
    const std::string& output() {
        collect();
        return output_;
    }
    size_t output_size() {
        return output().size();
    }
    // Disconnect messages received, and how much output had arrived before
    // each.
    int disconnects() {
        collect();
        return static_cast<int>(disconnect_at_.size());
    }
    const std::vector<size_t>& disconnect_at() {
        collect();
        return disconnect_at_;
    }

private:
    wren::test::HostPeer& peer_;
    size_t payloads_seen_ = 0;
    std::string output_;
    std::vector<size_t> disconnect_at_;
};

// The prompt the remote shell prints, as it appears after its line end.
inline const std::string kPrompt = "\r\n917>: ";
// The greeting's welcome line.
inline const std::string kGreeting = "Welcome to VYX Unit \x1b[93m917\x1b[97m Command Line Interface!\r\n";

// Whether a scheduler task of that name exists now. Inside a body.
bool task_exists(const std::string& name);

class RemoteShellTest : public wren::test::KesuTest {
protected:
    // In a body: the host and the image up, the Cli channel ready on both
    // sides.
    void boot();
    // boot(), then a shell spawned and showing its first prompt.
    void open_shell();

    std::optional<wren::test::HostPeer> peer;
    std::optional<RemoteShell> shell;
};

}  // namespace cli_intercom_test
