// The command registry, the argument helpers, the key decoder and the
// helpers of command bodies, on the kernel layer booted as main boots it.
#include "lib/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/cli/cli_ansi.h"
#include "lib/cli/cli_args.h"
#include "lib/cli/cli_registry.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/string.h"
#include "tests/lib/containers/test_thread.h"
#include "tests/support/case_name.h"
#include "tests/support/kesu_test.h"

namespace {

using ::testing::UnorderedElementsAre;
using wren::test::KesuTest;
using wren::test::TestThread;

// Fixture whose run_kernel() runs a body inside the booted kernel and returns an outcome for
// EXPECT_FINISHED or EXPECT_HALT.
class CliTest : public KesuTest {};

// Two distinct do-nothing callbacks, so a lookup shows by address which registration it got.
void command_a(PipeSide*, KesuString*, void*) {}
void command_b(PipeSide*, KesuString*, void*) {}

// Copies the text out of a KesuString so it can be compared as a std::string.
std::string to_std(const KesuString* s) {
    return kesu_string_get_cstr(s);
}

// --- Registry ----------------------------------------------------------------------

bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* out) {
    // Lookups take a KesuString key, so one is made per call and freed at once, keeping the heap
    // balanced for the test that asks for it.
    KesuString* key = kesu_string_alloc_set_str(name);
    const bool found = cli_registry_get_command(registry, key, out);
    kesu_string_free(key);
    return found;
}

std::vector<std::string> names_of(CliRegistry* registry) {
    std::vector<std::string> names;
    // The map from cli_registry_get_commands is walked only under the registry lock, the rule
    // RegistryIsSharedSafelyBetweenThreads checks.
    cli_registry_lock(registry);
    for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
        names.push_back(to_std(name));
    }
    cli_registry_unlock(registry);
    return names;
}

// Adding a name twice keeps one entry with the later callback, context, flags and stack depth.
// Deleting succeeds once and then reports false. The test asks for a balanced heap, so each key
// and the registry are freed inside the body.
TEST_F(CliTest, RegistryAddsLooksUpReplacesAndDeletesCommands) {
    std::vector<std::string> names;
    CliRegistryCommand found{};
    CliRegistryCommand untouched{};
    bool missing_found = true;
    int context = 0;
    expect_heap_balanced();
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "alpha", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_add_command_ex(registry, "beta", CliCommandFlagUseShellThread, command_a, nullptr, 2048);
        // Same name again: the second registration wins.
        cli_registry_add_command_ex(registry, "alpha", CliCommandFlagParallelSafe, command_b, &context, 1024);
        names = names_of(registry);
        EXPECT_TRUE(lookup(registry, "alpha", &found));
        // A sentinel: a failed lookup must leave its output untouched, so 77 survives.
        untouched.stack_depth = 77;
        missing_found = lookup(registry, "gamma", &untouched);
        EXPECT_TRUE(cli_registry_delete_command(registry, "beta"));
        EXPECT_FALSE(cli_registry_delete_command(registry, "beta"));
        CliRegistryCommand scratch{};
        EXPECT_FALSE(lookup(registry, "beta", &scratch));
        EXPECT_TRUE(lookup(registry, "alpha", &scratch));
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(names, UnorderedElementsAre("alpha", "beta"));
    EXPECT_EQ(found.execute_callback, command_b);
    EXPECT_EQ(found.context, &context);
    EXPECT_EQ(found.flags, CliCommandFlagParallelSafe);
    EXPECT_EQ(found.stack_depth, 1024u);
    // Without the exclusive flag, no run semaphore is attached.
    EXPECT_EQ(found.run_semaphore, nullptr);
    EXPECT_FALSE(missing_found);
    EXPECT_EQ(untouched.stack_depth, 77u);
}

// cli_registry_add_command, which takes no stack depth, gives 4096.
TEST_F(CliTest, RegistryDefaultStackIs4096) {
    size_t stack = 0;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "x", CliCommandFlagDefault, command_a, nullptr);
        CliRegistryCommand found{};
        EXPECT_TRUE(lookup(registry, "x", &found));
        stack = found.stack_depth;
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(stack, 4096u);
}

TEST_F(CliTest, ExclusiveCommandCarriesARunSemaphoreOfOneUnit) {
    std::vector<KesuStatus> takes;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, command_a, nullptr);
        CliRegistryCommand first{};
        CliRegistryCommand second{};
        EXPECT_TRUE(lookup(registry, "solo", &first));
        EXPECT_TRUE(lookup(registry, "solo", &second));
        ASSERT_NE(first.run_semaphore, nullptr);
        // Both copies share the registry's count: one runner at a time.
        EXPECT_EQ(first.run_semaphore, second.run_semaphore);
        // With a zero timeout, the first take succeeds. The second fails with ErrorResource
        // because the only unit is held. After the release, a third take succeeds.
        takes.push_back(kesu_semaphore_acquire(first.run_semaphore, 0));
        takes.push_back(kesu_semaphore_acquire(second.run_semaphore, 0));
        kesu_semaphore_release(first.run_semaphore);
        takes.push_back(kesu_semaphore_acquire(second.run_semaphore, 0));
        kesu_semaphore_release(second.run_semaphore);

        // A clone runs its exclusive commands on a count of its own.
        CliRegistry* clone = cli_registry_alloc_clone(registry);
        CliRegistryCommand cloned{};
        EXPECT_TRUE(lookup(clone, "solo", &cloned));
        EXPECT_NE(cloned.run_semaphore, nullptr);
        // A clone keeps the callback but not the semaphore, so runs in the clone and in the
        // original do not block each other.
        EXPECT_NE(cloned.run_semaphore, first.run_semaphore);
        EXPECT_EQ(cloned.execute_callback, command_a);
        cli_registry_free(clone);
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(takes, (std::vector<KesuStatus>{KesuStatusOk, KesuStatusErrorResource, KesuStatusOk}));
}

// Two threads add 20 names each while this thread holds the lock across a 1 ms sleep and checks
// that the count did not move. All 40 names are there once the block owning the threads has
// closed.
TEST_F(CliTest, RegistryIsSharedSafelyBetweenThreads) {
    std::vector<std::string> names;
    auto outcome = run_kernel([&] {
        CliRegistry* registry = cli_registry_alloc();
        {
            TestThread a("A", [&] {
                for (int i = 0; i < 20; ++i) {
                    cli_registry_add_command(registry, ("a" + std::to_string(i)).c_str(), CliCommandFlagDefault,
                                             command_a, nullptr);
                    // Pauses between adds so the adding threads and the locked checks interleave.
                    kesu_delay_tick(0);
                }
            });
            TestThread b("B", [&] {
                for (int i = 0; i < 20; ++i) {
                    cli_registry_add_command(registry, ("b" + std::to_string(i)).c_str(), CliCommandFlagDefault,
                                             command_b, nullptr);
                    kesu_delay_tick(0);
                }
            });
            // The lock holds the registry still while it is walked.
            for (int i = 0; i < 10; ++i) {
                cli_registry_lock(registry);
                const size_t before = cli_registry_get_commands(registry)->size();
                kesu_delay_ms(1);
                EXPECT_EQ(cli_registry_get_commands(registry)->size(), before);
                cli_registry_unlock(registry);
                kesu_delay_ms(1);
            }
        }
        names = names_of(registry);
        cli_registry_free(registry);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(names.size(), 40u);
}

// One misuse of the registry API. body gets a fresh registry and must trip a kesu_check, which
// halts the kernel.
struct RegistryMisuseCase {
    std::string name;
    std::function<void(CliRegistry*)> body;
};

class RegistryMisuseTest : public KesuTest, public ::testing::WithParamInterface<RegistryMisuseCase> {};

TEST_P(RegistryMisuseTest, StopsTheSystem) {
    auto outcome = run_kernel([&] { GetParam().body(cli_registry_alloc()); });
    EXPECT_HALT(outcome, "kesu_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryMisuseTest,
    ::testing::Values(
        RegistryMisuseCase{"NameWithASpace",
                           [](CliRegistry* r) {
                               cli_registry_add_command(r, "two words", CliCommandFlagDefault, command_a, nullptr);
                           }},
        RegistryMisuseCase{"ShellThreadWithoutStdio",
                           [](CliRegistry* r) {
                               // Running on the shell thread together with no attached stdio is
                               // refused.
                               cli_registry_add_command(r, "x",
                                                        CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio,
                                                        command_a, nullptr);
                           }},
        RegistryMisuseCase{
            "NullName",
            [](CliRegistry* r) { cli_registry_add_command(r, nullptr, CliCommandFlagDefault, command_a, nullptr); }},
        RegistryMisuseCase{
            "NullCallback",
            [](CliRegistry* r) { cli_registry_add_command(r, "x", CliCommandFlagDefault, nullptr, nullptr); }},
        RegistryMisuseCase{
            "NullRegistry",
            [](CliRegistry*) { cli_registry_add_command(nullptr, "x", CliCommandFlagDefault, command_a, nullptr); }}),
    wren::test::CaseName());

// --- Arguments ----------------------------------------------------------------------

struct ArgsCase {
    std::string name;
    std::string args;
    // What the reader gives: ok, the value read (as text) and what is left.
    bool ok;
    std::string value;
    std::string rest;
};

// Runs `read` over every case; returns one line per mismatch.
std::vector<std::string> run_args_cases(const std::vector<ArgsCase>& cases,
                                        const std::function<bool(KesuString*, std::string*)>& read) {
    // Each case gets its own KesuString and the reader runs once. ok and the rest are always
    // compared, the value only on success. Every mismatch is collected so one run reports all of
    // them.
    std::vector<std::string> failures;
    for (const ArgsCase& c : cases) {
        KesuString* args = kesu_string_alloc_set_str(c.args.c_str());
        std::string value;
        const bool ok = read(args, &value);
        const std::string rest = to_std(args);
        if (ok != c.ok || (ok && value != c.value) || rest != c.rest) {
            failures.push_back(c.name + ": ok=" + std::to_string(ok) + " value='" + value + "' rest='" + rest + "'");
        }
        kesu_string_free(args);
    }
    return failures;
}

// The first word must start with an integer. On success that whole word and the blanks after it
// are consumed and the rest is trimmed; on failure the args stay as given. For example, "12ab cd"
// yields 12 and leaves "cd". The int range holds: 2147483648 fails and -2147483648 succeeds.
TEST_F(CliTest, ArgsReadIntAndTrim) {
    const std::vector<ArgsCase> cases = {
        {"NumberThenWord", "12 x", true, "12", "x"},
        {"NotANumber", "abc", false, "", "abc"},
        {"Empty", "", false, "", ""},
        {"Negative", "-7", true, "-7", ""},
        {"DigitsThenLettersInOneWord", "12ab cd", true, "12", "cd"},
        {"RestIsTrimmedOfBlanks", "5   next \r\n\t", true, "5", "next"},
        {"LeadingSpaceMeansAnEmptyFirstWord", " 5", false, "", " 5"},
        {"NumberInTheSecondWordOnly", "x 5", false, "", "x 5"},
        {"Overflow", "2147483648", false, "", "2147483648"},
        {"Minimum", "-2147483648 z", true, "-2147483648", "z"},
    };
    std::vector<std::string> failures;
    auto outcome = run_kernel([&] {
        failures = run_args_cases(cases, [](KesuString* args, std::string* value) {
            int parsed = 0;
            const bool ok = args_read_int_and_trim(args, &parsed);
            *value = std::to_string(parsed);
            return ok;
        });
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(failures, ::testing::IsEmpty());
}

// A leading blank makes the first word empty, so the read fails. The quoted reader strips one pair
// of double quotes, keeps the blanks inside them, accepts "" as an empty value, and fails on an
// unclosed quote without consuming anything.
TEST_F(CliTest, ArgsReadStringAndTrim) {
    const std::vector<ArgsCase> cases = {
        {"TwoWords", "hello world", true, "hello", "world"},
        {"OneWord", "hello", true, "hello", ""},
        {"Empty", "", false, "", ""},
        {"LeadingSpace", " x", false, "", " x"},
        {"ManyBlanksBetween", "a \t b c", true, "a", "b c"},
    };
    const std::vector<ArgsCase> quoted_cases = {
        {"QuotedWithSpaces", "\"two words\" rest", true, "two words", "rest"},
        {"PlainWord", "plain rest", true, "plain", "rest"},
        {"UnclosedQuote", "\"open", false, "", "\"open"},
        {"EmptyQuotes", "\"\" x", true, "", "x"},
    };
    std::vector<std::string> failures;
    auto outcome = run_kernel([&] {
        // Adapts a reader that fills a KesuString into the callback run_args_cases wants, with a
        // new word string for each call.
        auto reader = [](bool (*fn)(KesuString*, KesuString*)) {
            return [fn](KesuString* args, std::string* value) {
                KesuString* word = kesu_string_alloc();
                const bool ok = fn(args, word);
                *value = to_std(word);
                kesu_string_free(word);
                return ok;
            };
        };
        failures = run_args_cases(cases, reader(args_read_string_and_trim));
        for (const std::string& f : run_args_cases(quoted_cases, reader(args_read_probably_quoted_string_and_trim))) {
            failures.push_back("quoted " + f);
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(failures, ::testing::IsEmpty());
}

struct HexCase {
    std::string name;
    std::string args;
    size_t count;
    bool ok;
    std::vector<uint8_t> bytes;
};

// The first word must be exactly two hex digits per byte, in either case, so for count zero only
// an empty word passes. Every case also checks that the args are left as given, success or not.
TEST_F(CliTest, ArgsReadHexBytes) {
    const std::vector<HexCase> cases = {
        {"ExactWordMixedCase", "0aFF", 2, true, {0x0a, 0xff}},
        {"ExactWordThenMore", "0aFF tail", 2, true, {0x0a, 0xff}},
        {"OneDigitShort", "0aF", 2, false, {}},
        {"OneDigitLong", "0aFF0", 2, false, {}},
        {"NotHex", "0aFG", 2, false, {}},
        {"CountZeroNeedsAnEmptyWord", "whatever", 0, false, {}},
        {"CountZeroEmpty", "", 0, true, {}},
        {"Empty", "", 1, false, {}},
    };
    std::vector<std::string> failures;
    auto outcome = run_kernel([&] {
        for (const HexCase& c : cases) {
            KesuString* args = kesu_string_alloc_set_str(c.args.c_str());
            // One byte more than count, so data() points at storage even for count zero; resize
            // drops the extra byte before the comparison.
            std::vector<uint8_t> bytes(c.count + 1, 0xEE);
            const bool ok = args_read_hex_bytes(args, bytes.data(), c.count);
            bytes.resize(c.count);
            if (ok != c.ok || (ok && bytes != c.bytes) || to_std(args) != c.args) {
                failures.push_back(c.name);
            }
            kesu_string_free(args);
        }
        uint8_t value = 0x55;
        // Two digits combine high first, so 'c' then '3' gives 0xc3. A bad digit fails and leaves
        // the earlier value in place.
        EXPECT_TRUE(args_char_to_hex('c', '3', &value));
        EXPECT_EQ(value, 0xc3);
        EXPECT_FALSE(args_char_to_hex('x', '3', &value));
        EXPECT_EQ(value, 0xc3);
        KesuString* s = kesu_string_alloc_set_str("first second");
        // "first" is 5 characters and the whole "first second" is 12.
        EXPECT_EQ(args_get_first_word_length(s), 5u);
        EXPECT_EQ(args_length(s), 12u);
        kesu_string_free(s);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(failures, ::testing::IsEmpty());
}

// --- Key decoder ----------------------------------------------------------------------

struct KeyCase {
    std::string name;
    std::string bytes;
    bool timeout;  // the time-out is fed after the bytes
    // Every finished key, in order, as "<modifiers>:<key>".
    std::vector<std::string> keys;
};

// Renders a combo as its modifier and key numbers, so lists of keys compare as strings.
std::string combo_text(CliKeyCombo combo) {
    return std::to_string(combo.modifiers) + ":" + std::to_string(combo.key);
}

std::string k(CliKey key, CliModKey modifiers = CliModKeyNo) {
    return combo_text({modifiers, key});
}

// Goes through uint8_t so a char above 127 maps to its byte value, not to a negative number.
std::string k(char c, CliModKey modifiers = CliModKeyNo) {
    return combo_text({modifiers, static_cast<CliKey>(static_cast<uint8_t>(c))});
}

// Worked cases: modifier digits 3, 5, 7 and 9 give Alt, Ctrl, Alt plus Ctrl, and Meta. ESC
// followed by a plain byte is that key with Alt, and ESC ESC is one Esc. In ModifierNotADigit the
// 'x' ends the sequence as Unrecognized and is dropped, and the following 'A' arrives as a plain
// key.
TEST_F(CliTest, KeyDecoderTurnsByteSequencesIntoKeyCombos) {
    const std::vector<KeyCase> cases = {
        {"PrintableByte", "a", false, {k('a')}},
        {"ControlByte", "\x03", false, {k(CliKeyETX)}},
        {"Enter", "\r", false, {k(CliKeyCR)}},
        {"Up", "\x1b[A", false, {k(CliKeyUp)}},
        {"Down", "\x1b[B", false, {k(CliKeyDown)}},
        {"Right", "\x1b[C", false, {k(CliKeyRight)}},
        {"Left", "\x1b[D", false, {k(CliKeyLeft)}},
        {"Home", "\x1b[H", false, {k(CliKeyHome)}},
        {"End", "\x1b[F", false, {k(CliKeyEnd)}},
        {"CtrlRight", "\x1b[1;5C", false, {k(CliKeyRight, CliModKeyCtrl)}},
        {"AltLeft", "\x1b[1;3D", false, {k(CliKeyLeft, CliModKeyAlt)}},
        {"MetaUp", "\x1b[1;9A", false, {k(CliKeyUp, CliModKeyMeta)}},
        {"CtrlAltHome", "\x1b[1;7H", false, {k(CliKeyHome, static_cast<CliModKey>(CliModKeyAlt | CliModKeyCtrl))}},
        {"AltX", "\x1bx", false, {k('x', CliModKeyAlt)}},
        {"EscEsc", "\x1b\x1b", false, {k(CliKeyEsc)}},
        {"LoneEscThenTimeout", "\x1b", true, {k(CliKeyEsc)}},
        {"UnknownCursorLetter", "\x1b[Z", false, {k(CliKeyUnrecognized)}},
        {"EscBracketOneTilde", "\x1b[1~", false, {k(CliKeyUnrecognized)}},
        {"ModifierNotADigit", "\x1b[1;xA", false, {k(CliKeyUnrecognized), k('A')}},
        {"PartialSequenceDroppedByTimeout", "\x1b[1;", true, {}},
        {"TimeoutWithNothingPending", "", true, {}},
        {"KeysInARow", "a\x1b[Ab", false, {k('a'), k(CliKeyUp), k('b')}},
        {"AfterATimeoutTheNextSequenceStartsClean", "\x1b[", true, {}},
    };
    std::vector<std::string> failures;
    auto outcome = run_kernel([&] {
        for (const KeyCase& c : cases) {
            CliAnsiParser* parser = cli_ansi_parser_alloc();
            std::vector<std::string> keys;
            for (char byte : c.bytes) {
                // Each byte is fed alone. A finished result is one key, and an unfinished one must
                // leave key and modifiers zero.
                const CliAnsiParserResult result = cli_ansi_parser_feed(parser, byte);
                if (result.is_done) {
                    keys.push_back(combo_text(result.result));
                } else if (result.result.key != 0 || result.result.modifiers != 0) {
                    failures.push_back(c.name + ": unfinished result with fields set");
                }
            }
            // A time-out finishes a lone ESC as the Esc key and drops any other partial sequence.
            // In every case, the parser must start clean after it.
            if (c.timeout) {
                const CliAnsiParserResult result = cli_ansi_parser_feed_timeout(parser);
                if (result.is_done) {
                    keys.push_back(combo_text(result.result));
                }
                // Whatever was pending is gone: a plain byte is a plain key.
                const CliAnsiParserResult next = cli_ansi_parser_feed(parser, 'q');
                if (!next.is_done || combo_text(next.result) != k('q')) {
                    failures.push_back(c.name + ": parser not back to its initial state");
                }
            }
            if (keys != c.keys) {
                std::string got;
                for (const std::string& key : keys) {
                    got += key + " ";
                }
                failures.push_back(c.name + ": got " + got);
            }
            cli_ansi_parser_free(parser);
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_THAT(failures, ::testing::IsEmpty());
}

// Of the 128 ASCII codes, only A, B, C, D, F and H map to a key; every other mnemonic gives
// CliKeyUnrecognized.
TEST_F(CliTest, MnemonicsMapOnlyTheCursorLetters) {
    std::string mapped;
    auto outcome = run_kernel([&] {
        for (int c = 0; c < 128; ++c) {
            if (cli_ansi_key_from_mnemonic(static_cast<char>(c)) != CliKeyUnrecognized) {
                mapped.push_back(static_cast<char>(c));
            }
        }
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(mapped, "ABCDFH");
}

// --- Helpers of command bodies ---------------------------------------------------------------

TEST_F(CliTest, PrintUsageNamesTheOptionAndTheUsage) {
    std::string printed;
    auto outcome = run_kernel([&] {
        // bobs_side becomes the command's stdio; alices_side is where the test reads what it
        // printed.
        PipeSideBundle pipe = pipe_alloc(256, 1);
        {
            TestThread command("Command", [&] {
                pipe_install_as_stdio(pipe.bobs_side);
                cli_print_usage("log", "[level]", "-x");
                // Pushes the thread's buffered stdout into the pipe so it is there when the test
                // reads.
                kesu_thread_stdout_flush();
            });
        }
        printed.resize(pipe_bytes_available(pipe.alices_side));
        pipe_receive(pipe.alices_side, printed.data(), printed.size());
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(printed, "log: illegal option -- -x\r\nusage: log [level]");
}

// Nothing waiting gives false, 'x' gives false and 0x03 gives true. left_after shows the Ctrl+C
// check took one byte and left 'y'. Once alices_side is freed the answer is true even with 'y'
// still waiting.
TEST_F(CliTest, CtrlCCheckConsumesOneCharacterAndSeesBreakage) {
    std::vector<bool> answers;
    size_t left_after = 0;
    auto outcome = run_kernel([&] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        TestThread command("Command", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            answers.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));  // nothing waiting
            pipe_send(pipe.alices_side, "x\x03y", 3);
            answers.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));  // 'x'
            answers.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));  // Ctrl+C
            left_after = pipe_bytes_available(pipe.bobs_side);
            pipe_free(pipe.alices_side);
            answers.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));  // broken, 'y' waits
        });
        // Joined before bobs_side is freed, since the command thread uses that side until it ends.
        command.join();
        pipe_free(pipe.bobs_side);
    });
    EXPECT_FINISHED(outcome);
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(left_after, 1u);
}

}  // namespace
