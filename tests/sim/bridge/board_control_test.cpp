// The board control protocol: command lines, their errors, and the split of
// a byte stream into lines.
#include "sim/bridge/board_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace wren::sim::bridge {
namespace {

using board::Button;
using board::SwitchPosition;
using Verb = BoardCommand::Verb;

// Fields after verb default, so a case spells out only what its verb carries; the test compares
// just the field its verb fills, so the defaults elsewhere are never checked.
struct ParseCase {
    const char* name;
    const char* line;
    Verb verb;
    Button button = Button::Ok;
    SwitchPosition position = SwitchPosition::Off;
    int counts = 0;
    BoardCommand::ResetMode reset = BoardCommand::ResetMode::Pulse;
};

// Blanks and tabs around words and a trailing carriage return are ignored, verbs and names ignore
// case, turn takes a plus sign, and -10000 is the lower end of the accepted range.
const ParseCase kGoodLines[] = {
    {"Press", "press ok", Verb::Press, Button::Ok},
    {"ReleaseWithBlanksAndCarriageReturn", "  release \t back \r", Verb::Release, Button::Back},
    {"ClickTheThirdButton", "click start_pause", Verb::Click, Button::StartPause},
    {"NamesIgnoreCase", "PRESS Back", Verb::Press, Button::Back},
    {"Switch", "switch settings", Verb::Switch, Button::Ok, SwitchPosition::Settings},
    {"TurnClockwise", "turn 3", Verb::Turn, Button::Ok, SwitchPosition::Off, 3},
    {"TurnWithPlusSign", "turn +7", Verb::Turn, Button::Ok, SwitchPosition::Off, 7},
    {"TurnCounterClockwiseToTheLimit", "turn -10000", Verb::Turn, Button::Ok, SwitchPosition::Off, -10000},
    {"Led", "led", Verb::Led},
    {"Reset", "reset\r", Verb::Reset},
    {"ResetHold", "reset hold", Verb::Reset, Button::Ok, SwitchPosition::Off, 0, BoardCommand::ResetMode::Hold},
    {"ResetRelease", "RESET Release", Verb::Reset, Button::Ok, SwitchPosition::Off, 0,
     BoardCommand::ResetMode::Release},
    {"Help", "help", Verb::Help},
    {"Watch", "WATCH", Verb::Watch},
};

class BoardParseGood : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BoardParseGood, GivesTheCommand) {
    const ParseCase& c = GetParam();
    const BoardParse parse = board_parse(c.line);
    ASSERT_TRUE(parse.command.has_value()) << parse.error;
    EXPECT_TRUE(parse.error.empty());
    EXPECT_EQ(parse.command->verb, c.verb);
    // Led, Help and Watch carry no argument, so only their verb is checked.
    switch (c.verb) {
        case Verb::Press:
        case Verb::Release:
        case Verb::Click:
            EXPECT_EQ(parse.command->button, c.button);
            break;
        case Verb::Switch:
            EXPECT_EQ(parse.command->position, c.position);
            break;
        case Verb::Turn:
            EXPECT_EQ(parse.command->counts, c.counts);
            break;
        case Verb::Reset:
            EXPECT_EQ(parse.command->reset, c.reset);
            break;
        default:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardParseGood, ::testing::ValuesIn(kGoodLines), test::CaseName());

// The whole error text is compared, so a changed wording fails these cases.
struct ErrorCase {
    const char* name;
    const char* line;
    const char* error;
};

// Missing and extra arguments share one message per verb ("click ok back" reads like "press"),
// while an unknown word is quoted back; for turn, a missing count, "3x", 10001 and a count too big
// for an int all give the range message, so an overflowing number is refused, not wrapped into
// range.
const ErrorCase kBadLines[] = {
    {"UnknownCommand", "jump", "unknown command \"jump\" (help lists the commands)"},
    {"PressWithoutButton", "press", "press takes a button (ok, back, start_pause)"},
    {"UnknownButton", "release menu", "unknown button \"menu\" (ok, back, start_pause)"},
    {"TwoButtons", "click ok back", "click takes a button (ok, back, start_pause)"},
    {"UnknownPosition", "switch up", "unknown switch position \"up\" (vyx, status, off, apps, settings)"},
    {"TurnWithoutCount", "turn", "turn takes a signed count of encoder steps (-10000 to 10000)"},
    {"TurnNotANumber", "turn 3x", "turn takes a signed count of encoder steps (-10000 to 10000)"},
    {"TurnPastTheLimit", "turn 10001", "turn takes a signed count of encoder steps (-10000 to 10000)"},
    {"TurnOverflowingAnInt", "turn -99999999999", "turn takes a signed count of encoder steps (-10000 to 10000)"},
    {"LedWithArgument", "led 1", "led takes nothing"},
    {"ResetWithAnUnknownWord", "reset now", "reset takes nothing, hold or release"},
    {"ResetWithTwoWords", "reset hold release", "reset takes nothing, hold or release"},
};

class BoardParseBad : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BoardParseBad, GivesAClearError) {
    const ErrorCase& c = GetParam();
    const BoardParse parse = board_parse(c.line);
    EXPECT_FALSE(parse.command.has_value());
    EXPECT_EQ(parse.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardParseBad, ::testing::ValuesIn(kBadLines), test::CaseName());

// Lines of only blanks, tabs and carriage returns give neither a command nor an error, so a caller
// can skip them without replying.
TEST(BoardParse, BlankLineIsNoCommandAndNoError) {
    for (const char* line : {"", "   ", "\r", " \t\r"}) {
        const BoardParse parse = board_parse(line);
        EXPECT_FALSE(parse.command.has_value()) << '"' << line << '"';
        EXPECT_TRUE(parse.error.empty()) << '"' << line << '"';
    }
}

TEST(BoardHelp, NamesEveryCommandButtonAndPositionOnOneLine) {
    const std::string help = board_help();
    // rfind with position 0 only matches at the start, so help must begin with "ok ".
    EXPECT_EQ(help.rfind("ok ", 0), 0u);
    EXPECT_EQ(help.find('\n'), std::string::npos);
    for (const char* word : {"press", "release", "click", "switch", "turn", "led", "reset", "help", "watch", "ok",
                             "back", "start_pause", "vyx", "status", "off", "apps", "settings"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

TEST(LineSplitter, SplitsOnLineFeedsWhereverTheBytesAreCut) {
    const std::string stream = "press ok\r\nled\n\nturn -2\npartial";
    // Every cut from 0 to the full length is tried, so a line split across two feeds, even inside
    // "\r\n", must join up the same way.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        LineSplitter splitter;
        std::vector<LineSplitter::Line> lines;
        splitter.feed(std::string_view(stream).substr(0, cut), lines);
        splitter.feed(std::string_view(stream).substr(cut), lines);
        ASSERT_EQ(lines.size(), 4u) << "cut at " << cut;
        // Only the line feed splits: the carriage return stays in the text for the parser to drop,
        // the empty line between two feeds is kept, and the unterminated "partial" is never
        // emitted.
        EXPECT_EQ(lines[0].text, "press ok\r");
        EXPECT_EQ(lines[1].text, "led");
        EXPECT_EQ(lines[2].text, "");
        EXPECT_EQ(lines[3].text, "turn -2");
    }
}

TEST(LineSplitter, OverlongLineIsReportedOnceAndTheNextLineIsIntact) {
    LineSplitter splitter;
    std::vector<LineSplitter::Line> lines;
    // A line of exactly kBoardLineMax bytes is still accepted; the limit is inclusive.
    splitter.feed(std::string(kBoardLineMax, 'a') + "\n", lines);
    // Ten thousand bytes across two feeds make one overlong line, reported once with empty text,
    // and the splitter resynchronises on its line feed so "led" arrives whole.
    splitter.feed(std::string(5000, 'b'), lines);
    splitter.feed(std::string(5000, 'b') + "\nled\n", lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].too_long) << "the longest line accepted";
    EXPECT_TRUE(lines[1].too_long);
    EXPECT_TRUE(lines[1].text.empty());
    EXPECT_FALSE(lines[2].too_long);
    EXPECT_EQ(lines[2].text, "led");
}

TEST(BoardParse, PowerCutFallsNowOrOnAFlashOperationOrAtATime) {
    using CutAt = BoardCommand::CutAt;
    struct Case {
        const char* line;
        CutAt at;
        int counts;
    };
    // Without a word the cut is Now with counts 0; program, erase and flash take the N-th such
    // operation from now, and at takes milliseconds, the only form where 0 is accepted.
    for (const Case& c : {Case{"power-cut", CutAt::Now, 0}, Case{"power-cut program 3", CutAt::Program, 3},
                          Case{"POWER-CUT Erase 1", CutAt::Erase, 1}, Case{"power-cut flash 1000", CutAt::Flash, 1000},
                          Case{"power-cut at 0", CutAt::Time, 0}}) {
        const BoardParse parse = board_parse(c.line);
        ASSERT_TRUE(parse.command.has_value()) << c.line << ": " << parse.error;
        EXPECT_EQ(parse.command->verb, Verb::PowerCut) << c.line;
        EXPECT_EQ(parse.command->cut_at, c.at) << c.line;
        EXPECT_EQ(parse.command->counts, c.counts) << c.line;
    }
    // A missing N, an N of 0, an unknown word, a negative time, trailing letters, an extra
    // argument and an overflowing number all give the same message.
    for (const char* bad : {"power-cut program", "power-cut program 0", "power-cut later 3", "power-cut at -1",
                            "power-cut erase 2x", "power-cut flash 1 2", "power-cut at 99999999999"}) {
        const BoardParse parse = board_parse(bad);
        EXPECT_FALSE(parse.command.has_value()) << bad;
        EXPECT_EQ(parse.error,
                  "power-cut takes nothing (now), or program N, erase N, flash N (the N-th from now, 1 or more) or at "
                  "MS")
            << bad;
    }
}

}  // namespace
}  // namespace wren::sim::bridge
