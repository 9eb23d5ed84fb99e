// The Wi-Fi world's run-time commands (board control's "ap ..."), and
// changes that outlive a chip run.
#include "sim/nwp/world_control.h"

#include <gtest/gtest.h>

#include "sim/bridge/board_control.h"
#include "sim/nwp/wifi_world.h"
#include "tests/support/case_name.h"

namespace wren::sim::nwp {
namespace {

// Tests the run-time "ap" command. world_command_parse turns argument text into a WorldCommand or
// an error, and world_command_execute applies a command to the world returned by wifi_world() and
// answers with "ok" or "error: ..." text. A WorldChanges store given to keep_changes_in carries
// set_on, set_passphrase and set_rssi changes into a WifiWorld made afterwards. The last test
// checks that bridge::board_parse hands an "ap" line to the same parser and reuses its error.
struct GoodCase {
    const char* name;
    const char* arguments;
    WorldCommand::Action action;
    const char* ap;
    const char* passphrase;
    int rssi;
};

// The cases show the arguments are trimmed at both ends, including a trailing carriage return, and
// that the action word matches regardless of case. An access point may be named by ssid or by
// bssid. Blanks inside a passphrase are kept, while runs of blanks around it are dropped. Empty
// arguments mean List, and fields an action does not use stay empty or 0.
const GoodCase kGood[] = {
    {"List", "", WorldCommand::Action::List, "", "", 0},
    {"Off", " wren-lab off", WorldCommand::Action::Off, "wren-lab", "", 0},
    {"OnByBssidIgnoringCase", "02:77:72:00:00:01 ON", WorldCommand::Action::On, "02:77:72:00:00:01", "", 0},
    {"PassphraseWithBlanks", "wren-lab passphrase  a new one  \r", WorldCommand::Action::Passphrase, "wren-lab",
     "a new one", 0},
    {"Rssi", "wren-guest rssi -77", WorldCommand::Action::Rssi, "wren-guest", "", -77},
};

class WorldCommandGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(WorldCommandGood, Parses) {
    const GoodCase& c = GetParam();
    const WorldParse parse = world_command_parse(c.arguments);
    ASSERT_TRUE(parse.command) << parse.error;
    EXPECT_EQ(parse.command->action, c.action);
    EXPECT_EQ(parse.command->name, c.ap);
    EXPECT_EQ(parse.command->passphrase, c.passphrase);
    EXPECT_EQ(parse.command->rssi_dbm, c.rssi);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorldCommandGood, ::testing::ValuesIn(kGood), test::CaseName());

struct BadCase {
    const char* name;
    const char* arguments;
    const char* error;
};

// The NoAction message doubles as the usage line. Parsing takes a passphrase of 1 to 63
// characters; the 8 to 63 WPA rule is applied only on execution, as the next test shows.
const BadCase kBad[] = {
    {"NoAction", "wren-lab", "ap <name> takes on, off, passphrase <text> or rssi <dBm>"},
    {"UnknownAction", "wren-lab jump", "ap <name> takes on, off"},
    {"OffWithMore", "wren-lab off now", "ap <name> off takes nothing more"},
    {"EmptyPassphrase", "wren-lab passphrase", "passphrase of 1 to 63 characters"},
    {"RssiNotANumber", "wren-lab rssi loud", "-100 to -10"},
    {"RssiTooStrong", "wren-lab rssi -5", "-100 to -10"},
};

class WorldCommandBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(WorldCommandBad, IsRefused) {
    const WorldParse parse = world_command_parse(GetParam().arguments);
    EXPECT_FALSE(parse.command);
    EXPECT_NE(parse.error.find(GetParam().error), std::string::npos) << parse.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorldCommandBad, ::testing::ValuesIn(kBad), test::CaseName());

// Dereferences the parse result without a check, so it is only given arguments known to parse.
WorldCommand command(const char* arguments) {
    return *world_command_parse(arguments).command;
}

TEST(WorldCommand, ChangesTheWorldAndListsIt) {
    WifiWorld& world = wifi_world();
    // wifi_world() is shared, so the test resets it to the default access points before relying on
    // their names and values.
    world.set_access_points(default_world());
    EXPECT_EQ(world_command_execute(command("wren-lab off")), "ok");
    EXPECT_EQ(world_command_execute(command("02:77:72:00:00:02 rssi -80")), "ok");
    // The list gives each access point's ssid, bssid, channel, security, rssi and on state in
    // order, including the two changes just made.
    EXPECT_EQ(world_command_execute(command("")),
              "ok 3 access points: wren-lab 02:77:72:00:00:01 channel 6 wpa2 -42 dBm off; "
              "wren-guest 02:77:72:00:00:02 channel 1 open -80 dBm on; "
              "neighbour 02:77:72:00:00:03 channel 11 wpa3 -78 dBm on");
    // This parsed without error; execute refuses it against wren-lab's WPA security.
    EXPECT_EQ(world_command_execute(command("wren-lab passphrase short")),
              "error: a WPA passphrase has 8 to 63 characters");
    EXPECT_EQ(world_command_execute(command("wren-guest passphrase 12345678")),
              "error: an open network has no passphrase");
    EXPECT_EQ(world_command_execute(command("nobody on")), "error: no access point is named \"nobody\"");
    // Two access points sharing an ssid make that name ambiguous, so the command is refused until
    // it names a bssid.
    auto twins = default_world();
    twins[1].ssid = "wren-lab";
    world.set_access_points(twins);
    EXPECT_EQ(world_command_execute(command("wren-lab on")),
              "error: several access points are named \"wren-lab\": give the bssid");
}

TEST(WorldCommand, ChangesKeptOutsideOneRunAreAppliedToTheNext) {
    // The store outlives both worlds, which are only given its address; a fresh world given the
    // same store starts with the earlier changes applied.
    auto changes = std::make_unique<WorldChanges>();
    WifiWorld first;
    first.keep_changes_in(changes.get());
    first.set_on(0, false);
    first.set_passphrase(0, "changed-passphrase");
    first.set_rssi(2, -88);

    WifiWorld next;
    next.keep_changes_in(changes.get());
    EXPECT_FALSE(next.access_points()[0].on);
    EXPECT_EQ(next.access_points()[0].passphrase, "changed-passphrase");
    EXPECT_EQ(next.access_points()[1].rssi_dbm, -61) << "untouched";
    EXPECT_EQ(next.access_points()[2].rssi_dbm, -88);
}

TEST(WorldCommand, BoardControlHandsApLinesToTheWorld) {
    // Leading blanks and an upper-case verb still select AccessPoint, and the rest of the line
    // reaches the world parser with its inner blanks.
    const bridge::BoardParse parse = bridge::board_parse("  AP wren-lab passphrase with blanks inside");
    ASSERT_TRUE(parse.command) << parse.error;
    EXPECT_EQ(parse.command->verb, bridge::BoardCommand::Verb::AccessPoint);
    EXPECT_EQ(parse.command->world.action, WorldCommand::Action::Passphrase);
    EXPECT_EQ(parse.command->world.passphrase, "with blanks inside");
    // board_parse keeps the world parser's message and appends kWorldCommandHelp in parentheses.
    EXPECT_EQ(bridge::board_parse("ap wren-lab").error,
              "ap <name> takes on, off, passphrase <text> or rssi <dBm> (" + std::string(kWorldCommandHelp) + ")");
}

}  // namespace
}  // namespace wren::sim::nwp
