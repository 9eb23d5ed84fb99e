// The firmware's shell commands as the host uses them: typed into the remote
// shell of the booted image, their output read back off the link and, where
// they draw, rendered on a small terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/record.h"
#include "lib/rtos/rtos.h"
#include "lib/rtos/test_hooks.h"
#include "tests/applications/services/cli_intercom/remote_shell.h"
#include "tests/lib/cli/shell/terminal.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace cli_intercom_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wren::test::advance_ms;
using wren::test::Terminal;
using wren::test::wait_for;

class CommandsTest : public RemoteShellTest {
protected:
    // In a body: opens the shell and runs `command` (a `top`) until its
    // first report is out; returns where the output stood before it.
    size_t start_top(const std::string& command) {
        open_shell();
        const size_t start = shell->output_size();
        shell->type(command + "\r");
        // A report ends with "erase below".
        EXPECT_TRUE(shell->wait_output("\x1b[0J", 500, start));
        return start;
    }
};

// Lists task names, at most 48, reading only as many entries as task_system_state reports as
// filled.
std::vector<std::string> task_names() {
    std::array<rtos::TaskStatus, 48> tasks{};
    const uint32_t count = rtos::task_system_state(tasks.data(), tasks.size(), nullptr);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(tasks[i].name);
    }
    return names;
}

// Counts overlapping matches, because each search resumes one character after the last hit: "aaa"
// holds "aa" twice.
size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Strips spaces at both ends, and a cell of spaces alone gives the empty string. For "  ab " the
// first non-space is at 2 and the last at 3, so substr(2, 2) gives "ab".
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One screen of `top` as a user reads it.
struct TopRow {
    std::string app_id;
    std::string state;
    // Priority and CPU share start at -1, so a row whose figures failed to parse never passes for
    // a real value, such as the 0.0 expected of a first report.
    int priority = -1;
    std::string stack_start;
    unsigned long stack = 0;
    unsigned long stack_min = 0;
    size_t heap = 0;
    double cpu = -1;
};

struct TopScreen {
    std::string summary;  // the first line
    std::string heap;     // the second
    std::string header;
    std::map<std::string, TopRow> rows;  // by thread name
    // Counts the lines read, while rows keeps only one entry per name, so two rows with the same
    // name still count twice here.
    size_t row_count = 0;
};

// Columns: app id (17), name (20), state (10), then the figures.
TopScreen read_top(const Terminal& terminal) {
    TopScreen screen;
    screen.summary = terminal.row(0);
    screen.heap = terminal.row(1);
    // A report holds the summary, the heap line, one blank row and the header. Thread rows run
    // from row 4 up to the first blank row.
    EXPECT_EQ(terminal.row(2), "");
    screen.header = terminal.row(3);
    for (size_t r = 4; r < terminal.rows() && !terminal.row(r).empty(); ++r) {
        const std::string line = terminal.row(r);
        EXPECT_GE(line.size(), 50u) << line;
        TopRow row;
        // The slices follow the header. "AppID" padded to 18 columns puts Name at 18, and "Name"
        // padded to 21 puts State at 39. The figures are read from column 50 on, split by
        // whitespace.
        row.app_id = trim(line.substr(0, 17));
        const std::string name = trim(line.substr(18, 20));
        row.state = trim(line.substr(39, 10));
        std::istringstream figures(line.substr(50));
        // Stack start is read as text, because it is printed as 0x and eight hex digits.
        figures >> row.priority >> row.stack_start >> row.stack >> row.stack_min >> row.heap >> row.cpu;
        EXPECT_FALSE(figures.fail()) << line;
        screen.rows[name] = row;
        screen.row_count++;
    }
    return screen;
}

// Reads N from a summary that starts "Threads: N,". If the line does not start that way, it gives
// 0 and records a failure.
size_t thread_count_of(const std::string& summary) {
    size_t count = 0;
    EXPECT_EQ(sscanf(summary.c_str(), "Threads: %zu,", &count), 1) << summary;
    return count;
}

TEST_F(CommandsTest, TopZeroListsEveryThreadWithItsStateStackAndCpuShareOnceWhereTheCursorIs) {
    std::string report;
    std::vector<std::string> threads;
    auto outcome = run_kernel([&] {
        open_shell();
        advance_ms(100);
        threads = task_names();
        report = shell->run("top 0");
    });
    EXPECT_FINISHED(outcome);
    // With interval 0 there is a single report, drawn where the cursor is: there is no move to the
    // top left, yet the report still ends with erase below.
    EXPECT_THAT(report, Not(HasSubstr("\x1b[1;1H")));
    EXPECT_TRUE(report.ends_with("\x1b[0J")) << report;
    Terminal terminal;
    terminal.feed(report);
    // The terminal understood every escape sequence the report used.
    EXPECT_TRUE(terminal.unknown().empty());
    const TopScreen screen = read_top(terminal);

    // The thread count in the summary must equal the number of rows actually drawn.
    EXPECT_EQ(thread_count_of(screen.summary), screen.row_count);
    EXPECT_THAT(screen.summary, ::testing::MatchesRegex("Threads: [0-9]+, ISR Time: [0-9]+\\.[0-9][0-9]%, "
                                                        "Uptime: 0h0m[0-9]+s"));
    EXPECT_THAT(screen.heap, ::testing::MatchesRegex("Heap: total 156524, free [0-9]+, minimum [0-9]+, "
                                                     "max block [0-9]+"));
    EXPECT_EQ(screen.header,
              "AppID             Name                 State       Prio  Stack start  Stack  Stack Min    Heap  %CPU");
    // Every thread there was, and the command's own.
    threads.emplace_back("top");
    EXPECT_EQ(screen.row_count, threads.size());
    for (const std::string& name : threads) {
        ASSERT_TRUE(screen.rows.contains(name)) << name;
        const TopRow& row = screen.rows.at(name);
        EXPECT_THAT(row.state, ::testing::AnyOf("Running", "Ready", "Blocked", "Suspended")) << name;
        EXPECT_THAT(row.stack_start, ::testing::MatchesRegex("0x[0-9A-Fa-f]{8}")) << name;
        EXPECT_GT(row.stack, 0u) << name;
        // In the chip's terms: what is left of the thread's own stack.
        EXPECT_GT(row.stack_min, 0u) << name;
        EXPECT_LT(row.stack_min, row.stack) << name;
        // A first look has no interval to measure over.
        EXPECT_EQ(row.cpu, 0.0) << name;
    }
    // Expected Stack column values for threads whose size is fixed, such as 512 for
    // IntercomWatchdogSrv and 4096 for CliShell. Each of these rows must be present.
    const std::map<std::string, unsigned long> stacks = {{"CliIntercomSrv", 2048},
                                                         {"IntercomSrv", 2048},
                                                         {"IntercomWatchdogSrv", 512},
                                                         {"IntercomRxSrv", 2048},
                                                         {"CliShell", 4096},
                                                         {"CliIntercomTx", 1024},
                                                         {"top", 2048},
                                                         {"Init", 1024}};
    for (const auto& [name, stack] : stacks) {
        ASSERT_TRUE(screen.rows.contains(name)) << name;
        EXPECT_EQ(screen.rows.at(name).stack, stack) << name;
    }
    // The report is taken on the top thread itself, so that thread is the one running.
    EXPECT_EQ(screen.rows.at("top").state, "Running");
    EXPECT_EQ(screen.rows.at("top").app_id, "cli_intercom");
    EXPECT_EQ(screen.rows.at("IntercomSrv").app_id, "intercom");
    EXPECT_EQ(screen.rows.at("IntercomSrv").priority, 16);
}

TEST_F(CommandsTest, TopRedrawsFromTheTopLeftEverySecondUntilCtrlC) {
    uint64_t first_ms = 0;
    uint64_t second_ms = 0;
    std::string output;
    std::string after_stop;
    bool top_gone = false;
    uint64_t stopped_after_ms = 0;
    auto outcome = run_kernel([&] {
        // start_top has already waited for the first report, so the clock starts at its end.
        const size_t start = start_top("top");
        first_ms = kesu_get_tick();
        const size_t after_first = shell->output_size();
        // The next erase below ends the second report, which must follow the first by 1000 to 1050
        // ms.
        ASSERT_TRUE(shell->wait_output("\x1b[0J", 1500, after_first));
        second_ms = kesu_get_tick();
        output = shell->output().substr(start);
        // 0x03 is Ctrl+C. The prompt must return within 1100 ms of it, just over one interval.
        shell->type("\x03");
        const uint32_t ctrl_c = kesu_get_tick();
        ASSERT_TRUE(shell->wait_prompt(1500));
        stopped_after_ms = kesu_get_tick() - ctrl_c;
        const size_t stopped = shell->output_size();
        // 2.5 s spans more than two intervals, so a top still drawing after Ctrl+C would leave
        // output here.
        advance_ms(2500);
        after_stop = shell->output().substr(stopped);
        top_gone = !task_exists("top");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_GE(second_ms - first_ms, 1000u);
    EXPECT_LE(second_ms - first_ms, 1050u);
    // Each repeating report starts with a move to the top left. Exactly two moves means the
    // capture holds the first and second reports and no third.
    EXPECT_EQ(count_of(output, "\x1b[1;1H"), 2u);
    EXPECT_LE(stopped_after_ms, 1100u);
    EXPECT_EQ(after_stop, "");
    EXPECT_TRUE(top_gone);

    // The second report, drawn over the first: a second's worth of
    // processor time shared out.
    Terminal terminal;
    // Fed in order, the second report overwrites the first, so the rows read back are the second
    // report's.
    terminal.feed(output);
    EXPECT_TRUE(terminal.unknown().empty());
    const TopScreen screen = read_top(terminal);
    EXPECT_EQ(thread_count_of(screen.summary), screen.row_count);
    double total = 0;
    for (const auto& [name, row] : screen.rows) {
        EXPECT_GE(row.cpu, 0.0) << name;
        total += row.cpu;
    }
    EXPECT_GT(total, 95.0);
    // The shares should add up to about a whole second of processor time. The 100.5 bound leaves
    // room for the rounding of each row's share.
    EXPECT_LT(total, 100.5);
    ASSERT_TRUE(screen.rows.contains("IDLE"));
    EXPECT_GT(screen.rows.at("IDLE").cpu, 50.0);
}

// A long interval must not make `top` deaf: Ctrl+C and a host that leaves
// are noticed within a tenth of a second, not at the end of the interval.
TEST_F(CommandsTest, TopWithALongIntervalStopsOnCtrlCWithinATenthOfASecond) {
    uint32_t stopped_after_ms = 0;
    auto outcome = run_kernel([&] {
        // With a 60 s interval, the 61000 ms wait below would let even a top that stops only at
        // the interval's end pass the wait. The 150 ms bound is what tests promptness.
        start_top("top 60000");
        advance_ms(250);
        shell->type("\x03");
        const uint32_t ctrl_c = kesu_get_tick();
        ASSERT_TRUE(shell->wait_prompt(61000));
        stopped_after_ms = kesu_get_tick() - ctrl_c;
    });
    EXPECT_FINISHED(outcome);
    EXPECT_LE(stopped_after_ms, 150u);
}

TEST_F(CommandsTest, TopWithALongIntervalLetsAHostThatLeavesGoAndComeBack) {
    uint32_t answered_after_ms = 0;
    bool second_shell = false;
    auto outcome = run_kernel([&] {
        start_top("top 60000");
        advance_ms(250);
        // The Disconnect arrives while top waits out its 60 s interval. The answering Disconnect
        // must still come within 250 ms, and a fresh Spawn must greet within a second.
        shell->disconnect();
        const uint32_t left = kesu_get_tick();
        ASSERT_TRUE(shell->wait_disconnects(1, 61000));
        answered_after_ms = kesu_get_tick() - left;
        const size_t before = shell->output_size();
        shell->spawn();
        second_shell = shell->wait_output(kGreeting, 1000, before);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_LE(answered_after_ms, 250u);
    EXPECT_TRUE(second_shell);
}

// --- log ----------------------------------------------------------------------------------------

struct LogCase {
    const char* name;
    std::string command;
    KesuLogLevel before;
    KesuLogLevel during;
    // command is what gets typed and before is the level set ahead of it. during is the level the
    // command must set, and during_name is how it announces that level.
    const char* during_name;
};

class LogTest : public CommandsTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogTest, StreamsLiveLinesAtItsLevelUntilCtrlCThenRestoresTheLevel) {
    const LogCase& c = GetParam();
    std::string header;
    std::string streamed;
    std::string after;
    KesuLogLevel level_during = KesuLogLevelNone;
    KesuLogLevel level_after = KesuLogLevelNone;
    auto outcome = run_kernel([&] {
        open_shell();
        kesu_log_set_level(c.before);
        size_t from = shell->output_size();
        shell->type(c.command + "\r");
        ASSERT_TRUE(shell->wait_output("Press CTRL+C to stop...\r\n", 500, from));
        // Skips the echoed command and its CR LF: for "log debug" that is 9 + 2 = 11 characters,
        // which leaves only the header lines.
        header = shell->output().substr(from + c.command.size() + 2);
        level_during = kesu_log_get_level();
        from = shell->output_size();
        kesu_log_print_format(c.during, "Probe", "shown %d", 1);
        // A line one step more verbose than the streamed level must not appear. At trace there is
        // no such level, so only the shown line is logged.
        if (c.during < KesuLogLevelTrace) {
            kesu_log_print_format(static_cast<KesuLogLevel>(c.during + 1), "Probe", "hidden");
        }
        advance_ms(100);
        streamed = shell->output().substr(from);
        shell->type("\x03");
        ASSERT_TRUE(shell->wait_prompt(500));
        level_after = kesu_log_get_level();
        from = shell->output_size();
        // After Ctrl+C the level is back to before, and even an error line no longer reaches the
        // shell.
        kesu_log_print_format(KesuLogLevelError, "Probe", "after");
        advance_ms(100);
        after = shell->output().substr(from);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(header, std::string("Current log level: ") + c.during_name +
                          "\r\nUse <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n");
    EXPECT_EQ(level_during, c.during);
    EXPECT_THAT(streamed, HasSubstr("][Probe] \x1b[0mshown 1\r\n"));
    EXPECT_THAT(streamed, Not(HasSubstr("hidden")));
    EXPECT_EQ(level_after, c.before);
    EXPECT_EQ(after, "");
}

// A bare "log" keeps whatever level is set, and "log default" means info, as each header shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTest,
    ::testing::Values(LogCase{"Debug", "log debug", KesuLogLevelInfo, KesuLogLevelDebug, "debug"},
                      LogCase{"Trace", "log trace", KesuLogLevelError, KesuLogLevelTrace, "trace"},
                      LogCase{"DefaultIsInfo", "log default", KesuLogLevelError, KesuLogLevelInfo, "info"},
                      LogCase{"NoLevelKeepsTheCurrentOne", "log", KesuLogLevelWarn, KesuLogLevelWarn, "warn"}),
    wren::test::CaseName());

TEST_F(CommandsTest, LogWithAWordThatIsNoLevelPrintsTheSevenHelpLinesAndDoesNotLog) {
    std::string help;
    KesuLogLevel level_after = KesuLogLevelNone;
    std::string after;
    auto outcome = run_kernel([&] {
        open_shell();
        kesu_log_set_level(KesuLogLevelInfo);
        // A word that names no level prints the help and returns without streaming or changing the
        // level.
        help = shell->run("log ?");
        level_after = kesu_log_get_level();
        const size_t from = shell->output_size();
        kesu_log_print_format(KesuLogLevelError, "Probe", "after");
        advance_ms(100);
        after = shell->output().substr(from);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(help,
              "<log> \u2014 start logging using the current level from the system settings\r\r\n"
              "<log error> \u2014 only critical errors and other important messages\r\r\n"
              "<log warn> \u2014 non-critical errors and warnings including <log error>\r\r\n"
              "<log info> \u2014 non-critical information including <log warn>\r\r\n"
              "<log default> \u2014 the default system log level (equivalent to <log info>)\r\r\n"
              "<log debug> \u2014 debug information including <log info> (may impact system performance)\r\r\n"
              "<log trace> \u2014 system traces including <log debug> (may impact system performance)\r\r\n");
    EXPECT_EQ(level_after, KesuLogLevelInfo);
    EXPECT_EQ(after, "");
}

// A burst of log text larger than the pipe, written in no time: what does
// not fit is left out (and said so) instead of holding up the threads that
// log; the lines that fit arrive whole and in order.
TEST_F(CommandsTest, LogLeavesOutWhatThePipeCannotTakeAndSaysHowMuch) {
    std::string streamed;
    auto outcome = run_kernel([&] {
        open_shell();
        shell->type("log info\r");
        ASSERT_TRUE(shell->wait_output("Press CTRL+C to stop...\r\n", 500));
        const size_t from = shell->output_size();
        const uint32_t start = kesu_get_tick();
        for (int i = 0; i < 60; ++i) {
            kesu_log_print_format(KesuLogLevelInfo, "Burst", "line %02d %s", i, "..............................");
        }
        // The tick must not move across the burst. A logging thread that waited on the full pipe
        // would let virtual time pass.
        EXPECT_EQ(kesu_get_tick(), start) << "the logging thread was held up";
        advance_ms(200);
        // Logged after the pipe has drained for 200 ms, so this line must come after the left-out
        // notice.
        kesu_log_print_format(KesuLogLevelInfo, "Burst", "tail");
        advance_ms(100);
        streamed = shell->output().substr(from);
        shell->type("\x03");
        ASSERT_TRUE(shell->wait_prompt(500));
    });
    EXPECT_FINISHED(outcome);
    const size_t notice = streamed.find(" bytes of log left out]");
    ASSERT_NE(notice, std::string::npos) << streamed;
    EXPECT_GT(streamed.find("[Burst] \x1b[0mtail\r\n"), notice);
    EXPECT_THAT(streamed, HasSubstr("[Burst] \x1b[0mline 00 "));
    // What is left out is the end of the burst, so the last line never arrives.
    EXPECT_THAT(streamed, Not(HasSubstr("line 59")));
    // Whole lines, in order, up to the gap.
    const std::string shown = streamed.substr(0, notice);
    int expected = 0;
    for (size_t at = shown.find("line "); at != std::string::npos; at = shown.find("line ", at + 1)) {
        EXPECT_EQ(shown.substr(at, 7), "line " + std::string(expected < 10 ? "0" : "") + std::to_string(expected));
        ++expected;
    }
    EXPECT_GT(expected, 0);
}

// The crash report reaches every log handler with interrupts masked; a full
// pipe must not keep it from the halt.
TEST_F(CommandsTest, CrashWhileLoggingIntoAFullPipeStillHalts) {
    auto outcome = run_kernel([&] {
        open_shell();
        shell->type("log\r");
        ASSERT_TRUE(shell->wait_output("Press CTRL+C to stop...\r\n", 500));
        for (int i = 0; i < 60; ++i) {
            kesu_log_print_format(KesuLogLevelError, "Burst", "line %02d %s", i, "..............................");
        }
        // The pipe is still full from the burst when the crash report goes out, and the halt must
        // still carry the crash message.
        kesu_crash("boom");
    });
    EXPECT_HALT(outcome, "boom");
}

// --- uptime, echo, free, free_blocks, crash -------------------------------------------------------

struct UptimeCase {
    const char* name;
    uint32_t seconds;
    std::string shown;
};

class UptimeTest : public CommandsTest, public ::testing::WithParamInterface<UptimeCase> {};

TEST_P(UptimeTest, ShowsDaysHoursMinutesAndSecondsWithoutALineEnd) {
    const UptimeCase& c = GetParam();
    std::string shown;
    auto outcome = run_kernel([&] {
        open_shell();
        // With the link idle, so that no time-out of it is pending.
        advance_ms(200);
        // Sets the tick to the case's seconds in milliseconds. 1000000 s gives 10^9 ticks, which
        // still fits in uint32_t.
        rtos::kernel_set_tick_for_test(c.seconds * 1000u);
        shown = shell->run("uptime");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(shown, c.shown);
}

// 90061 = 86400 + 3600 + 60 + 1. 1000000 = 11 * 86400 + 13 * 3600 + 46 * 60 + 40.
INSTANTIATE_TEST_SUITE_P(Cases, UptimeTest,
                         ::testing::Values(UptimeCase{"OneOfEach", 90061, "Uptime: 01d 01h 01m 01s"},
                                           UptimeCase{"JustUnderADay", 86399, "Uptime: 00d 23h 59m 59s"},
                                           UptimeCase{"Weeks", 1000000, "Uptime: 11d 13h 46m 40s"}),
                         wren::test::CaseName());

TEST_F(CommandsTest, EchoPrintsItsArgumentsOrAnEmptyLine) {
    std::string none;
    std::string words;
    auto outcome = run_kernel([&] {
        open_shell();
        none = shell->run("echo");
        // Both spaces between the words survive, because the arguments are printed as typed.
        words = shell->run("echo hello  world");
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(none, "\r\n");
    EXPECT_EQ(words, "hello  world\r\n");
}

TEST_F(CommandsTest, DeviceInfoPrintsEveryPropertyAsAPaddedKeyAndItsValue) {
    std::string shown;
    auto outcome = run_kernel([&] {
        open_shell();
        // The Wi-Fi service starts the NWP and then publishes "wifi".
        kesu_record_open("wifi");
        shown = shell->run("device_info", 5000);
    });
    EXPECT_FINISHED(outcome);
    std::vector<std::string> lines;
    // Splits the output on CR LF and fails if any text is left over without one.
    for (size_t at = 0; at < shown.size();) {
        const size_t end = shown.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
        lines.push_back(shown.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 26u) << shown;
    EXPECT_EQ(lines.front().substr(0, 32), "sl_firmware_commit            : ");
    EXPECT_EQ(lines[12], "sl_nwp_firmware               : 1711.2.14.5.0.0.8");
    EXPECT_EQ(lines.back(), "sl_mbr_variant                : 01");
    for (const std::string& line : lines) {
        // Every key is padded to 30 columns, so ": " sits at columns 30 and 31.
        EXPECT_EQ(line.substr(30, 2), ": ") << line;
    }
}

TEST_F(CommandsTest, FreeShowsTheHeapAndPoolFigures) {
    std::string shown;
    size_t free_after = 0;
    auto outcome = run_kernel([&] {
        open_shell();
        shown = shell->run("free");
        free_after = memmgr_get_free_heap();
    });
    EXPECT_FINISHED(outcome);
    size_t free_heap = 0;
    size_t total = 0;
    size_t minimum = 0;
    size_t max_block = 0;
    // The pool figures start at 1, so a 0 afterwards shows the value was really parsed.
    size_t pool = 1;
    size_t pool_block = 1;
    ASSERT_EQ(sscanf(shown.c_str(),
                     "Free heap size: %zu\r\nTotal heap size: %zu\r\nMinimum heap size: %zu\r\n"
                     "Maximum heap block: %zu\r\nPool free: %zu\r\nMaximum pool block: %zu\r\n",
                     &free_heap, &total, &minimum, &max_block, &pool, &pool_block),
              6)
        << shown;
    EXPECT_TRUE(shown.ends_with("Maximum pool block: 0\r\n")) << shown;
    // The same heap total that the top report's heap line shows.
    EXPECT_EQ(total, 156524u);
    EXPECT_LE(minimum, free_heap);
    EXPECT_LE(max_block, free_heap);
    EXPECT_LT(free_heap, total);
    // Taken while the command's thread still held its stack.
    EXPECT_LT(free_heap, free_after);
    EXPECT_EQ(pool, 0u);
    EXPECT_EQ(pool_block, 0u);
}

TEST_F(CommandsTest, FreeBlocksListsEveryFreeBlockWithItsSize) {
    std::string shown;
    auto outcome = run_kernel([&] {
        open_shell();
        shown = shell->run("free_blocks");
    });
    EXPECT_FINISHED(outcome);
    std::istringstream lines(shown);
    std::string line;
    int blocks = 0;
    // getline splits at LF and leaves each line's CR in place, which the pattern expects at the
    // end.
    while (std::getline(lines, line)) {
        EXPECT_THAT(line, ::testing::MatchesRegex("A [0-9A-F]{8} S [0-9]+\r")) << line;
        ++blocks;
    }
    EXPECT_GT(blocks, 0);
}

TEST_F(CommandsTest, CrashStopsTheSystemOnPurpose) {
    auto outcome = run_kernel([&] {
        open_shell();
        shell->type("crash\r");
        advance_ms(500);
    });
    EXPECT_HALT(outcome, "Crash CLI command invoked");
}

}  // namespace
}  // namespace cli_intercom_test
