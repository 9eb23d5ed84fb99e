// The line editor: the command line being typed, its cursor and the history
// of earlier commands, and the keys that edit them.
//
// Everything here runs on the shell's thread, inside its event loop; the
// screen is driven with VT100 sequences and every action flushes what it
// printed, so the user sees each key's effect at once.
#include <cstdio>

#include "lib/cli/shell/cli_shell_i.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/string.h"

namespace {

// Entry 0 is the line being edited; entries 1.. are earlier commands, most
// recent first. So nine earlier commands are kept.
constexpr size_t kHistorySize = 10;

constexpr const char* kTrimmed = " \n\r\t";

}  // namespace

struct CliShellLine {
    size_t history_position;  // the entry on screen
    size_t line_position;     // cursor index within the entry on screen
    KesuString* history[kHistorySize];
    size_t history_entries;  // 1..kHistorySize
    CliShell* shell;
    bool about_to_exit;  // no new prompt after the running command
    bool full_rang;      // the bell has rung for the keys dropped at the limit
};

typedef enum {
    CliCharClassWord = 0,   // letters, digits, '_'
    CliCharClassSpace = 1,  // ' ' only
    CliCharClassOther = 2,
} CliCharClass;

typedef enum {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

namespace {

CliShellLine* as_line(void* context) {
    return static_cast<CliShellLine*>(context);
}

size_t shown_size(CliShellLine* line) {
    return kesu_string_size(cli_shell_line_get_selected(line));
}

// The screen column (1-based) of the cursor.
size_t cursor_column(CliShellLine* line) {
    return cli_shell_prompt_length(line->shell) + line->line_position + 1;
}

void print_formatted_prompt(CliShellLine* line) {
    char prompt[CLI_SHELL_PROMPT_MAX + 1];
    cli_shell_format_prompt(line->shell, prompt);
    printf("%s", prompt);
}

void flush() {
    fflush(stdout);
}

CliCharClass char_class(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
        return CliCharClassWord;
    }
    return c == ' ' ? CliCharClassSpace : CliCharClassOther;
}

// Where the cursor lands after moving over one run of characters of the same
// class from `position` in `direction`.
size_t cli_shell_line_skip_run(const KesuString* text, size_t position, CliSkipDirection direction) {
    const size_t size = kesu_string_size(text);
    if (size == 0) {
        return position;
    }
    if (direction == CliSkipDirectionLeft) {
        if (position == 0) {
            return position;
        }
        const CliCharClass run = char_class(kesu_string_get_char(text, position - 1));
        while (position > 0 && char_class(kesu_string_get_char(text, position - 1)) == run) {
            position--;
        }
        return position;
    }
    if (position >= size) {
        return position;
    }
    const CliCharClass run = char_class(kesu_string_get_char(text, position));
    while (position < size && char_class(kesu_string_get_char(text, position)) == run) {
        position++;
    }
    return position;
}

// Shows history entry `position` in place of the current one.
void select_history(CliShellLine* line, size_t position) {
    if (position == line->history_position) {
        return;
    }
    line->history_position = position;
    printf("\x1b[1G");
    print_formatted_prompt(line);
    printf("%s\x1b[0K", kesu_string_get_cstr(cli_shell_line_get_selected(line)));
    line->line_position = shown_size(line);
}

// --- Key actions -------------------------------------------------------------------

bool line_ctrl_c(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    kesu_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_print_prompt(line->shell);
    flush();
    return true;
}

bool line_ctrl_d(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    line->about_to_exit = true;
    printf("^D");
    flush();
    KesuString* exit_command = kesu_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, exit_command);
    kesu_string_free(exit_command);
    flush();
    return true;
}

bool line_enter(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    // History entries went in trimmed, and are never changed.
    if (line->history_position == 0) {
        kesu_string_trim(line->history[0], kTrimmed);
    }
    KesuString* shown = cli_shell_line_get_selected(line);
    if (kesu_string_empty(shown)) {
        line->line_position = 0;
        cli_shell_print_prompt(line->shell);
        flush();
        return true;
    }
    KesuString* command = kesu_string_alloc_set(shown);

    // A command typed again is the same history entry as before.
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; ++i) {
            if (kesu_string_equal(line->history[i], shown)) {
                line->history_position = i;
                break;
            }
        }
    }
    // A recalled entry moves to the front instead of being listed twice.
    if (line->history_position > 0) {
        KesuString* recalled = line->history[line->history_position];
        for (size_t i = line->history_position; i + 1 < line->history_entries; ++i) {
            line->history[i] = line->history[i + 1];
        }
        line->history_entries--;
        line->history[line->history_entries] = nullptr;
        kesu_string_free(line->history[0]);
        line->history[0] = recalled;
    }
    // Room for the new entry: nine earlier commands at most, and their text
    // within the budget, the oldest going first.
    size_t kept_bytes = kesu_string_size(line->history[0]);
    size_t keep = 1;
    while (keep < line->history_entries && keep < kHistorySize - 1 &&
           kept_bytes + kesu_string_size(line->history[keep]) <= CLI_SHELL_HISTORY_BYTES_MAX) {
        kept_bytes += kesu_string_size(line->history[keep]);
        keep++;
    }
    for (size_t i = keep; i < line->history_entries; ++i) {
        kesu_string_free(line->history[i]);
        line->history[i] = nullptr;
    }
    line->history_entries = keep;
    for (size_t i = line->history_entries; i > 0; --i) {
        line->history[i] = line->history[i - 1];
    }
    // The entry keeps its text only: the editing line grew a character at a
    // time, with room to spare.
    line->history[1] = kesu_string_alloc_set(line->history[0]);
    kesu_string_reset(line->history[0]);
    line->history_entries++;
    line->history_position = 0;
    line->line_position = 0;

    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    kesu_string_free(command);
    if (!line->about_to_exit) {
        cli_shell_print_prompt(line->shell);
    }
    flush();
    return true;
}

bool line_up(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    if (line->history_position + 1 < line->history_entries) {
        select_history(line, line->history_position + 1);
    }
    flush();
    return true;
}

bool line_down(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    if (line->history_position > 0) {
        select_history(line, line->history_position - 1);
    }
    flush();
    return true;
}

bool line_left(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    if (line->line_position > 0) {
        line->line_position--;
        printf("\x1b[1D");
    }
    flush();
    return true;
}

bool line_right(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    if (line->line_position < shown_size(line)) {
        line->line_position++;
        printf("\x1b[1C");
    }
    flush();
    return true;
}

bool line_home(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = 0;
    printf("\x1b[%zuG", cursor_column(line));
    flush();
    return true;
}

bool line_end(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = shown_size(line);
    printf("\x1b[%zuG", cursor_column(line));
    flush();
    return true;
}

bool line_backspace(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    if (line->line_position == 0) {
        printf("\a");
        flush();
        return true;
    }
    KesuString* text = line->history[0];
    line->line_position--;
    kesu_string_replace_at(text, line->line_position, 1, "");
    // Back one column, redraw the rest of the line over the deleted
    // character, clear the last column and return to the cursor.
    printf("\x1b[1D%s\x1b[0K", kesu_string_get_cstr(text) + line->line_position);
    const size_t right = kesu_string_size(text) - line->line_position;
    if (right > 0) {
        printf("\x1b[%zuD", right);
    }
    flush();
    return true;
}

bool line_ctrl_l(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    printf("\x1b[2J\x1b[3J\x1b[1;1H");
    print_formatted_prompt(line);
    printf("%s\x1b[%zuG", kesu_string_get_cstr(cli_shell_line_get_selected(line)), cursor_column(line));
    flush();
    return true;
}

bool line_ctrl_left(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position =
        cli_shell_line_skip_run(cli_shell_line_get_selected(line), line->line_position, CliSkipDirectionLeft);
    printf("\x1b[%zuG", cursor_column(line));
    flush();
    return true;
}

bool line_ctrl_right(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position =
        cli_shell_line_skip_run(cli_shell_line_get_selected(line), line->line_position, CliSkipDirectionRight);
    printf("\x1b[%zuG", cursor_column(line));
    flush();
    return true;
}

bool line_ctrl_w(CliKeyCombo /*combo*/, void* context) {
    CliShellLine* line = as_line(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    KesuString* text = line->history[0];
    const size_t start = cli_shell_line_skip_run(text, line->line_position, CliSkipDirectionLeft);
    kesu_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    const size_t column = cursor_column(line);
    printf("\x1b[%zuG%s\x1b[0K\x1b[%zuG", column, kesu_string_get_cstr(text) + start, column);
    flush();
    return true;
}

// Printable ASCII goes into the line; everything else is left to others.
bool cli_shell_line_input_normal(CliKeyCombo combo, void* context) {
    if (combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) {
        return false;
    }
    CliShellLine* line = as_line(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    KesuString* text = line->history[0];
    if (kesu_string_size(text) >= CLI_SHELL_LINE_MAX) {
        // Dropped. One bell for the run: a paste far beyond the limit would
        // otherwise send a bell back for every byte of it.
        if (!line->full_rang) {
            line->full_rang = true;
            printf("\a");
            flush();
        }
        return true;
    }
    line->full_rang = false;
    const char c = static_cast<char>(combo.key);
    if (line->line_position == kesu_string_size(text)) {
        kesu_string_push_back(text, c);
        putchar(c);
    } else {
        const char inserted[2] = {c, '\0'};
        kesu_string_replace_at(text, line->line_position, 0, inserted);
        // The terminal's insert mode shifts the rest of the line right.
        printf("\x1b[4h%c\x1b[4l", c);
    }
    line->line_position++;
    flush();
    return true;
}

constexpr CliKeyCombo key(CliKey k, CliModKey modifiers = CliModKeyNo) {
    return CliKeyCombo{.modifiers = modifiers, .key = k};
}

constexpr CliShellKeyComboRecord kLineKeyCombos[] = {
    {key(CliKeyETX), line_ctrl_c},
    {key(CliKeyEOT), line_ctrl_d},
    {key(CliKeyCR), line_enter},
    {key(CliKeyUp), line_up},
    {key(CliKeyDown), line_down},
    {key(CliKeyLeft), line_left},
    {key(CliKeyRight), line_right},
    {key(CliKeyHome), line_home},
    {key(CliKeyEnd), line_end},
    {key(CliKeyBackspace), line_backspace},
    {key(CliKeyDEL), line_backspace},
    {key(CliKeyFF), line_ctrl_l},
    {key(CliKeyLeft, CliModKeyCtrl), line_ctrl_left},
    {key(CliKeyRight, CliModKeyCtrl), line_ctrl_right},
    {key(CliKeyETB), line_ctrl_w},
};

}  // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    .fallback = cli_shell_line_input_normal,
    .count = sizeof(kLineKeyCombos) / sizeof(kLineKeyCombos[0]),
    .records = kLineKeyCombos,
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    kesu_check(shell != nullptr);
    auto* line = new (malloc(sizeof(CliShellLine))) CliShellLine{};
    line->shell = shell;
    line->history[0] = kesu_string_alloc();
    line->history_entries = 1;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    kesu_check(line != nullptr);
    for (size_t i = 0; i < line->history_entries; ++i) {
        kesu_string_free(line->history[i]);
    }
    line->~CliShellLine();
    free(line);
}

KesuString* cli_shell_line_get_editing(CliShellLine* line) {
    return line->history[0];
}

KesuString* cli_shell_line_get_selected(CliShellLine* line) {
    return line->history[line->history_position];
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    line->line_position = position;
}

void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    if (line->history_position > 0) {
        kesu_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
    line->line_position = std::min(line->line_position, kesu_string_size(line->history[0]));
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    line->about_to_exit = true;
}

void cli_shell_line_rerender(CliShellLine* line) {
    printf("\x1b[1G");
    print_formatted_prompt(line);
    printf("%s\x1b[0K\x1b[%zuG", kesu_string_get_cstr(cli_shell_line_get_selected(line)), cursor_column(line));
}
