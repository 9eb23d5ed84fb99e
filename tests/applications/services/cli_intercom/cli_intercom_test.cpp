// The remote shell service in the firmware image, driven by the host end of
// the link in virtual time: connections opened and ended from either side,
// the order of the host's messages, a host that types while nobody reads,
// host faults, and a link that fails under an open shell.
#include "applications/services/cli_intercom/cli_intercom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/cli/cli_registry.h"
#include "lib/cli/shell/cli_shell.h"
#include "lib/containers/pipe.h"
#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/record.h"
#include "lib/rtos/rtos.h"
#include "tests/applications/services/cli_intercom/remote_shell.h"
#include "tests/support/case_name.h"
#include "tests/support/host_peer.h"
#include "tests/support/kesu_test.h"

namespace cli_intercom_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::host::ChannelId;
using wren::test::advance_ms;
using wren::test::HostPeer;
using wren::test::mark_heap_baseline;
using wren::test::wait_for;

class CliIntercomTest : public RemoteShellTest {};

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(CliIntercomTest, SpawnGreetsThenHelpListsEveryCommandAndPromptsWith917) {
    std::string greeting;
    std::string help;
    auto outcome = run_kernel([&] {
        open_shell();
        greeting = shell->output();
        help = shell->run("help");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(greeting, HasSubstr(kGreeting));
    EXPECT_THAT(greeting, HasSubstr("\r\n\r\n\x1b[0mFirmware version: "));
    EXPECT_TRUE(greeting.ends_with(")\r\n" + kPrompt)) << greeting;
    EXPECT_THAT(help, HasSubstr("Available commands:\r\n"));
    // The firmware's commands (the image's table), then the shell's own.
    std::vector<std::string> names;
    for (size_t i = 0; i < MIREL_CLI_COMMANDS_COUNT; ++i) {
        names.emplace_back(MIREL_CLI_COMMANDS[i].name);
    }
    for (const char* name : {"crash", "top", "free", "free_blocks", "log", "echo", "uptime"}) {
        EXPECT_THAT(names, ::testing::Contains(name));
    }
    names.insert(names.end(), {"help", "?", "exit"});
    for (const std::string& name : names) {
        EXPECT_THAT(help, ::testing::ContainsRegex("(\\[32m|  |\n)" + std::string(name == "?" ? "\\?" : name) + " "))
            << name;
    }
    // Three to a line (the last line may hold fewer), between the title
    // line and the closing one.
    const size_t lines = static_cast<size_t>(std::count(help.begin(), help.end(), '\n'));
    EXPECT_EQ(lines, 1 + (names.size() + 2) / 3 + 1);
}

struct DeviceSideEndCase {
    const char* name;
    std::string keys;
    std::string last_words;  // what the shell prints last, before it ends
};

class DeviceSideEndTest : public CliIntercomTest, public ::testing::WithParamInterface<DeviceSideEndCase> {};

// The shell's last output reaches the host before the Disconnect, and
// nothing follows it.
TEST_P(DeviceSideEndTest, EndsTheConnectionWithExactlyOneDisconnectAfterTheShellsLastOutput) {
    const DeviceSideEndCase& c = GetParam();
    std::string output;
    std::vector<size_t> disconnect_at;
    bool shell_gone = false;
    bool worker_gone = false;
    auto outcome = run_kernel([&] {
        open_shell();
        shell->type(c.keys);
        ASSERT_TRUE(shell->wait_disconnects(1, 500));
        advance_ms(500);
        output = shell->output();
        disconnect_at = shell->disconnect_at();
        shell_gone = !task_exists("CliShell");
        worker_gone = !task_exists("CliIntercomTx");
    });
    EXPECT_FINISHED(outcome);
    ASSERT_EQ(disconnect_at.size(), 1u);
    EXPECT_EQ(disconnect_at[0], output.size());
    EXPECT_TRUE(output.ends_with(c.last_words)) << output;
    EXPECT_TRUE(shell_gone);
    EXPECT_TRUE(worker_gone);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceSideEndTest,
                         ::testing::Values(DeviceSideEndCase{"Exit", "exit\r", "917>: exit\r\n"},
                                           DeviceSideEndCase{"CtrlD", "\x04", "917>: ^D"}),
                         wren::test::CaseName());

struct HostDisconnectCase {
    const char* name;
    std::string before;  // typed before the Disconnect; the shell is busy with it
};

class HostDisconnectTest : public CliIntercomTest, public ::testing::WithParamInterface<HostDisconnectCase> {};

TEST_P(HostDisconnectTest, EndsTheShellAndIsAnsweredWithOneDisconnectGivingBackItsMemory) {
    const HostDisconnectCase& c = GetParam();
    int answers = 0;
    bool shell_gone = false;
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        boot();
        // A first connection: the service's loop grows its table of
        // subscriptions once, for the pipe, and keeps it.
        shell->spawn();
        ASSERT_TRUE(shell->wait_prompt(500));
        shell->disconnect();
        ASSERT_TRUE(shell->wait_disconnects(1, 500));
        advance_ms(100);
        mark_heap_baseline();

        shell->spawn();
        ASSERT_TRUE(shell->wait_prompt(500));
        if (!c.before.empty()) {
            const size_t from = shell->output_size();
            shell->type(c.before);
            ASSERT_TRUE(shell->wait_output("\r\n", 500, from));
        }
        shell->disconnect();
        ASSERT_TRUE(shell->wait_disconnects(2, 500));
        // A command that is writing notices the broken pipe at its next
        // write or check, which can take a few seconds for `top`.
        ASSERT_TRUE(wait_for([] { return !task_exists("CliShell"); }, 5000));
        advance_ms(500);
        answers = shell->disconnects() - 1;
        shell_gone = !task_exists("CliShell") && !task_exists("top") && !task_exists("CliIntercomTx");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(shell_gone);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostDisconnectTest,
                         ::testing::Values(HostDisconnectCase{"AtThePrompt", ""},
                                           HostDisconnectCase{"WhileACommandRuns", "top\r"}),
                         wren::test::CaseName());

TEST_F(CliIntercomTest, SpawnAfterADisconnectOpensAFreshShell) {
    std::string second;
    std::string recalled;
    std::string echoed;
    auto outcome = run_kernel([&] {
        open_shell();
        EXPECT_EQ(shell->run("echo one"), "one\r\n");
        shell->disconnect();
        ASSERT_TRUE(shell->wait_disconnects(1, 500));
        const size_t from = shell->output_size();
        shell->spawn();
        ASSERT_TRUE(shell->wait_output(kGreeting, 500, from));
        ASSERT_TRUE(shell->wait_prompt(500));
        second = shell->output().substr(from);
        // A fresh line editor: nothing to recall.
        const size_t before_up = shell->output_size();
        shell->type("\x1b[A");
        advance_ms(50);
        recalled = shell->output().substr(before_up);
        echoed = shell->run("echo two");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(second, HasSubstr(kGreeting));
    EXPECT_EQ(recalled, "");
    EXPECT_EQ(echoed, "two\r\n");
}

// Spawn, Disconnect and the keys that follow are taken in the order the
// host sent them, however fast they come: the keys typed into the second
// shell are not lost with the first connection.
TEST_F(CliIntercomTest, BackToBackSpawnDisconnectSpawnKeepsTheKeysOfTheSecondShell) {
    std::string output;
    int disconnects = 0;
    std::vector<size_t> disconnect_at;
    auto outcome = run_kernel([&] {
        boot();
        shell->spawn();
        shell->type("echo one\r");
        shell->disconnect();
        shell->spawn();
        shell->type("echo two\r");
        ASSERT_TRUE(shell->wait_output("echo two\r\ntwo\r\n" + kPrompt, 1000));
        advance_ms(100);
        output = shell->output();
        disconnects = shell->disconnects();
        disconnect_at = shell->disconnect_at();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(disconnects, 1);
    // Whatever the first shell managed to send before it was left, the
    // second one greets in full and runs what was typed into it.
    ASSERT_EQ(disconnect_at.size(), 1u);
    const std::string second = output.substr(disconnect_at[0]);
    EXPECT_TRUE(second.starts_with("\x1b[38;2;255;130;0m")) << second;
    EXPECT_THAT(second, HasSubstr(kGreeting));
    EXPECT_TRUE(second.ends_with("echo two\r\ntwo\r\n" + kPrompt)) << second;
}

// More connection requests at once than any queue of events would hold:
// every one is served, in order, and answered.
TEST_F(CliIntercomTest, ManySpawnDisconnectPairsAtOnceAreEachServedAndAnswered) {
    constexpr int kPairs = 20;
    int disconnects = 0;
    std::string last;
    auto outcome = run_kernel([&] {
        boot();
        for (int i = 0; i < kPairs; ++i) {
            shell->spawn();
            shell->disconnect();
        }
        shell->spawn();
        ASSERT_TRUE(shell->wait_disconnects(kPairs, 5000));
        const size_t from = shell->disconnect_at().back();
        ASSERT_TRUE(shell->wait_prompt(1000));
        last = shell->run("echo still here");
        advance_ms(200);
        disconnects = shell->disconnects();
        EXPECT_THAT(shell->output().substr(from), HasSubstr(kGreeting));
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(disconnects, kPairs);
    EXPECT_EQ(last, "still here\r\n");
}

// --- A host that types while nobody reads ----------------------------------------------------

// A command that reads nothing until the test lets it, then takes every
// byte it is given until none has come for a while.
struct Holder {
    bool release = false;
    bool running = false;
    std::string received;
};
Holder holder;

void hold_command(PipeSide* pipe, KesuString* /*args*/, void* /*context*/) {
    holder.running = true;
    while (!holder.release) {
        kesu_delay_ms(10);
    }
    for (uint32_t idle_ms = 0; idle_ms < 300;) {
        const size_t available = pipe_bytes_available(pipe);
        if (available == 0) {
            kesu_delay_ms(10);
            idle_ms += 10;
            continue;
        }
        std::string chunk(available, '\0');
        pipe_receive(pipe, chunk.data(), available);
        holder.received += chunk;
        idle_ms = 0;
    }
    holder.running = false;
}

void register_hold_command() {
    holder = Holder{};
    auto* registry = static_cast<CliRegistry*>(kesu_record_open("cli"));
    cli_registry_add_command(registry, "hold", CliCommandFlagDefault, hold_command, nullptr);
}

// The host keeps typing into a command that does not read: the firmware
// holds the host back for a while, then refuses whole messages (logged)
// without stopping the link or the system; every message it took reaches
// the command, complete and in order.
TEST_F(CliIntercomTest, InputNobodyReadsIsRefusedWholeAndLoggedWhileEverythingTakenArrivesInOrder) {
    // 160 numbered messages of 60 bytes: 9600 bytes, far more than the
    // input stream and the pipe hold together.
    std::vector<std::string> messages;
    for (int i = 0; i < 160; ++i) {
        char text[61];
        snprintf(text, sizeof text, "<%03d>%-55s", i, "");
        for (char& c : text) {
            if (c == ' ') {
                c = '.';
            }
        }
        messages.emplace_back(text, 60);
    }
    std::string typed;
    std::string received;
    bool link_up = false;
    auto outcome = run_kernel(
        [&] {
            open_shell();
            register_hold_command();
            shell->type("hold\r");
            ASSERT_TRUE(wait_for([] { return holder.running; }, 500));
            for (const std::string& message : messages) {
                shell->type(message);
                typed += message;
            }
            ASSERT_TRUE(peer->wait_sent(60000));
            holder.release = true;
            ASSERT_TRUE(wait_for([] { return !holder.running; }, 2000));
            received = holder.received;
            advance_ms(100);
            link_up = peer->state() == wren::host::LinkState::Up && !peer->error().has_value();
            EXPECT_EQ(shell->run("echo after"), "after\r\n");
        },
        [] {
            wren::test::KesuTestOptions options;
            options.sim.time_limit_ns = 3600ull * 1'000'000'000ull;
            return options;
        }());
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(link_up);
    // The refusals were logged when they began and, with their count, when
    // input was taken again; the rest arrived whole and in order.
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "Input overflow: the shell is not reading, refusing input"), 1u);
    unsigned long refused = 0;
    unsigned long refused_bytes = 0;
    const size_t over = log.find("Input overflow over: ");
    ASSERT_NE(over, std::string::npos);
    ASSERT_EQ(
        sscanf(log.c_str() + over, "Input overflow over: %lu messages (%lu bytes) refused", &refused, &refused_bytes),
        2);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(refused_bytes, refused * 60);
    std::string expected;
    size_t next = 0;
    for (const std::string& message : messages) {
        if (received.compare(next, message.size(), message) == 0) {
            expected += message;
            next += message.size();
        }
    }
    EXPECT_EQ(received, expected) << "a message arrived partly, twice or out of order";
    EXPECT_EQ(received.size() / 60 + refused, messages.size());
}

// A Disconnect gets through even when typed input fills everything, and
// ends the connection at once although the command never reads.
TEST_F(CliIntercomTest, DisconnectBehindUnreadInputIsAnsweredPromptly) {
    int answers = 0;
    uint64_t answered_after_ms = 0;
    auto outcome = run_kernel([&] {
        open_shell();
        register_hold_command();
        shell->type("hold\r");
        ASSERT_TRUE(wait_for([] { return holder.running; }, 500));
        // 78 messages of 63 bytes: about all that the pipe and the input
        // stream take (less the room kept for control messages).
        shell->type(std::string(78 * 63, 'x'));
        ASSERT_TRUE(peer->wait_sent(5000));
        advance_ms(20);
        const uint32_t start = kesu_get_tick();
        shell->disconnect();
        ASSERT_TRUE(shell->wait_disconnects(1, 1000));
        answered_after_ms = kesu_get_tick() - start;
        holder.release = true;
        ASSERT_TRUE(wait_for([] { return !task_exists("CliShell"); }, 1000));
        advance_ms(100);
        answers = shell->disconnects();
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(answers, 1);
    EXPECT_LT(answered_after_ms, 50u);
    EXPECT_THAT(log_text(), Not(HasSubstr("Input overflow")));
}

// --- Host faults -------------------------------------------------------------------------------

struct HostFaultCase {
    const char* name;
    std::vector<uint8_t> payload;
    const char* halt;
};

class HostFaultTest : public CliIntercomTest, public ::testing::WithParamInterface<HostFaultCase> {};

TEST_P(HostFaultTest, StopsTheSystem) {
    const HostFaultCase& c = GetParam();
    auto outcome = run_kernel([&] {
        open_shell();
        shell->send_raw(c.payload);
        advance_ms(100);
    });
    EXPECT_HALT(outcome, c.halt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostFaultTest,
    ::testing::Values(HostFaultCase{"DataLongerThanItsLength", {0x82, 'a', 'b', 'c'}, "kesu_check failed"},
                      HostFaultCase{"DataShorterThanItsLength", {0x85, 'a', 'b'}, "kesu_check failed"},
                      HostFaultCase{"SpawnWithAPayload", {0x01, 'a'}, "kesu_assert failed"},
                      HostFaultCase{"DisconnectWithAPayload", {0x41, 'a'}, "kesu_assert failed"},
                      HostFaultCase{"TypeThree", {0xC0}, "Invalid CliIntercom message type"},
                      HostFaultCase{"SpawnWhileConnected", {0x00}, "kesu_check failed"}),
    wren::test::CaseName());

// --- The link fails under an open shell ------------------------------------------------------

// A host that pastes a huge line (no line end) into the shell: the line
// stops growing at its limit with a bell and the device stays up, its heap
// nowhere near its end.
TEST_F(CliIntercomTest, AHundredAndTwentyThousandCharacterLineLeavesTheDeviceUp) {
    const std::string kept(CLI_SHELL_LINE_MAX - 5, 'a');
    std::string output;
    size_t lowest_free = 0;
    auto outcome = run_kernel([&] {
        open_shell();
        const size_t start = shell->output_size();
        shell->type("echo " + std::string(120000, 'a') + "\r");
        EXPECT_TRUE(shell->wait_output(kept + "\r\n" + kPrompt, 60000, start));
        output = shell->output().substr(start);
        lowest_free = memmgr_get_minimum_free_heap();
    });
    EXPECT_FINISHED(outcome);
    // The line as far as it goes, one bell, then the command's output.
    EXPECT_EQ(output, "echo " + kept + "\a\r\n" + kept + "\r\n" + kPrompt);
    EXPECT_GT(lowest_free, 64u * 1024u);
}

TEST_F(CliIntercomTest, LinkErrorEndsTheShellAndTheSystemGoesOn) {
    bool shell_gone = false;
    auto outcome = run_kernel([&] {
        open_shell();
        // The host stops taking frames: the next output cannot leave, and
        // the link gives up after a second.
        peer->hold_rts(true);
        shell->type("free\r");
        ASSERT_TRUE(wait_for([] { return !task_exists("CliShell"); }, 5000));
        advance_ms(3000);
        shell_gone = !task_exists("CliShell") && !task_exists("CliIntercomTx");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(shell_gone);
    EXPECT_THAT(log_text(), HasSubstr("[CliIntercom] \x1b[0mIntercom lost sync, signaling death\r\n"));
}

// --- Status byte -------------------------------------------------------------------------------

TEST(CliIntercomStatusTest, StatusByteCarriesTypeInTheTopBitsAndLengthBelow) {
    EXPECT_EQ(cli_intercom_construct_status(CliIntercomMessageTypeDisconnect, 0), 0x40);
    EXPECT_EQ(cli_intercom_construct_status(CliIntercomMessageTypeData, 1), 0x81);
    EXPECT_EQ(cli_intercom_construct_status(CliIntercomMessageTypeData, 63), 0xBF);
    struct Parsed {
        uint8_t status;
        CliIntercomMessageType type;
        uint8_t length;
    };
    for (const Parsed& p :
         {Parsed{0x00, CliIntercomMessageTypeSpawn, 0}, Parsed{0x40, CliIntercomMessageTypeDisconnect, 0},
          Parsed{0x80, CliIntercomMessageTypeData, 0}, Parsed{0xBF, CliIntercomMessageTypeData, 63},
          Parsed{0xC5, CliIntercomMessageTypeMAX, 5}}) {
        CliIntercomMessageType type = CliIntercomMessageTypeSpawn;
        uint8_t length = 0xFF;
        cli_intercom_parse_status(p.status, &type, &length);
        EXPECT_EQ(type, p.type) << static_cast<int>(p.status);
        EXPECT_EQ(length, p.length) << static_cast<int>(p.status);
    }
}

}  // namespace
}  // namespace cli_intercom_test
