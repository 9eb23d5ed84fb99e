// The terminal key decoder.
#include "lib/cli/cli_ansi.h"

#include "lib/kesu/core/check.h"

// alloc value-initializes the parser, so a new one starts with state Initial (0) and modifiers
// CliModKeyNo (0).
struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

namespace {

constexpr char kEsc = 27;

CliAnsiParserResult pending() {
    // All zeros: is_done is false and the key is CliKeyUnrecognized.
    return CliAnsiParserResult{};
}

// A finished key; the parser starts over.
CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    // The parser is reset before returning so that the next byte starts a new sequence.
    // `modifiers` was passed by value, so passing parser->modifiers (as the final state does)
    // still reports the old bits.
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return CliAnsiParserResult{.is_done = true, .result = {.modifiers = modifiers, .key = key}};
}

CliKey key_of_byte(char c) {
    // Goes through uint8_t so that bytes above 127 become key values 128 to 255 rather than
    // negative numbers.
    return static_cast<CliKey>(static_cast<uint8_t>(c));
}

}  // namespace

CliAnsiParser* cli_ansi_parser_alloc() {
    // Placement new into malloc storage; release it only through cli_ansi_parser_free, which runs
    // the destructor before free.
    return new (malloc(sizeof(CliAnsiParser))) CliAnsiParser{};
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    kesu_check(parser != nullptr);
    parser->~CliAnsiParser();
    free(parser);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    kesu_check(parser != nullptr);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            // Traced example: ESC [ A moves Initial to Escape, then to EscapeBrace, then finishes
            // as Up.
            if (c == kEsc) {
                parser->state = CliAnsiParserStateEscape;
                return pending();
            }
            return done(parser, CliModKeyNo, key_of_byte(c));

        case CliAnsiParserStateEscape:
            // ESC ESC finishes as a plain Esc key; the first ESC is consumed and yields no key.
            if (c == kEsc) {
                return done(parser, CliModKeyNo, CliKeyEsc);
            }
            if (c == '[') {
                parser->state = CliAnsiParserStateEscapeBrace;
                return pending();
            }
            // Terminals send Alt+<key> as ESC followed by the key.
            return done(parser, CliModKeyAlt, key_of_byte(c));

        case CliAnsiParserStateEscapeBrace:
            // A '1' starts the modifier form ESC [ 1 ; m key; any other byte is looked up as the
            // key letter at once.
            if (c == '1') {
                parser->state = CliAnsiParserStateEscapeBraceOne;
                return pending();
            }
            return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));

        case CliAnsiParserStateEscapeBraceOne:
            if (c == ';') {
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
                return pending();
            }
            // The byte after ESC [ 1 is consumed; the whole sequence finishes as unrecognized.
            return done(parser, CliModKeyNo, CliKeyUnrecognized);

        case CliAnsiParserStateEscapeBraceOneSemicolon:
            if (c >= '0' && c <= '9') {
                // The terminal sends 1 + the modifier bits; bit 0 is that 1.
                parser->modifiers = static_cast<CliModKey>((c - '0') & ~1);
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
                return pending();
            }
            return done(parser, CliModKeyNo, CliKeyUnrecognized);

        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            // For example, ESC [ 1 ; 5 C finishes as Ctrl+Right. A letter that is not a cursor key
            // gives Unrecognized with the modifiers still attached.
            return done(parser, parser->modifiers, cli_ansi_key_from_mnemonic(c));
    }
    // Reached only when state holds a value outside CliAnsiParserState.
    kesu_crash(nullptr);
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    kesu_check(parser != nullptr);
    // Only a lone ESC becomes a key. A partial sequence such as ESC [ is dropped and reported as
    // pending.
    if (parser->state == CliAnsiParserStateEscape) {
        return done(parser, CliModKeyNo, CliKeyEsc);
    }
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return pending();
}

CliKey cli_ansi_key_from_mnemonic(char c) {
    switch (c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}
