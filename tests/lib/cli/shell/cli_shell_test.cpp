// The shell driven like a user at a terminal: the test holds one end of a
// pipe, sends key sequences into it and feeds everything the shell writes
// to a small VT100 screen, then checks what a user would see (the text of
// the prompt line, the cursor column, the menu below it) in simulated time.
#include "lib/cli/shell/cli_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/cli/cli_registry.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/thread.h"
#include "tests/lib/cli/shell/terminal.h"
#include "tests/lib/containers/test_thread.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using wren::test::KesuTest;
using wren::test::Terminal;
using wren::test::TestThread;

// Adds nothing to KesuTest. Each test runs its body through run_kernel, copies what it wants to
// check into locals captured by reference, and asserts on them once the kernel outcome is known.
class CliShellTest : public KesuTest {};

// Keys as a terminal sends them.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kRight = "\x1b[C";
const std::string kLeft = "\x1b[D";
const std::string kHome = "\x1b[H";
const std::string kEnd = "\x1b[F";
const std::string kCtrlLeft = "\x1b[1;5D";
const std::string kCtrlRight = "\x1b[1;5C";
const std::string kBackspace = "\x08";
const std::string kDel = "\x7f";
const std::string kCtrlC = "\x03";
const std::string kCtrlD = "\x04";
const std::string kCtrlL = "\x0c";
const std::string kCtrlW = "\x17";
const std::string kTab = "\t";
const std::string kEnter = "\r";
const std::string kEsc = "\x1b";

// What a prompt of "917" looks like on screen: the shell appends ">: " to the prompt text, as the
// test without a prompt shows. Its length, 6, is the column offset added in every cursor check
// below.
const std::string kPrompt = "917>: ";

// Command bodies and greetings run on firmware threads whose standard output
// is the pipe; test code reaches it directly.
void say(const std::string& text) {
    // Writes to whatever the calling thread's standard output is. In a command attached to the
    // pipe the bytes reach the session's drain. With CliCommandFlagDontAttachStdio they land in
    // the log instead, as the placement cases check.
    kesu_thread_stdout_write(text.data(), text.size());
}

std::string current_thread_name() {
    // A thread without a name gives a null pointer here; it is turned into an empty string so
    // comparisons with std::string stay defined.
    const char* name = kesu_thread_get_name(kesu_thread_get_current_id());
    return name != nullptr ? name : "";
}

void greet(void* /*context*/) {
    // Used as the greeting callback of every Session. Its text is the first thing on screen,
    // followed by CRLF and the prompt.
    say("Hello from the shell");
}

// One user at one shell. Lives inside a kernel body.
class Session {
public:
    // `check_heap`: whether closing checks that the heap is back where it
    // was; only meaningful while this is the only session.
    explicit Session(CliRegistry* registry, const char* prompt = "917", bool check_heap = true)
        : check_heap_(check_heap) {
        // Sampled before the pipe and shell exist, so close() compares against a heap that holds
        // nothing this session made.
        heap_before_ = memmgr_get_free_heap();
        // bobs_side goes to the shell and alices_side stays with the test as the user's end of the
        // line.
        pipe_ = pipe_alloc(1024, 1);
        // The greeting gets a null context, and the last argument is null as well.
        shell_ = cli_shell_alloc(greet, nullptr, pipe_.bobs_side, registry, nullptr);
        cli_shell_set_prompt(shell_, prompt);
        // The shell frees bobs_side itself when it exits. close() therefore frees only alices_side
        // (through hang_up), and the heap can still balance.
        cli_shell_free_pipe_on_exit(shell_);
        cli_shell_start(shell_);
        // Returns only after the greeting and first prompt have been drained, so every test starts
        // from a screen that already shows the prompt.
        settle();
    }
    ~Session() {
        // Safe after an explicit close(), because closed_ turns the second call into a no-op.
        close();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the keys at once, then lets the shell work until it is quiet.
    void type(const std::string& keys) {
        // pipe_send must take every byte in one call. Longer input goes through type_long, which
        // cuts it into 512-byte pieces.
        EXPECT_EQ(pipe_send(pipe_.alices_side, keys.data(), keys.size()), keys.size());
        settle();
    }
    // Each chunk on its own, with time between them (a lone ESC needs it).
    void type_each(const std::vector<std::string>& chunks) {
        // Because type() settles after every chunk, a case such as {"a", kEsc, "b"} delivers the
        // ESC followed by at least 20 ms of quiet before "b" arrives.
        for (const std::string& chunk : chunks) {
            type(chunk);
        }
    }
    void settle() {
        // Waits in 20 ms steps and stops after the first step in which nothing could be read, so
        // the shell counts as quiet only after a full delay with no output.
        do {
            kesu_delay_ms(20);
        } while (drain());
    }
    // The user hangs up: the shell ends once it has processed what is left.
    void hang_up() {
        // Freeing alices_side breaks the pipe for the shell. hung_up_ keeps close(), which calls
        // this too, from freeing that end a second time.
        if (!hung_up_) {
            pipe_free(pipe_.alices_side);
            hung_up_ = true;
        }
    }
    // Ends the session and checks that the shell gave back all it took.
    void close() {
        // Makes close() idempotent, both for an explicit call followed by the destructor and for
        // hang_up then close.
        if (closed_) {
            return;
        }
        hang_up();
        // Join waits for the shell thread to finish whatever input is left and see the broken
        // pipe; only after that may the shell be freed.
        cli_shell_join(shell_);
        cli_shell_free(shell_);
        closed_ = true;
        // Turned off when two sessions are alive at once: the other session's allocations move the
        // free heap, so the numbers would not match.
        if (check_heap_) {
            EXPECT_EQ(memmgr_get_free_heap(), heap_before_) << "the shell leaked";
        }
        // Checked on every close, so any test whose output leaves something in the screen's
        // unknown() list fails here, whatever else it asserts.
        EXPECT_THAT(screen_.unknown(), IsEmpty());
    }
    // Waits for the shell to end on its own (exit, Ctrl+D).
    bool ended_within(uint32_t ms) {
        // Polls in 10 ms steps and drains each time, so output the shell writes on its way out
        // reaches the screen. It returns false once about ms milliseconds have passed without the
        // pipe breaking.
        for (uint32_t waited = 0; waited < ms; waited += 10) {
            drain();
            // The shell frees its own end on exit, which alices_side sees as PipeStateBroken. The
            // second drain picks up bytes that arrived between the first drain and the state
            // check.
            if (pipe_state(pipe_.alices_side) == PipeStateBroken) {
                drain();
                return true;
            }
            kesu_delay_ms(10);
        }
        return false;
    }

    Terminal& screen() {
        return screen_;
    }
    const std::string& raw() const {
        return raw_;
    }
    CliShell* shell() {
        return shell_;
    }
    PipeSide* user_end() {
        // Lets a test write keys without settling, as the hang-up test does, so the shell gets
        // input and hang-up back to back.
        return pipe_.alices_side;
    }
    // The prompt line as the user sees it, and whether the shell's own
    // rendering of its line (Ctrl+L redraws it from what it holds) agrees.
    std::string line() {
        // Returns whichever row holds the cursor. While a command writes without a line end, this
        // is the command's text rather than a prompt.
        return screen_.current_row();
    }

private:
    bool drain() {
        // Reads exactly what is available now and never blocks. The return value drives settle's
        // loop: true means something arrived and another wait follows.
        const size_t available = pipe_bytes_available(pipe_.alices_side);
        if (available == 0) {
            return false;
        }
        std::string chunk(available, '\0');
        // Resized to what pipe_receive actually returned, in case fewer bytes came back than were
        // reported available.
        chunk.resize(pipe_receive(pipe_.alices_side, chunk.data(), chunk.size()));
        // Every byte goes both into raw_, for exact-byte checks, and through the screen, for what
        // a user would see.
        raw_ += chunk;
        screen_.feed(chunk);
        return true;
    }

    // Holds both ends. The shell owns bobs_side once cli_shell_free_pipe_on_exit is called; the
    // test owns alices_side until hang_up.
    PipeSideBundle pipe_{};
    CliShell* shell_ = nullptr;
    Terminal screen_;
    // Every byte the shell has written, in order. Tests save its size before a key and take substr
    // from there to isolate that key's output.
    std::string raw_;
    bool check_heap_;
    size_t heap_before_ = 0;
    bool hung_up_ = false;
    bool closed_ = false;
};

// Names in the menu rows below `prompt_row` (three cells of 30 columns).
std::vector<std::string> menu_names(const Terminal& screen, size_t prompt_row) {
    std::vector<std::string> names;
    // Scans every row from just under the prompt to the bottom of the screen, so anything printed
    // under the prompt is read as menu names.
    for (size_t r = prompt_row + 1; r < screen.rows(); ++r) {
        const std::string row = screen.row(r);
        for (size_t column = 0; column < row.size(); column += 30) {
            std::string cell = row.substr(column, 30);
            // On an all-blank cell find_last_not_of gives npos, and npos + 1 wraps to 0, which
            // erases the whole cell; the cell is then skipped as empty.
            cell.erase(cell.find_last_not_of(' ') + 1);
            if (!cell.empty()) {
                names.push_back(cell);
            }
        }
    }
    return names;
}

// Index of the highlighted menu candidate, or -1.
int menu_selection(const Terminal& screen, size_t prompt_row) {
    for (size_t r = prompt_row + 1; r < screen.rows(); ++r) {
        const size_t column = screen.reversed_column(r);
        if (column != std::string::npos) {
            // The index is row-major with three cells per row. A highlight on the third menu row
            // (r - prompt_row - 1 = 2) at column 0 gives 2 * 3 + 0 = 6; at column 30 it gives 7.
            return static_cast<int>((r - prompt_row - 1) * 3 + column / 30);
        }
    }
    return -1;
}

// Lets registry_of create commands that exist for completion, help and lookup but do nothing when
// run.
void noop_command(PipeSide*, KesuString*, void*) {}

// Counts its runs in the int its context points to.
void counting_command(PipeSide*, KesuString*, void* context) {
    // The context must point to an int that outlives the kernel run; the tests keep it in the test
    // body.
    ++*static_cast<int*>(context);
}

// The caller frees the result with cli_registry_free. Each test does this only after its session's
// block has closed the shell.
CliRegistry* registry_of(std::initializer_list<const char*> names) {
    CliRegistry* registry = cli_registry_alloc();
    for (const char* name : names) {
        cli_registry_add_command(registry, name, CliCommandFlagDefault, noop_command, nullptr);
    }
    return registry;
}

// --- Start ------------------------------------------------------------------------------

TEST_F(CliShellTest, GreetsThenPromptsOnANewLine) {
    std::string raw;
    std::vector<std::string> rows;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            Session session(registry);
            // Copied while still inside the session's scope, because the session and its screen
            // are destroyed before run_kernel returns.
            raw = session.raw();
            rows = {session.screen().row(0), session.screen().row(1)};
            EXPECT_EQ(session.screen().cursor_column(), kPrompt.size());
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // Before any key is typed, the shell has written nothing but the greeting, a CRLF and the
    // prompt.
    EXPECT_EQ(raw, "Hello from the shell\r\n917>: ");
    EXPECT_THAT(rows, ElementsAre("Hello from the shell", "917>: "));
    EXPECT_THAT(log_text(), HasSubstr("[CliShell] \x1b[0mStarted"));
    EXPECT_THAT(log_text(), HasSubstr("[CliShell] \x1b[0mStopped"));
}

TEST_F(CliShellTest, WithoutAPromptTheLineStartsWithTheMarkerAlone) {
    std::string line;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            // A null prompt stays null, and the line begins with ">: " alone. After "ab" the
            // cursor is at 3 + 2 = 5.
            Session session(registry, nullptr);
            EXPECT_EQ(cli_shell_get_prompt(session.shell()), nullptr);
            session.type("ab");
            line = session.line();
            EXPECT_EQ(session.screen().cursor_column(), 5u);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(line, ">: ab");
}

TEST_F(CliShellTest, ShellOnABrokenPipeEndsAtOnceAndFreesItsEnd) {
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        PipeSideBundle pipe = pipe_alloc(64, 1);
        CliShell* shell = cli_shell_alloc(greet, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell);
        // The user's end is freed before the shell starts, so the shell's first read already meets
        // a broken pipe. Join returns, and expect_heap_balanced checks the whole run for
        // leftovers.
        pipe_free(pipe.alices_side);
        cli_shell_start(shell);
        cli_shell_join(shell);
        cli_shell_free(shell);
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CliShellTest, ChangingThePromptOfARunningShellStopsTheSystem) {
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        // Kept where the leak checker sees it: the body never returns from
        // the halt, so the session is never destroyed.
        static Session* session = nullptr;
        session = new Session(registry);
        // Setting the prompt after cli_shell_start trips a kesu_check, and the kernel halts;
        // EXPECT_HALT matches that message.
        cli_shell_set_prompt(session->shell(), "other");
    });
    EXPECT_HALT(outcome, "kesu_check failed");
}

// --- Line editing and history ------------------------------------------------------------

struct LineCase {
    std::string name;
    std::vector<std::string> keys;  // sent one after the other, with time between
    std::string line;               // the prompt line's text after the prompt
    // SIZE_MAX stands for the end of `line`; the test resolves it to line.size() before comparing
    // columns.
    size_t cursor;                  // cursor index in it (SIZE_MAX: at its end)
    // How many bell characters the screen has counted by the end of the keys. It defaults to 0 for
    // cases that must ring none.
    int bells = 0;
};

class LineEditTest : public KesuTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineEditTest, ShowsTheLineAndCursorAndRedrawsTheSame) {
    const LineCase& param = GetParam();
    const size_t cursor = param.cursor == SIZE_MAX ? param.line.size() : param.cursor;
    auto outcome = run_kernel([&] {
        // History cases also type unregistered lines such as "x" and "c0", and those are recalled
        // all the same. History keeps a run line whether or not it names a command.
        CliRegistry* registry = registry_of({"one", "two"});
        {
            Session session(registry);
            session.type_each(param.keys);
            EXPECT_EQ(session.line(), kPrompt + param.line);
            EXPECT_EQ(session.screen().cursor_column(), kPrompt.size() + cursor);
            EXPECT_EQ(session.screen().bells(), param.bells);
            // Ctrl+L redraws the line from what the editor holds: the screen
            // must have been telling the truth.
            session.type(kCtrlL);
            // Ctrl+L clears the screen and redraws the line at the top, so the prompt is back on
            // row 0 whatever scrolled before.
            EXPECT_EQ(session.screen().cursor_row(), 0u);
            EXPECT_EQ(session.line(), kPrompt + param.line);
            EXPECT_EQ(session.screen().cursor_column(), kPrompt.size() + cursor);
            // The redraw leaves nothing under the line, for example no remains of a history entry
            // or an error message.
            EXPECT_TRUE(session.screen().below_cursor_is_blank());
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
}

// Word moves stop at the edges of runs. In "ab cd", the first Ctrl+Left from the end lands at 3
// and the second at 2, so it crosses the space and stops. In "a.,b", Ctrl+Right from index 1 stops
// at 3, after the ".," run. With the cursor at 4 in "ab cd", Ctrl+W deletes only "c", leaving "ab
// d" with the cursor at 3.
INSTANTIATE_TEST_SUITE_P(
    Editing, LineEditTest,
    ::testing::Values(LineCase{"TypedTextIsEchoed", {"hello"}, "hello", SIZE_MAX},
                      LineCase{"InsertInTheMiddle", {"helo", kLeft, "l"}, "hello", 4},
                      LineCase{"LeftStopsAtTheStart", {"ab", kLeft + kLeft + kLeft}, "ab", 0},
                      LineCase{"RightStopsAtTheEnd", {"ab", kLeft, kRight + kRight}, "ab", 2},
                      LineCase{"HomeThenType", {"bc", kHome, "a"}, "abc", 1},
                      LineCase{"EndAfterHome", {"abc", kHome, kEnd, "d"}, "abcd", 4},
                      LineCase{"BackspaceInTheMiddle", {"abcd", kLeft + kLeft, kBackspace}, "acd", 1},
                      LineCase{"BackspaceBeforeTheLastCharacter", {"abc", kLeft, kBackspace}, "ac", 1},
                      LineCase{"DelDeletesLikeBackspace", {"abc", kDel}, "ab", 2},
                      LineCase{"BackspaceOnAnEmptyLineRingsTheBell", {kBackspace}, "", 0, 1},
                      LineCase{"BackspaceAtTheStartRingsTheBell", {"ab", kHome, kBackspace}, "ab", 0, 1},
                      LineCase{"CtrlLeftFromTheEndOfAWordGoesToItsStart", {"abc", kCtrlLeft}, "abc", 0},
                      LineCase{"CtrlRightStopsAtTheEndOfTheRun", {"ab cd", kHome, kCtrlRight}, "ab cd", 2},
                      LineCase{"CtrlLeftTwiceCrossesOnlyTheSpaces", {"ab cd", kCtrlLeft, kCtrlLeft}, "ab cd", 2},
                      LineCase{"CtrlRightOverPunctuation", {"a.,b", kHome, kRight, kCtrlRight}, "a.,b", 3},
                      LineCase{"CtrlWDeletesTheRunBeforeTheCursor", {"ab cd", kCtrlW}, "ab ", 3},
                      LineCase{"CtrlWInTheMiddle", {"ab cd", kLeft, kCtrlW}, "ab d", 3},
                      LineCase{"ControlAndAltKeysAreNotInserted", {"a\x01", kEsc + "x"}, "a", 1},
                      LineCase{"LoneEscIsIgnoredByTheEditor", {"a", kEsc, "b"}, "ab", 2},
                      LineCase{"UnrecognisedSequenceIsDropped", {"a", "\x1b[1~", "b"}, "ab", SIZE_MAX}),
    wren::test::CaseName());

// Recall worked through: ten commands c0 to c9 and twelve Ups stop at c1, so nine are kept and c0
// is gone. Recalling "abc", editing it to "abd" and running it makes "abd" the newest entry while
// "abc" stays one further back, unchanged. Repeated or padded lines are stored once and trimmed.
INSTANTIATE_TEST_SUITE_P(
    History, LineEditTest,
    ::testing::Values(
        LineCase{"UpShowsTheLastCommand", {"one\r", "two\r", kUp}, "two", SIZE_MAX},
        LineCase{"UpTwiceShowsTheOneBefore", {"one\r", "two\r", kUp, kUp}, "one", SIZE_MAX},
        LineCase{"UpStopsAtTheOldest", {"one\r", "two\r", kUp, kUp, kUp}, "one", SIZE_MAX},
        LineCase{"DownReturnsToTheLineBeingTyped", {"one\r", "par", kUp, kDown}, "par", SIZE_MAX},
        LineCase{"RepeatedCommandIsFirst", {"x\r", "y\r", "x\r", kUp}, "x", SIZE_MAX},
        LineCase{"RepeatedCommandIsKeptOnce", {"x\r", "y\r", "x\r", kUp, kUp, kUp}, "y", SIZE_MAX},
        LineCase{"OnlyTheLastNineCommandsAreKept",
                 {"c0\r", "c1\r", "c2\r", "c3\r", "c4\r", "c5\r", "c6\r", "c7\r", "c8\r", "c9\r",
                  kUp + kUp + kUp + kUp + kUp + kUp + kUp + kUp + kUp + kUp + kUp + kUp},
                 "c1",
                 SIZE_MAX},
        LineCase{"EditedRecallIsTheNewestEntry", {"abc\r", kUp, kBackspace + "d\r", kUp}, "abd", SIZE_MAX},
        LineCase{"RecalledEntryStaysAsItWas", {"abc\r", kUp, kBackspace + "d\r", kUp, kUp}, "abc", SIZE_MAX},
        LineCase{"BlankLineIsNotKept", {"one\r", "   \r", kUp}, "one", SIZE_MAX},
        LineCase{"CommandIsKeptTrimmed", {"  one  \r", kUp}, "one", SIZE_MAX},
        LineCase{"CtrlCKeepsTheHistory", {"one\r", "ab", kCtrlC, kUp}, "one", SIZE_MAX},
        LineCase{"CursorMovesWithinARecalledEntry", {"abc\r", kUp, kLeft, "X"}, "abXc", 3}),
    wren::test::CaseName());

// What a terminal receives for one key: the exact sequences, which any
// VT100 terminal must render as the screen tests above expect.
struct WireCase {
    // Sent with type_each before the measured key, so each chunk is settled and its output
    // excluded.
    std::string name;
    std::vector<std::string> before;
    std::string key;
    std::string output;
};

class KeyOutputTest : public KesuTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(KeyOutputTest, WritesTheseBytes) {
    const WireCase& param = GetParam();
    std::string output;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha", "beta", "bravo"});
        {
            Session session(registry);
            session.type_each(param.before);
            // Measured after the `before` keys have settled, so `output` holds only what the
            // single key caused.
            const size_t before = session.raw().size();
            session.type(param.key);
            output = session.raw().substr(before);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(output, param.output);
}

// Column numbers in these sequences are 1-based and include the 6-column prompt. Home after "ab"
// goes to column 7, End to 9 (6 + 2 + 1), Ctrl+W on "ab cd" goes back to 10 where "cd" began, and
// Ctrl+L with the cursor at index 1 ends at column 8. Up redraws the whole line from column 1:
// prompt, then entry, then the rest of the row cleared.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyOutputTest,
    ::testing::Values(
        WireCase{"InsertAtTheEndEchoes", {"ab"}, "c", "c"},
        WireCase{"InsertInTheMiddleUsesInsertMode", {"ac", kLeft}, "b", "\x1b[4hb\x1b[4l"},
        WireCase{"BackspaceInTheMiddleRedrawsTheRest", {"abcd", kLeft + kLeft}, kBackspace, "\x1b[1Dcd\x1b[0K\x1b[2D"},
        WireCase{"BackspaceAtTheEnd", {"ab"}, kBackspace, "\x1b[1D\x1b[0K"},
        WireCase{"BackspaceAtTheStartRings", {}, kBackspace, "\a"}, WireCase{"Left", {"ab"}, kLeft, "\x1b[1D"},
        WireCase{"LeftAtTheStartPrintsNothing", {}, kLeft, ""}, WireCase{"Right", {"ab", kHome}, kRight, "\x1b[1C"},
        WireCase{"Home", {"ab"}, kHome, "\x1b[7G"}, WireCase{"End", {"ab", kHome}, kEnd, "\x1b[9G"},
        WireCase{"CtrlRight", {"ab cd", kHome}, kCtrlRight, "\x1b[9G"},
        WireCase{"UpShowsTheEntry", {"one\r"}, kUp, "\x1b[1G917>: one\x1b[0K"},
        WireCase{"UpWithoutHistoryPrintsNothing", {}, kUp, ""},
        WireCase{"CtrlW", {"ab cd"}, kCtrlW, "\x1b[10G\x1b[0K\x1b[10G"},
        WireCase{"CtrlC", {"ab"}, kCtrlC, "^C\r\n917>: "},
        WireCase{"CtrlL", {"ab", kLeft}, kCtrlL, "\x1b[2J\x1b[3J\x1b[1;1H917>: ab\x1b[8G"},
        WireCase{"TabWithOneCandidate", {"al"}, kTab, "\x1b[7Galpha\x1b[0K"},
        WireCase{"EscClosesTheMenu", {"b", kTab}, kEsc, "\x1b[8G\x1b[0J\x1b[8G"},
        WireCase{
            "EnterRunsTheLine", {"x"}, kEnter, "\r\n\x1b[31mcould not find command `x`, try `help`\x1b[0m\r\n917>: "}),
    wren::test::CaseName());

// --- Bounds: nothing typed or pasted may take the heap ---------------------------------------

// Records the arguments of each run.
void recording_command(PipeSide*, KesuString* args, void* context) {
    // Copies the argument text at call time. The vector the context points to must outlive every
    // run.
    static_cast<std::vector<std::string>*>(context)->emplace_back(kesu_string_get_cstr(args));
}

// Sends `keys` in pieces the pipe can take, letting the shell work between.
void type_long(Session& session, const std::string& keys) {
    // Each piece is at most 512 bytes and the last may be shorter; every piece settles before the
    // next, so the pipe never has to hold the whole input.
    for (size_t at = 0; at < keys.size(); at += 512) {
        session.type(keys.substr(at, 512));
    }
}

size_t count_of(const std::string& text, char c) {
    // Used to count bell characters in everything the shell has written.
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

TEST_F(CliShellTest, ALineStopsAtItsLimitRingingTheBellOnceForTheExcess) {
    std::vector<std::string> runs;
    size_t bells_at_limit = 0;
    size_t bells_after = 0;
    size_t lowest_free = 0;
    size_t heap_before = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "take", CliCommandFlagDefault, recording_command, &runs);
        {
            Session session(registry);
            // Taken once the session exists, so the heap comparison below covers only what typing
            // costs.
            heap_before = memmgr_get_free_heap();
            // A paste ten times the limit, without a line end.
            type_long(session, "take " + std::string(10 * CLI_SHELL_LINE_MAX, 'x'));
            bells_at_limit = count_of(session.raw(), '\a');
            lowest_free = memmgr_get_minimum_free_heap();
            // Room again for one character: the next goes in, the one after
            // rings again.
            session.type(kBackspace + "yz\r");
            bells_after = count_of(session.raw(), '\a');
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(bells_at_limit, 1u);
    EXPECT_EQ(bells_after, 2u);
    ASSERT_EQ(runs.size(), 1u);
    // The command gets what follows "take ". The full line is 5 + (CLI_SHELL_LINE_MAX - 6) + 1 =
    // CLI_SHELL_LINE_MAX characters, the most a line holds.
    EXPECT_EQ(runs[0], std::string(CLI_SHELL_LINE_MAX - 6, 'x') + "y");
    // The line and its echo, not the paste.
    EXPECT_GT(lowest_free + 3 * CLI_SHELL_LINE_MAX, heap_before);
}

TEST_F(CliShellTest, HistoryKeepsNoMoreThanItsBudgetOfText) {
    std::string recalled_oldest;
    std::string recalled_short;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"one"});
        {
            Session session(registry);
            // Long commands, each a third of the history's budget and more:
            // only two fit.
            const size_t length = CLI_SHELL_HISTORY_BYTES_MAX / 3 + 10;
            for (char c : {'a', 'b', 'c', 'd'}) {
                type_long(session, std::string(length, c) + "\r");
            }
            // Four Ups in a history holding only "c…" and "d…" stop at "c…", the oldest kept; "a…"
            // and "b…" were pushed out.
            session.type(kUp + kUp + kUp + kUp);
            recalled_oldest = session.line();
            // Ctrl+C drops the recalled line before "one" is typed and run. The Up after it shows
            // "one" as the newest entry.
            session.type(kCtrlC + "one\r" + kUp);
            recalled_short = session.line();
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(recalled_oldest, kPrompt + std::string(CLI_SHELL_HISTORY_BYTES_MAX / 3 + 10, 'c'));
    EXPECT_EQ(recalled_short, kPrompt + "one");
}

TEST_F(CliShellTest, CtrlCAbandonsTheLineOnANewPrompt) {
    std::vector<std::string> rows;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            Session session(registry);
            session.type("abc" + kCtrlC);
            session.type("x\r");
            // Starts at row 1 because row 0 holds the greeting.
            for (size_t r = 1; r < session.screen().rows(); ++r) {
                rows.push_back(session.screen().row(r));
            }
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // "^C" stays on the abandoned row and the next prompt starts a new one. The abandoned text is
    // not run: the only error is for "x".
    EXPECT_THAT(rows, ElementsAre("917>: abc^C", "917>: x", "could not find command `x`, try `help`", "917>: "));
}

TEST_F(CliShellTest, BlankLinePrintsANewPromptAndRunsNothing) {
    int runs = 0;
    std::string raw_after;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "run", CliCommandFlagDefault, counting_command, &runs);
        {
            Session session(registry);
            const size_t before = session.raw().size();
            session.type("   \r");
            raw_after = session.raw().substr(before);
            // With nothing in history, Up changes nothing and Enter sends another blank line.
            session.type(kUp + "\r");  // nothing to recall: an empty line again
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // Only the echoed spaces, CRLF and a prompt: a blank line is not looked up as a command, so no
    // error appears.
    EXPECT_EQ(raw_after, "   \r\n917>: ");
    EXPECT_EQ(runs, 0);
}

TEST_F(CliShellTest, RecalledCommandRunsAgain) {
    int runs = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "run", CliCommandFlagDefault, counting_command, &runs);
        {
            Session session(registry);
            session.type("run\r");
            // Up recalls "run" and Enter runs it, so the counter reaches 2.
            session.type(kUp + kEnter);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(runs, 2);
}

TEST_F(CliShellTest, LongPromptIsCutAndTheCursorStillLandsRight) {
    std::string line;
    size_t column = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            Session session(registry, "a-rather-long-prompt-for-a-small-shell");
            session.type("xyz" + kHome + kRight);
            line = session.line();
            column = session.screen().cursor_column();
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // The 38-character prompt is cut to its first 30 characters and shown without ">: ", and the
    // typed text follows at once.
    EXPECT_EQ(line, "a-rather-long-prompt-for-a-smaxyz");
    // Home then Right puts the cursor at index 1 of "xyz", so it sits at 30 + 1 = 31.
    EXPECT_EQ(column, 31u);
}

// --- Completions -----------------------------------------------------------------------------

TEST_F(CliShellTest, TabWithOneCandidateCompletesInPlace) {
    std::string line;
    size_t column = 0;
    bool menu_shown = true;
    int runs = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"beta", "bravo"});
        cli_registry_add_command(registry, "alpha", CliCommandFlagDefault, counting_command, &runs);
        {
            Session session(registry);
            // Only "alpha" starts with "al", so it replaces the word in place and the cursor lands
            // at 6 + 5.
            session.type("al" + kTab);
            line = session.line();
            column = session.screen().cursor_column();
            menu_shown = !session.screen().below_cursor_is_blank();
            // Enter runs the completed "alpha", so the counter reaches 1.
            session.type(kEnter);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(line, "917>: alpha");
    EXPECT_EQ(column, kPrompt.size() + 5);
    EXPECT_FALSE(menu_shown);
    EXPECT_EQ(runs, 1);
}

TEST_F(CliShellTest, TabWithSeveralCandidatesOpensAMenuThatTabAndEnterUse) {
    std::vector<std::string> menu;
    std::vector<int> selections;
    std::string highlighted;
    std::string line;
    bool menu_left = true;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha", "beta", "bravo", "bison"});
        {
            Session session(registry);
            session.type("b" + kTab);
            // Recorded while the menu is open. Later checks expect the cursor never to leave this
            // row while the highlight moves.
            const size_t prompt_row = session.screen().cursor_row();
            menu = menu_names(session.screen(), prompt_row);
            // The first candidate is highlighted as soon as the menu opens, while the line still
            // reads "b".
            selections.push_back(menu_selection(session.screen(), prompt_row));
            EXPECT_EQ(session.line(), "917>: b");
            EXPECT_EQ(session.screen().cursor_column(), kPrompt.size() + 1);
            session.type(kTab);  // next candidate
            selections.push_back(menu_selection(session.screen(), prompt_row));
            EXPECT_EQ(session.screen().cursor_row(), prompt_row);
            // Candidate 1 is in the first menu row, so that row's reversed text is the highlighted
            // name.
            highlighted = session.screen().reversed(prompt_row + 1);
            highlighted.erase(highlighted.find_last_not_of(' ') + 1);
            session.type(kEnter);  // takes the candidate, runs nothing
            line = session.line();
            menu_left = !session.screen().below_cursor_is_blank();
            // The prompt is part of `line`, so the cursor column equals its whole length: the
            // cursor sits right after the taken name.
            EXPECT_EQ(session.screen().cursor_column(), line.size());
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // "alpha" is left out because it does not start with "b"; the order is not fixed, so the match
    // is unordered.
    EXPECT_THAT(menu, UnorderedElementsAre("beta", "bravo", "bison"));
    EXPECT_THAT(selections, ElementsAre(0, 1));
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(highlighted, menu[1]);
    EXPECT_EQ(line, kPrompt + menu[1]);
    EXPECT_FALSE(menu_left);
}

TEST_F(CliShellTest, TabOnAnEmptyLineListsGlobalCommandsThenTheBuiltIns) {
    std::vector<std::string> menu;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha", "beta", "gamma", "delta"});
        {
            Session session(registry);
            session.type(kTab);
            menu = menu_names(session.screen(), session.screen().cursor_row());
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // Four registered names plus three built-ins ("help", "?", "exit") make 7. The registered ones
    // fill the first four positions.
    ASSERT_EQ(menu.size(), 7u);
    EXPECT_THAT(std::vector<std::string>(menu.begin(), menu.begin() + 4),
                UnorderedElementsAre("alpha", "beta", "gamma", "delta"));
    EXPECT_THAT(std::vector<std::string>(menu.begin() + 4, menu.end()), UnorderedElementsAre("help", "?", "exit"));
}

TEST_F(CliShellTest, TabInTheArgumentsShowsNoCompletionsUntilTheNextKey) {
    std::string below;
    std::string line;
    bool menu_left = true;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha"});
        {
            Session session(registry);
            session.type("alpha " + kTab);
            // The row directly under the prompt line holds the message instead of a menu.
            below = session.screen().row(session.screen().cursor_row() + 1);
            EXPECT_THAT(session.raw(), HasSubstr("\x1b[31mno completions\x1b[0m"));
            // The next key clears the message and is inserted as usual.
            session.type("x");
            line = session.line();
            menu_left = !session.screen().below_cursor_is_blank();
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(below, "no completions");
    EXPECT_EQ(line, "917>: alpha x");
    EXPECT_FALSE(menu_left);
}

struct MenuKeyCase {
    std::string name;
    std::string key;
    std::string line;  // after the key
    bool menu_open;    // after the key
};

class MenuKeyTest : public KesuTest, public ::testing::WithParamInterface<MenuKeyCase> {};

TEST_P(MenuKeyTest, KeyWhileTheMenuIsOpen) {
    const MenuKeyCase& param = GetParam();
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"beta", "bravo"});
        {
            Session session(registry);
            session.type("b" + kTab);
            // Sent through type_each so a lone Esc is followed by quiet and is not read as the
            // start of a longer sequence.
            session.type_each({param.key});
            EXPECT_EQ(session.line(), kPrompt + param.line);
            EXPECT_EQ(!session.screen().below_cursor_is_blank(), param.menu_open);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
}

// With two candidates in one row, Right moves only the highlight; the line keeps "b" and the menu
// stays open.
INSTANTIATE_TEST_SUITE_P(Cases, MenuKeyTest,
                         ::testing::Values(MenuKeyCase{"LetterClosesTheMenuAndIsInserted", "e", "be", false},
                                           MenuKeyCase{"EscClosesTheMenu", kEsc, "b", false},
                                           MenuKeyCase{"BackspaceClosesTheMenuAndDeletes", kBackspace, "", false},
                                           MenuKeyCase{"ArrowsStayInTheMenu", kRight, "b", true}),
                         wren::test::CaseName());

TEST_F(CliShellTest, ArrowsMoveThroughTheMenuColumnByColumn) {
    std::vector<int> selections;
    std::vector<std::string> menu;
    std::string line;
    auto outcome = run_kernel([&] {
        // Seven names sharing the prefix "cmd" give three menu rows, which exercises wrapping both
        // across columns and past the short last row.
        CliRegistry* registry = registry_of({"cmd1", "cmd2", "cmd3", "cmd4", "cmd5", "cmd6", "cmd7"});
        {
            Session session(registry);
            session.type("cmd" + kTab);
            const size_t prompt_row = session.screen().cursor_row();
            menu = menu_names(session.screen(), prompt_row);
            selections.push_back(menu_selection(session.screen(), prompt_row));
            // 7 candidates: rows of 3, the last row holds only candidate 6.
            for (const std::string& key : {kUp, kRight, kDown, kLeft, kLeft, kDown, kUp}) {
                session.type(key);
                selections.push_back(menu_selection(session.screen(), prompt_row));
                EXPECT_EQ(session.screen().cursor_row(), prompt_row);
            }
            // The arrows move only the highlight; the names and their layout are unchanged.
            EXPECT_EQ(menu_names(session.screen(), prompt_row), menu);
            session.type(kEnter);
            line = session.line();
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // Up from 0 goes to the last row of column 2; Down from 6 to the top of
    // column 1; Left from 0 wraps to the last; Down from 6 past the bottom;
    // Up from 1 to the bottom of column 0.
    EXPECT_THAT(selections, ElementsAre(0, 5, 6, 1, 0, 6, 1, 6));
    ASSERT_EQ(menu.size(), 7u);
    // Enter takes candidate 6, the last selection, in place of "cmd".
    EXPECT_EQ(line, kPrompt + menu[6]);
}

TEST_F(CliShellTest, CompletingARecalledEntryCompletesItAndKeepsTheHistory) {
    std::vector<std::string> lines;
    int runs = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"beta"});
        cli_registry_add_command(registry, "bravo", CliCommandFlagDefault, counting_command, &runs);
        {
            Session session(registry);
            session.type("bra\r");
            // Up recalls "bra" and Tab completes it to "bravo"; "beta" does not match, so no menu
            // opens.
            session.type(kUp + kTab);
            lines.push_back(session.line());
            // Enter runs "bravo" once, and it becomes the newest entry. The Up after it reaches
            // the recalled entry, still "bra".
            session.type(kEnter + kUp);
            lines.push_back(session.line());
            session.type(kUp);
            lines.push_back(session.line());
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(lines, ElementsAre("917>: bravo", "917>: bravo", "917>: bra"));
    EXPECT_EQ(runs, 1);
}

// --- Built-in commands ---------------------------------------------------------------------

TEST_F(CliShellTest, HelpListsThreeNamesPerLineGlobalCommandsFirst) {
    std::vector<std::string> rows;
    std::string raw;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha", "beta", "gamma", "delta"});
        {
            Session session(registry);
            // The cursor row before "help" is typed, so the rows gathered start with the help
            // output.
            const size_t start = session.screen().cursor_row();
            session.type("help\r");
            for (size_t r = start + 1; r < session.screen().rows(); ++r) {
                rows.push_back(session.screen().row(r));
            }
            raw = session.raw();
            session.type("?\r");
            // `?` prints the same listing. Skipping 3 bytes passes the echoed "?" and the CRLF;
            // the rest must equal the earlier output from "Available" to its end.
            EXPECT_EQ(session.raw().substr(raw.size() + 3), raw.substr(raw.find("Available")));
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // A heading, three rows of names (7 names at three per row), the closing line and the new
    // prompt make 6 rows.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "Available commands:");
    std::vector<std::string> names;
    for (size_t r = 1; r <= 3; ++r) {
        for (size_t column = 0; column < rows[r].size(); column += 30) {
            std::string cell = rows[r].substr(column, 30);
            cell.erase(cell.find_last_not_of(' ') + 1);
            names.push_back(cell);
        }
    }
    ASSERT_EQ(names.size(), 7u);
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 4),
                UnorderedElementsAre("alpha", "beta", "gamma", "delta"));
    EXPECT_THAT(std::vector<std::string>(names.begin() + 4, names.end()), UnorderedElementsAre("help", "?", "exit"));
    EXPECT_EQ(rows[4], "Find out more: [insert docs link here]");
    EXPECT_EQ(rows[5], "917>: ");
    // The names are wrapped in a colour sequence that the screen rows drop, so only raw can show
    // it.
    EXPECT_THAT(raw, HasSubstr("Available commands:\r\n\x1b[32m"));
    EXPECT_THAT(raw, HasSubstr("\x1b[0m\r\nFind out more: "));
}

struct EndCase {
    std::string name;
    std::string keys;
    std::string last_row;
};

class ShellEndTest : public KesuTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShellEndTest, EndsTheShellWithoutANewPrompt) {
    const EndCase& param = GetParam();
    bool ended = false;
    std::string last_row;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha"});
        {
            Session session(registry);
            session.type(param.keys);
            ended = session.ended_within(500);
            // The last row is still the line that ended the shell: nothing, not even a new prompt,
            // was drawn after it.
            last_row = session.screen().row(session.screen().rows() - 1);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(ended);
    EXPECT_EQ(last_row, param.last_row);
}

// Ctrl+D echoes "^D" after whatever was on the line and ends the shell.
INSTANTIATE_TEST_SUITE_P(Cases, ShellEndTest,
                         ::testing::Values(EndCase{"Exit", "exit\r", "917>: exit"},
                                           EndCase{"CtrlD", "ab" + kCtrlD, "917>: ab^D"}),
                         wren::test::CaseName());

TEST_F(CliShellTest, GlobalCommandHidesTheBuiltInOfTheSameName) {
    int runs = 0;
    bool ended = true;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        // Registered under the built-in's name, so the registry entry is found first and the
        // built-in never runs.
        cli_registry_add_command(registry, "exit", CliCommandFlagDefault, counting_command, &runs);
        {
            Session session(registry);
            session.type("exit\r");
            ended = session.ended_within(200);
            // A fresh prompt after the command shows that the shell is still running.
            EXPECT_EQ(session.line(), kPrompt);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(ended);
}

// --- Running commands ------------------------------------------------------------------------

// Reports where it runs and what it got, then asks for a line on its
// standard input.
struct AskRecord {
    // Name of the thread the command ran on, read while it runs.
    std::string thread;
    // The argument text as the command received it.
    std::string args;
    // The characters read from standard input before '\r'.
    std::string answer;
};

void ask_command(PipeSide*, KesuString* args, void* context) {
    auto* record = static_cast<AskRecord*>(context);
    record->thread = current_thread_name();
    record->args = kesu_string_get_cstr(args);
    say("question? ");
    // Flushed before the blocking read, so "question? " is on screen while the command waits for
    // input.
    kesu_thread_stdout_flush();
    char c = 0;
    // Reads one byte at a time, waiting forever, until '\r' or a read that does not return one
    // byte; the '\r' itself is not kept.
    while (kesu_thread_stdin_read(&c, 1, KesuWaitForever) == 1 && c != '\r') {
        record->answer.push_back(c);
    }
    say("\r\ngot " + record->answer);
}

TEST_F(CliShellTest, CommandRunsInItsOwnThreadWithThePipeAsStandardIo) {
    AskRecord record;
    std::vector<std::string> rows;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "ask", CliCommandFlagDefault, ask_command, &record, 2048);
        {
            Session session(registry);
            const size_t start = session.screen().cursor_row();
            // Two spaces follow "ask". The command gets everything after the first of them, so its
            // args begin with a space: " the  args".
            session.type("ask  the  args\r");
            EXPECT_EQ(session.line(), "question? ");
            // The shell is waiting for the command: these keys are the
            // command's input, not the shell's.
            session.type("42\r");
            // Collected from the command line on, to show the command's output on its own rows
            // between the two prompts.
            for (size_t r = start; r < session.screen().rows(); ++r) {
                rows.push_back(session.screen().row(r));
            }
            // The shell has its pipe back.
            session.type("ab" + kLeft + "X");
            EXPECT_EQ(session.line(), "917>: aXb");
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // A default command runs on a thread named after the command, not on the shell's thread.
    EXPECT_EQ(record.thread, "ask");
    EXPECT_EQ(record.args, " the  args");
    EXPECT_EQ(record.answer, "42");
    EXPECT_THAT(rows, ElementsAre("917>: ask  the  args", "question? ", "got 42", "917>: "));
}

void where_command(PipeSide*, KesuString*, void* context) {
    *static_cast<std::string*>(context) = current_thread_name();
    say("printed by where\r\n");
}

struct PlacementCase {
    std::string name;
    CliCommandFlag flags;
    std::string thread;
    bool output_in_pipe;  // otherwise in the log
};

class CommandPlacementTest : public KesuTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(CommandPlacementTest, RunsWhereItsFlagsSay) {
    const PlacementCase& param = GetParam();
    std::string thread;
    std::string raw;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "where", param.flags, where_command, &thread);
        {
            Session session(registry);
            session.type("where\r");
            raw = session.raw();
            EXPECT_EQ(session.line(), kPrompt);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(thread, param.thread);
    // The command's output must show up in exactly one place: the pipe or the log.
    EXPECT_EQ(raw.find("printed by where") != std::string::npos, param.output_in_pipe);
    EXPECT_EQ(log_text().find("printed by where") != std::string::npos, !param.output_in_pipe);
}

// CliCommandFlagUseShellThread runs the command on the thread named "CliShell".
// CliCommandFlagDontAttachStdio keeps it on its own thread but sends its output to the log. The
// parallel, insomnia and external flags alone change neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandPlacementTest,
    ::testing::Values(PlacementCase{"Default", CliCommandFlagDefault, "where", true},
                      PlacementCase{"ShellThread", CliCommandFlagUseShellThread, "CliShell", true},
                      PlacementCase{"DontAttachStdio", CliCommandFlagDontAttachStdio, "where", false},
                      PlacementCase{"CarriedFlagsChangeNothing",
                                    CliCommandFlagParallelSafe | CliCommandFlagInsomniaSafe | CliCommandFlagExternal,
                                    "where", true}),
    wren::test::CaseName());

TEST_F(CliShellTest, UnknownCommandIsReportedInRed) {
    std::string raw;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            Session session(registry);
            session.type("nope with args\r");
            raw = session.raw();
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(raw, HasSubstr("nope with args\r\n\x1b[31mcould not find command `nope`, try `help`\x1b[0m\r\n917>: "));
}

// Global because solo_command gets a null context. Each run blocks on this semaphore until the
// test releases it once.
KesuSemaphore* solo_gate = nullptr;

void solo_command(PipeSide*, KesuString*, void*) {
    say("solo running");
    kesu_thread_stdout_flush();
    // Blocks here, so the command stays running while the test starts the second shell's attempt.
    kesu_semaphore_acquire(solo_gate, KesuWaitForever);
}

TEST_F(CliShellTest, ExclusiveCommandRunsOnceAcrossShells) {
    std::string refused;
    std::string second_run;
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        solo_gate = kesu_semaphore_alloc(2, 0);
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, solo_command, nullptr);
        {
            // Two sessions on one registry. Heap checks are off because each session's allocations
            // move the free heap while the other closes.
            Session first(registry, "917", /*check_heap=*/false);
            Session second(registry, "917", /*check_heap=*/false);
            first.type("solo\r");
            // While the command blocks on the gate, the first shell's screen ends with the
            // command's own text rather than a prompt.
            EXPECT_EQ(first.line(), "solo running");
            second.type("solo\r");
            // The refusal sits on the row just above the second shell's new prompt.
            refused = second.screen().row(second.screen().cursor_row() - 1);
            EXPECT_EQ(second.line(), kPrompt);
            // Lets the first run return, and the first shell prints its prompt again.
            kesu_semaphore_release(solo_gate);
            first.settle();
            EXPECT_EQ(first.line(), kPrompt);
            // Released ahead of time, so the second shell's run acquires it at once and returns.
            kesu_semaphore_release(solo_gate);
            second.type("solo\r");
            // The command's text is on the row above the prompt, which shows that the second run
            // went ahead once the first had ended.
            second_run = second.screen().row(second.screen().cursor_row() - 1);
        }
        cli_registry_free(registry);
        kesu_semaphore_free(solo_gate);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(refused, "command `solo` can only be run once, try closing other instances of the CLI shell");
    EXPECT_EQ(second_run, "solo running");
}

// --- Nested shell ------------------------------------------------------------------------------

void nested_greeting(void*) {
    say("Inner shell");
}

void inner_command(PipeSide*, KesuString*, void*) {
    say("inner ran");
}

// A command that opens a shell of its own on the pipe it was given and
// returns when the user leaves it.
void nest_command(PipeSide* pipe, KesuString*, void*) {
    // The inner registry holds only "inner", so the nested shell knows none of the outer commands.
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "inner", CliCommandFlagDefault, inner_command, nullptr);
    // cli_shell_free_pipe_on_exit is not called, because the pipe is the outer command's standard
    // pipe and the outer shell uses it again once this command returns.
    CliShell* shell = cli_shell_alloc(nested_greeting, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "in");
    cli_shell_start(shell);
    // Blocks until the user leaves the inner shell, for example with exit.
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
    say("nest done");
}

TEST_F(CliShellTest, NestedShellRunsOnTheCommandsPipeUntilTheUserLeavesIt) {
    std::vector<std::string> rows;
    std::string inner_help;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"alpha"});
        cli_registry_add_command(registry, "nest", CliCommandFlagDefault, nest_command, nullptr);
        {
            Session session(registry);
            const size_t start = session.screen().cursor_row();
            // The outer shell waits on "nest", so every key from here reaches the inner shell on
            // the same pipe.
            session.type("nest\r");
            EXPECT_EQ(session.line(), "in>: ");
            session.type("inner\r");
            EXPECT_EQ(session.line(), "in>: ");
            const size_t before_help = session.raw().size();
            session.type("help\r");
            inner_help = session.raw().substr(before_help);
            session.type("exit\r");
            EXPECT_EQ(session.line(), kPrompt);
            // After exit the outer shell has the pipe again, and it does not know "inner".
            session.type("inner\r");
            for (size_t r = start; r < session.screen().rows(); ++r) {
                rows.push_back(session.screen().row(r));
            }
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(inner_help, HasSubstr("inner"));
    // The inner help lists only its own registry: "alpha" belongs to the outer one.
    EXPECT_THAT(inner_help, Not(HasSubstr("alpha")));
    ASSERT_GE(rows.size(), 7u);
    EXPECT_THAT(std::vector<std::string>(rows.begin(), rows.begin() + 5),
                ElementsAre("917>: nest", "Inner shell", "in>: inner", "inner ran", "in>: help"));
    EXPECT_THAT(
        std::vector<std::string>(rows.end() - 5, rows.end()),
        ElementsAre("in>: exit", "nest done", "917>: inner", "could not find command `inner`, try `help`", "917>: "));
}

// --- Notifications and hang-up ---------------------------------------------------------------

TEST_F(CliShellTest, NotificationAppearsAboveTheLineBeingTyped) {
    std::vector<std::string> rows;
    size_t column = 0;
    bool notifier_returned = false;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            Session session(registry);
            // Leaves the cursor at index 2 of "abc", so the test can check it returns there after
            // the notification.
            session.type("abc" + kLeft);
            const size_t start = session.screen().cursor_row();
            KesuString* text = kesu_string_alloc_set_str("first\r\nsecond");
            {
                // Prints from another thread. The string is freed only after this block has ended,
                // so it stays alive for the whole call.
                TestThread notifier("Notifier", [&] {
                    cli_shell_notification_print(session.shell(), text);
                    notifier_returned = true;
                });
                // Drains while the notifier's output arrives, so the shell can write the
                // notification and redraw the line.
                session.settle();
            }
            kesu_string_free(text);
            for (size_t r = start; r < session.screen().rows(); ++r) {
                rows.push_back(session.screen().row(r));
            }
            column = session.screen().cursor_column();
            session.type("d");
            // "d" goes in before "c", so the editor's cursor stayed at index 2 through the redraw.
            EXPECT_EQ(session.line(), "917>: abdc");
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(notifier_returned);
    // Each line of the notification gets its own row with the "[917]" tag. The line being typed is
    // redrawn below them with the cursor back at index 2.
    EXPECT_THAT(rows, ElementsAre("[917] first", "[917] second", "917>: abc"));
    EXPECT_EQ(column, kPrompt.size() + 2);
}

TEST_F(CliShellTest, NotificationKeepsAnOpenMenuOnScreen) {
    std::vector<std::string> menu_before;
    std::vector<std::string> menu_after;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({"beta", "bravo"});
        {
            Session session(registry);
            session.type("b" + kTab);
            menu_before = menu_names(session.screen(), session.screen().cursor_row());
            KesuString* text = kesu_string_alloc_set_str("news");
            {
                TestThread notifier("Notifier", [&] { cli_shell_notification_print(session.shell(), text); });
                session.settle();
            }
            kesu_string_free(text);
            // The notification sits on the row just above the prompt line, and the menu is drawn
            // again below that line.
            EXPECT_EQ(session.screen().row(session.screen().cursor_row() - 1), "[917] news");
            menu_after = menu_names(session.screen(), session.screen().cursor_row());
            EXPECT_EQ(session.line(), "917>: b");
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(menu_after, menu_before);
    EXPECT_EQ(menu_before.size(), 2u);
}

void notify_self_command(PipeSide*, KesuString*, void* context) {
    KesuString* text = kesu_string_alloc_set_str("from the shell's own thread");
    // The context is the address of a CliShell pointer that the test sets after creating the
    // session and before the command can run.
    cli_shell_notification_print(*static_cast<CliShell**>(context), text);
    kesu_string_free(text);
}

TEST_F(CliShellTest, NotificationFromTheShellsOwnThreadDoesNotWaitForItself) {
    std::string raw;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        CliShell* shell = nullptr;
        // CliCommandFlagUseShellThread makes the print come from the shell's own thread.
        cli_registry_add_command(registry, "self", CliCommandFlagUseShellThread, notify_self_command, &shell);
        {
            Session session(registry);
            shell = session.shell();
            session.type("self\r");
            raw = session.raw();
            EXPECT_EQ(session.line(), kPrompt);
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    // The notification is written straight into the pipe from inside the command, tagged and
    // followed by a cleared row end and CRLF.
    EXPECT_THAT(raw, HasSubstr("\x1b[96m[917]\x1b[0m from the shell's own thread\x1b[0m\x1b[0K\r\n"));
}

TEST_F(CliShellTest, NotificationToAShellThatHasEndedReturns) {
    bool returned = false;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = registry_of({});
        {
            Session session(registry);
            session.type("exit\r");
            EXPECT_TRUE(session.ended_within(200));
            // Gives the ended shell's thread time to finish before the notification is sent.
            kesu_delay_ms(50);
            KesuString* text = kesu_string_alloc_set_str("too late");
            // The shell object still exists, because the session is closed only at the end of the
            // block, but its thread has ended; the call must still return.
            cli_shell_notification_print(session.shell(), text);
            kesu_string_free(text);
            returned = true;
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_TRUE(returned);
}

TEST_F(CliShellTest, HangingUpRunsWhatWasTypedThenEndsTheShell) {
    int runs = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "run", CliCommandFlagDefault, counting_command, &runs);
        {
            Session session(registry);
            const std::string keys = "run\rrun\r";
            // Both lines are written without settling and the hang-up follows at once, so the
            // shell must still run both before it acts on the broken pipe.
            EXPECT_EQ(pipe_send(session.user_end(), keys.data(), keys.size()), keys.size());
            session.hang_up();
            session.close();
        }
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(runs, 2);
}

}  // namespace
