/*
 * Drives the terminal line editor one byte at a time and checks the text, cursor, outcome and
 * screen output it leaves, then checks the shell-style split of a finished line into words. Each
 * test builds an editor with a prompt and calls begin() before typing, and calls it again after
 * each finished or abandoned line to start the next. History is seeded with set_history and read
 * back with history(). Completion goes through a set_completer callback that receives the words
 * before the word being completed.
 */
#include "host/wrenctl/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::host {
namespace {

using Outcome = LineEditor::Outcome;

// Escape sequences for the arrow, Home, End and Delete keys as a terminal sends them; type() feeds
// them byte by byte like any other key.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kRight = "\x1b[C";
const std::string kLeft = "\x1b[D";
const std::string kHome = "\x1b[H";
const std::string kEnd = "\x1b[F";
const std::string kDel = "\x1b[3~";

// Feeds every key; returns the last outcome.
Outcome type(LineEditor& editor, const std::string& keys, std::string* screen = nullptr) {
    // A fresh screen string per call, so *screen holds only what this call made the editor write.
    std::string shown;
    Outcome outcome = Outcome::Editing;
    for (char c : keys) {
        outcome = editor.feed(static_cast<uint8_t>(c), shown);
    }
    if (screen != nullptr) {
        *screen = shown;
    }
    return outcome;
}

struct EditCase {
    const char* name;
    std::string keys;
    std::string text;  // the line being edited afterwards
    size_t cursor;
};

class LineEditorEditing : public ::testing::TestWithParam<EditCase> {};

TEST_P(LineEditorEditing, KeysLeaveTheLineAndCursor) {
    const EditCase& c = GetParam();
    LineEditor editor("> ");
    editor.begin();
    EXPECT_EQ(type(editor, c.keys), Outcome::Editing);
    EXPECT_EQ(editor.text(), c.text);
    EXPECT_EQ(editor.cursor(), c.cursor);
}

// Worked cases: in CtrlDInsideDeletes the two 0x02 bytes move the cursor from 2 to 0, and 0x04
// then deletes the 'a' under it, leaving "b". In CtrlWErasesTheWordBefore the trailing blanks and
// "connect" go together, leaving "wifi ".
const std::vector<EditCase> kEditCases = {
    {"TypingInserts", "wifi", "wifi", 4},
    {"LeftThenTypeInsertsInside", "wfi" + kLeft + kLeft + "i", "wifi", 2},
    {"BackspaceErasesBeforeTheCursor", "wifix\x7f", "wifi", 4},
    {"CtrlHErasesLikeBackspace", "wifix\x08", "wifi", 4},
    {"BackspaceAtTheStartDoesNothing", "ab" + kHome + "\x7f", "ab", 0},
    {"DeleteErasesUnderTheCursor", "wxifi" + kHome + kRight + kDel, "wifi", 1},
    {"HomeAndEnd", "net up" + kHome + "x" + kEnd + "y", "xnet upy", 8},
    {"CtrlAAndCtrlE", std::string("up\x01") + "n" + "\x05" + "!", "nup!", 4},
    {"CtrlKErasesToTheEnd", "wifi scan" + kLeft + kLeft + kLeft + kLeft + "\x0b", "wifi ", 5},
    {"CtrlUErasesToTheStart", "wifi scan" + kLeft + kLeft + kLeft + kLeft + "\x15", "scan", 0},
    {"CtrlWErasesTheWordBefore", "wifi connect  \x17", "wifi ", 5},
    {"CtrlDInsideDeletes", std::string("ab\x02\x02\x04"), "b", 0},
    {"RightStopsAtTheEnd", "ab" + kRight + kRight, "ab", 2},
    {"UnknownEscapeSequenceIsIgnored", "a\x1b[15~b", "ab", 2},
    {"ControlCharactersAreNotInserted", std::string("a\x07\x0f") + "b", "ab", 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, LineEditorEditing, ::testing::ValuesIn(kEditCases), wren::test::CaseName());

// Enter gives Line with the text in line(). Ctrl+C gives Interrupt and empties the text. Ctrl+D on
// an empty line gives EndOfInput, whereas inside a line it deletes.
TEST(LineEditor, EnterEndsTheLineAndCtrlCAbandonsIt) {
    LineEditor editor("wrenctl> ");
    EXPECT_EQ(editor.begin(), "wrenctl> ");
    EXPECT_EQ(type(editor, "wifi scan\r"), Outcome::Line);
    EXPECT_EQ(editor.line(), "wifi scan");
    editor.begin();
    EXPECT_EQ(type(editor, "half\x03"), Outcome::Interrupt);
    EXPECT_EQ(editor.text(), "");
    editor.begin();
    EXPECT_EQ(type(editor, "\x04"), Outcome::EndOfInput);
}

// Up steps from the draft to the newest entry and on to older ones, stopping at the oldest; Down
// steps back and, past the newest, restores the draft as it was typed.
TEST(LineEditor, UpAndDownWalkTheHistoryKeepingTheDraft) {
    LineEditor editor("> ");
    editor.set_history({"info", "wifi scan"});
    editor.begin();
    type(editor, "dra");
    type(editor, kUp);
    EXPECT_EQ(editor.text(), "wifi scan");
    type(editor, kUp + kUp);  // stops at the oldest
    EXPECT_EQ(editor.text(), "info");
    type(editor, kDown + kDown);
    EXPECT_EQ(editor.text(), "dra");
    // Enter adds the line without its trailing blanks; blank lines and a
    // repeat of the last are not kept.
    type(editor, "ft\r");
    editor.begin();
    type(editor, "   \r");
    editor.begin();
    type(editor, "draft  \r");
    // line() still holds the trailing blanks; only the history copy is trimmed, which is why it
    // equals "draft" and is not kept a second time.
    EXPECT_EQ(editor.line(), "draft  ");
    EXPECT_EQ(editor.history(), (std::vector<std::string>{"info", "wifi scan", "draft"}));
}

// 510 lines go in and kHistoryMax is 500, so the ten oldest, "cmd 0" to "cmd 9", are dropped from
// the front.
TEST(LineEditor, HistoryKeepsTheNewestFiveHundred) {
    LineEditor editor("> ");
    for (int i = 0; i < 510; ++i) {
        editor.begin();
        type(editor, "cmd " + std::to_string(i) + "\r");
    }
    const auto history = editor.history();
    ASSERT_EQ(history.size(), LineEditor::kHistoryMax);
    EXPECT_EQ(history.front(), "cmd 10");
    EXPECT_EQ(history.back(), "cmd 509");
}

TEST(LineEditor, EveryChangeRedrawsTheLineWithTheCursorInPlace) {
    LineEditor editor("> ");
    editor.begin();
    std::string screen;
    type(editor, "abc" + kLeft, &screen);
    // The redraw returns to column one, writes the prompt and text, and clears to the end of the
    // line with ESC[K. With the cursor one left of the end, it then moves back one with ESC[1D.
    EXPECT_EQ(editor.redraw(), "\r> abc\x1b[K\x1b[1D");
    EXPECT_EQ(screen.substr(screen.rfind('\r')), "\r> abc\x1b[K\x1b[1D");
}

class LineEditorCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        // Records each word list it is asked about; offers top-level names for an empty list and
        // subcommands after "wifi", and nothing for anything else.
        editor.set_completer([this](const std::vector<std::string>& before) {
            asked.push_back(before);
            if (before.empty()) {
                return std::vector<std::string>{"wifi", "net", "info", "input"};
            }
            if (before == std::vector<std::string>{"wifi"}) {
                return std::vector<std::string>{"scan", "connect", "status"};
            }
            return std::vector<std::string>{};
        });
        editor.begin();
    }
    LineEditor editor{"> "};
    std::vector<std::vector<std::string>> asked;
};

TEST_F(LineEditorCompletion, OneCandidateCompletesTheWordAndABlank) {
    type(editor, "wi\t");
    EXPECT_EQ(editor.text(), "wifi ");
    type(editor, "sc\t");
    EXPECT_EQ(editor.text(), "wifi scan ");
    EXPECT_EQ(asked.back(), std::vector<std::string>{"wifi"});
}

// With "i", both "info" and "input" match, so the first Tab adds their common start "in". A second
// Tab in a row prints the candidates two blanks apart and redraws the line. Typing and erasing a
// key in between makes the next Tab a first Tab again.
TEST_F(LineEditorCompletion, SeveralCandidatesCompleteTheirCommonStartThenListOnASecondTab) {
    std::string screen;
    type(editor, "i\t", &screen);
    EXPECT_EQ(editor.text(), "in");
    type(editor, "\t", &screen);
    EXPECT_EQ(screen, "\r\ninfo  input\r\n\r> in\x1b[K");
    EXPECT_EQ(editor.text(), "in");
    // A first Tab that cannot add anything only rings.
    type(editor, "x\x7f\t", &screen);
    EXPECT_EQ(screen.back(), '\a');
}

TEST_F(LineEditorCompletion, NoCandidateRingsTheBell) {
    std::string screen;
    type(editor, "wifi zz\t", &screen);
    EXPECT_EQ(screen.back(), '\a');
    EXPECT_EQ(editor.text(), "wifi zz");
}

struct SplitCase {
    const char* name;
    std::string line;
    std::vector<std::string> words;
    bool ok = true;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

// split_command_line returns false with a non-empty message for an unclosed quote; otherwise it
// fills words with the line split on blanks, with quotes and backslashes removed.
TEST_P(SplitCommandLine, Words) {
    const SplitCase& c = GetParam();
    std::vector<std::string> words;
    std::string error;
    EXPECT_EQ(split_command_line(c.line, words, &error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(words, c.words);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

const std::vector<SplitCase> kSplitCases = {
    {"Blanks", "  wifi   scan ", {"wifi", "scan"}},
    {"Empty", "", {}},
    {"DoubleQuotes", R"(wifi connect "my lab" --passphrase x)", {"wifi", "connect", "my lab", "--passphrase", "x"}},
    {"SingleQuotesKeepBackslashes", R"(a 'b\c d')", {"a", R"(b\c d)"}},
    {"BackslashEscapesABlank", R"(my\ lab)", {"my lab"}},
    {"EmptyQuotesAreAWord", R"(a "")", {"a", ""}},
    {"QuoteInsideAWord", R"(ab"c d"e)", {"abc de"}},
    {"OpenQuote", R"(wifi connect "lab)", {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitCommandLine, ::testing::ValuesIn(kSplitCases), wren::test::CaseName());

}  // namespace
}  // namespace wren::host
