// Terminal key decoding: bytes from a terminal to key combinations.
//
// A small state machine recognises plain bytes, ESC, Alt+<byte>
// (ESC <byte>), the cursor keys ESC [ A/B/C/D, Home and End (ESC [ H/F),
// and the same keys with modifiers (ESC [ 1 ; <m> <key>, where m - 1 holds
// the modifier bits: 3 Alt, 5 Ctrl, 9 Meta). A lone ESC is told from the
// start of a sequence only by time: the caller feeds the time-out when no
// byte followed for a while (the shell waits 10 ms).
//
// A parser belongs to one thread at a time.
#pragma once

#include <cstdint>

// One key. Any value not named here (a printable character) stands for
// itself.
typedef enum : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,  // Ctrl+C
    CliKeyEOT = 4,  // Ctrl+D
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,   // Ctrl+L
    CliKeyCR = 13,   // Enter
    CliKeyETB = 23,  // Ctrl+W
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

// Modifier bits.
typedef enum : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

// `result` is meaningful only when `is_done`; an unfinished result is all
// zeros.
typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc();
void cli_ansi_parser_free(CliAnsiParser* parser);

// Feeds one byte. Every finished result returns the parser to its initial
// state. A sequence that turns out malformed finishes with
// CliKeyUnrecognized, which the caller should ignore.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
// No byte followed for a while: a pending lone ESC finishes as the Esc key;
// any other partial sequence is dropped (not done). The parser returns to
// its initial state in every case.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

// The key of a cursor-key letter: 'A' Up, 'B' Down, 'C' Right, 'D' Left,
// 'F' End, 'H' Home; CliKeyUnrecognized for anything else.
CliKey cli_ansi_key_from_mnemonic(char c);
