// The board watch: the event lines a watcher reads, the supervisor's copy of
// them, and what the board view makes of them for its page and takes from
// it.
#include "sim/bridge/board_watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/bridge/board_view_protocol.h"

namespace wren::sim::bridge {
namespace {

TEST(BoardWatchState, PassesOnChangesOnlyAndGivesANewWatcherTheLatestOfEachKind) {
    // The watch starts from the chip text it is given, so a watcher that connects first still gets
    // the chip's state.
    BoardWatchState watch(board_chip_reset_text("held until a host connects to USART0"));
    EXPECT_EQ(watch.lines(), (std::vector<std::string>{"event chip reset held until a host connects to USART0"}));

    EXPECT_EQ(watch.update("chip running"), "event chip running");
    EXPECT_EQ(watch.update("led 255 0 0 0.332 1"), "event led 255 0 0 0.332 1");
    EXPECT_EQ(watch.update("led 255 0 0 0.332 1"), std::nullopt) << "a repeat is no news";
    EXPECT_EQ(watch.update("controls ok apps"), "event controls ok apps");
    EXPECT_EQ(watch.update("weather sunny"), std::nullopt) << "not a kind of the watch";
    EXPECT_EQ(watch.update("led 0 0 0 0.000 0"), "event led 0 0 0 0.000 0");
    // One line per kind, always chip, led, controls, whatever the order of updates: controls was
    // updated before the last led yet comes last, and each kind holds only its latest text.
    EXPECT_EQ(watch.lines(),
              (std::vector<std::string>{"event chip running", "event led 0 0 0 0.000 0", "event controls ok apps"}));
}

TEST(BoardWatchState, AHaltMessageStaysOneLine) {
    BoardWatchState watch(board_chip_running_text());
    // The carriage return and line feed each become a space, leaving two spaces and one event
    // line.
    EXPECT_EQ(watch.update(board_chip_halted_text("kesu_check failed\r\nat somewhere")),
              "event chip halted kesu_check failed  at somewhere");
}

// Parsed JSON is compared, so key order and spacing don't matter; components must be 0 to 255, led
// needs all five fields with a numeric brightness, controls names "-" for nothing pressed or known
// buttons joined by commas plus a known position, and chip takes running, halted or reset with the
// rest as message.
TEST(BoardViewEvents, BecomeThePagesJson) {
    struct Case {
        const char* line;
        const char* json;  // nullptr: not an event for the page
    };
    const Case cases[] = {
        {"event led 255 0 16 0.354 1", R"({"b":16,"brightness":0.354,"g":0,"lit":true,"r":255,"type":"led"})"},
        {"event led 0 0 0 0.000 0", R"({"b":0,"brightness":0.0,"g":0,"lit":false,"r":0,"type":"led"})"},
        {"event controls - vyx", R"({"pressed":[],"switch":"vyx","type":"controls"})"},
        {"event controls ok,start_pause settings",
         R"({"pressed":["ok","start_pause"],"switch":"settings","type":"controls"})"},
        {"event chip running", R"({"message":"","state":"running","type":"chip"})"},
        {"event chip halted kesu_check failed", R"({"message":"kesu_check failed","state":"halted","type":"chip"})"},
        {"event chip reset held by the host (DTR)",
         R"j({"message":"held by the host (DTR)","state":"reset","type":"chip"})j"},
        {"ok", nullptr},
        {"event led 256 0 0 0.5 1", nullptr},
        {"event led 1 2 3 0.5", nullptr},
        {"event led 1 2 3 x 1", nullptr},
        {"event controls ok,nope vyx", nullptr},
        {"event controls - sideways", nullptr},
        {"event chip dancing", nullptr},
        {"event", nullptr},
    };
    for (const Case& c : cases) {
        const auto json = board_view_event_json(c.line);
        if (c.json == nullptr) {
            EXPECT_EQ(json, std::nullopt) << c.line;
        } else {
            ASSERT_TRUE(json) << c.line;
            EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(c.json)) << c.line;
        }
    }
}

TEST(BoardViewEvents, AMessageThatIsNotUtf8StillMakesValidJson) {
    const auto json = board_view_event_json("event chip halted bad \xff byte");
    ASSERT_TRUE(json);
    // The 0xFF byte is not UTF-8; the JSON must still parse, so the message cannot be copied
    // through byte for byte.
    EXPECT_TRUE(nlohmann::json::accept(*json)) << *json;
}

// Only commands that work the controls or reset the chip pass; led, help and watch are refused, as
// are bad arguments, an empty text, and a text with a line feed, which would make two commands of
// one. line and error never both hold.
TEST(BoardViewCommands, OnlyThoseThatWorkTheControlsOrResetTheChipPass) {
    struct Case {
        const char* text;
        bool passes;
    };
    const Case cases[] = {
        {"press ok", true},
        {"release back", true},
        {"click start_pause", true},
        {"switch apps", true},
        {"turn -3", true},
        {"reset", true},
        {"led", false},
        {"help", false},
        {"watch", false},
        {"press nothing", false},
        {"", false},
        {"press ok\nreset", false},
        {"turn 10001", false},
    };
    for (const Case& c : cases) {
        const BoardViewCommand command = board_view_command(c.text);
        EXPECT_EQ(command.line.has_value(), c.passes) << "\"" << c.text << "\"";
        EXPECT_EQ(command.error.empty(), c.passes) << "\"" << c.text << "\"";
    }
    // A 300-byte text is refused.
    EXPECT_FALSE(board_view_command(std::string(300, 'a')).line);
}

TEST(BoardViewRequests, OnlyOurOwnHostAndOriginAreServed) {
    EXPECT_TRUE(board_view_host_allowed("127.0.0.1:7019", 7019));
    EXPECT_TRUE(board_view_host_allowed("localhost:7019", 7019));
    EXPECT_FALSE(board_view_host_allowed("127.0.0.1:7020", 7019));
    EXPECT_FALSE(board_view_host_allowed("attacker.example:7019", 7019));
    EXPECT_FALSE(board_view_host_allowed("", 7019));
    EXPECT_TRUE(board_view_origin_allowed("http://127.0.0.1:7019", 7019));
    EXPECT_TRUE(board_view_origin_allowed("http://localhost:7019", 7019));
    EXPECT_FALSE(board_view_origin_allowed("http://attacker.example", 7019));
    EXPECT_FALSE(board_view_origin_allowed("https://127.0.0.1:7019", 7019));
    EXPECT_FALSE(board_view_origin_allowed("null", 7019));
}

}  // namespace
}  // namespace wren::sim::bridge
