// Completion of command names: Tab completes the word at the cursor at
// once when one command fits, or opens a menu of candidates below the
// prompt, three per row, in which the arrows move a highlighted selection
// and Enter inserts it. Only the first word (the command name) is ever
// completed.
//
// Runs on the shell's thread, as the first component of its key dispatch.
#include <cstdio>
#include <vector>

#include "lib/cli/shell/cli_shell_i.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/string.h"

namespace {

// Menu columns: candidate i sits in column i % 3 and row i / 3, filled row by row.
constexpr size_t kColumns = 3;
// Must match the width in the "%-30s" formats: move_selection finds a cell's screen column as
// (index % 3) * 30 + 1, so index 4 lands at row 1, column 31.
constexpr size_t kColumnWidth = 30;

}  // namespace

// Arguments means the cursor is already past the first word, and nothing is completed there.
typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

// The part of the editing line that completion replaces.
typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

using CommandCompletions = std::vector<KesuString*, KesuAllocator<KesuString*>>;

// registries points at the shell's array of CliShellRegistryIdMAX registries; variants owns its
// strings until clear_variants; is_displaying tells whether the menu is on screen, and Open and
// Close check it.
struct CliShellCompletions {
    CliRegistry** registries;  // the shell's, global first
    CliShell* shell;
    CliShellLine* line;
    CommandCompletions variants;
    // Reset to 0 on Open; move_selection wraps targets, so while there are candidates it stays a
    // valid index.
    size_t selected;
    bool is_displaying;
};

namespace {

CliShellCompletions* as_completions(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

// The vector holds raw pointers, so each string is freed before the vector is emptied.
void clear_variants(CliShellCompletions* completions) {
    for (KesuString* variant : completions->variants) {
        kesu_string_free(variant);
    }
    completions->variants.clear();
}

size_t prompt_length(CliShellCompletions* completions) {
    return cli_shell_prompt_length(completions->shell);
}

// 1-based screen column of the cursor: with a 9-character formatted prompt and the cursor at index
// 3, this is column 13.
size_t cursor_column(CliShellCompletions* completions) {
    return prompt_length(completions) + cli_shell_line_get_line_position(completions->line) + 1;
}

// Uses the entry on screen, which can be a history entry rather than the editing line.
size_t line_end_column(CliShellCompletions* completions) {
    return prompt_length(completions) + kesu_string_size(cli_shell_line_get_selected(completions->line)) + 1;
}

// Only the text from the first non-space character up to the cursor is the segment. For "  he"
// with the cursor at 4, it is start 2, length 2. For "help x" with the cursor at 6, there is a
// space between the first word and the cursor, so the result is Arguments. The cursor is clamped
// because it counts within the entry on screen, which can be longer than the editing line.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
    const KesuString* editing = cli_shell_line_get_editing(completions->line);
    const size_t cursor = std::min(cli_shell_line_get_line_position(completions->line), kesu_string_size(editing));
    const char* text = kesu_string_get_cstr(editing);
    size_t first_non_space = 0;
    while (first_non_space < cursor && text[first_non_space] == ' ') {
        first_non_space++;
    }
    for (size_t i = first_non_space; i < cursor; ++i) {
        if (text[i] == ' ') {
            return CliShellCompletionSegment{.type = CliShellCompletionSegmentTypeArguments, .start = 0, .length = 0};
        }
    }
    return CliShellCompletionSegment{
        .type = CliShellCompletionSegmentTypeCommand,
        .start = first_non_space,
        .length = cursor - first_non_space,
    };
}

// Candidates come from each registry in id order, global first. Each registry is locked while it
// is walked because other shells share it. For an argument position the list stays empty, and the
// menu then shows "no completions".
void cli_shell_completions_fill_variants(CliShellCompletions* completions) {
    clear_variants(completions);
    const CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if (segment.type == CliShellCompletionSegmentTypeArguments) {
        return;
    }
    KesuString* prefix = kesu_string_alloc();
    kesu_string_set_n(prefix, cli_shell_line_get_editing(completions->line), segment.start, segment.length);
    for (size_t id = 0; id < CliShellRegistryIdMAX; ++id) {
        CliRegistry* registry = completions->registries[id];
        cli_registry_lock(registry);
        for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
            if (kesu_string_start_with(name, prefix)) {
                completions->variants.push_back(kesu_string_alloc_set(name));
            }
        }
        cli_registry_unlock(registry);
    }
    kesu_string_free(prefix);
}

// Rows of menu column `column`: the first (count mod 3) columns hold one
// more than the others.
size_t cli_shell_completions_rows_at_column(CliShellCompletions* completions, size_t column) {
    // With 7 candidates, 7 / 3 = 2 and 7 % 3 = 1, so column 0 has 3 rows (0, 3, 6) and columns 1
    // and 2 have 2 each.
    const size_t count = completions->variants.size();
    return count / kColumns + (column < count % kColumns ? 1 : 0);
}

const char* variant_cstr(CliShellCompletions* completions, size_t index) {
    return kesu_string_get_cstr(completions->variants[index]);
}

// "\n\r" starts the menu on the line below the prompt, and a "\r\n" follows every third cell. That
// leaves the cursor count / 3 + 1 lines below the prompt: 7 candidates end 3 lines down, and 0
// candidates end 1 line down, after the message.
void render_full(CliShellCompletions* completions) {
    const size_t count = completions->variants.size();
    printf("\n\r");
    for (size_t i = 0; i < count; ++i) {
        if (i == completions->selected) {
            printf("\x1b[7m%-30s\x1b[0m", variant_cstr(completions, i));
        } else {
            printf("%-30s", variant_cstr(completions, i));
        }
        if (i % kColumns == kColumns - 1) {
            printf("\r\n");
        }
    }
    if (count == 0) {
        printf("\x1b[31mno completions\x1b[0m");
    }
    // Clear what is left of an older, larger menu, then back up to the
    // prompt line and to the cursor.
    printf("\x1b[0J\x1b[%zuA\x1b[%zuG", count / kColumns + 1, cursor_column(completions));
    // Set even with no candidates, so the next key other than Tab closes the message.
    completions->is_displaying = true;
}

// From the end of the shown text, "\x1b[0J" erases the rest of the prompt line and everything
// below it, which removes the menu; the variants themselves are kept.
void render_close(CliShellCompletions* completions) {
    printf("\x1b[%zuG\x1b[0J\x1b[%zuG", line_end_column(completions), cursor_column(completions));
    completions->is_displaying = false;
}

// The candidate above (`up`) or below the selected one; past the top or
// bottom of a column the selection continues in the neighbouring column.
long vertical_neighbour(CliShellCompletions* completions, bool up) {
    // Signed arithmetic lets the row become -1 when moving up from the first row. With 7
    // candidates, up from index 1 goes to column 0, whose last row is 2, so the target is 6. Down
    // from index 6 passes the bottom of column 0, so it goes to column 1, row 0: index 1. Down
    // from 5 wraps to column 0: index 0.
    const long count = static_cast<long>(completions->variants.size());
    if (count == 0) {
        return 0;
    }
    const long columns = std::min(count, static_cast<long>(kColumns));
    const long x = static_cast<long>(completions->selected % kColumns);
    const long y = static_cast<long>(completions->selected / kColumns) + (up ? -1 : 1);
    long column = x;
    long row = y;
    if (y < 0) {
        column = x == 0 ? columns - 1 : x - 1;
        row = static_cast<long>(cli_shell_completions_rows_at_column(completions, column)) - 1;
    } else if (y > static_cast<long>(cli_shell_completions_rows_at_column(completions, x)) - 1) {
        column = x + 1 >= columns ? 0 : x + 1;
        row = 0;
    }
    return column + static_cast<long>(kColumns) * row;
}

// Redraws the two cells whose highlight changed, then returns the cursor to
// the end of the prompt line.
void move_selection(CliShellCompletions* completions, long target) {
    // Out-of-range targets wrap: Right from the last candidate goes to 0, and Left from 0 goes to
    // the last.
    const long count = static_cast<long>(completions->variants.size());
    if (count == 0) {
        return;
    }
    if (target > count - 1) {
        target = 0;
    }
    if (target < 0) {
        target = count - 1;
    }
    const size_t old_index = completions->selected;
    const auto new_index = static_cast<size_t>(target);
    if (new_index == old_index) {
        return;
    }
    completions->selected = new_index;

    printf("\n\r");
    // Rows are skipped only below the first, because a VT100 terminal treats a zero count in
    // "\x1b[0B" as one and would move down a row.
    if (old_index > 2) {
        printf("\x1b[%zuB", old_index / kColumns);
    }
    printf("\x1b[%zuG%-30s", (old_index % kColumns) * kColumnWidth + 1, variant_cstr(completions, old_index));
    if (old_index > 2) {
        printf("\x1b[%zuA", old_index / kColumns);
    }
    printf("\x1b[1G");
    if (new_index > 2) {
        printf("\x1b[%zuB", new_index / kColumns);
    }
    printf("\x1b[%zuG\x1b[7m%-30s\x1b[0m", (new_index % kColumns) * kColumnWidth + 1,
           variant_cstr(completions, new_index));
    // The final move up is row + 1 lines, back over the "\n\r" to the prompt line.
    printf("\x1b[%zuA\x1b[%zuG", new_index / kColumns + 1, line_end_column(completions));
}

// Replaces the segment before the cursor with the selected name and redraws the line from the
// first column after the prompt. The length check works like this: with a 2550-character line, a
// 2-character segment and a 15-character name, the result would be 2563, which is more than 2560,
// so only the bell sounds.
void select_no_close(CliShellCompletions* completions) {
    if (completions->variants.empty()) {
        return;
    }
    // The candidates were computed from the editing line; if a history
    // entry is on screen it becomes the editing line first, so that the
    // replacement lands in the text it was computed from.
    cli_shell_line_ensure_not_overwriting_history(completions->line);
    const CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    KesuString* editing = cli_shell_line_get_editing(completions->line);
    const KesuString* name = completions->variants[completions->selected];
    if (kesu_string_size(editing) - segment.length + kesu_string_size(name) > CLI_SHELL_LINE_MAX) {
        printf("\a");  // the line is full: as for a typed key
        return;
    }
    kesu_string_replace_at(editing, segment.start, segment.length, kesu_string_get_cstr(name));
    printf("\x1b[%zuG%s\x1b[0K", prompt_length(completions) + 1, kesu_string_get_cstr(editing));
    const size_t position = cli_shell_line_get_line_position(completions->line);
    const size_t grown = position + kesu_string_size(name);
    // The cursor moves by the growth of the segment: typing "he" and choosing "help" moves it from
    // 2 to 4.
    cli_shell_line_set_line_position(completions->line, grown > segment.length ? grown - segment.length : 0);
}

// --- Key actions -------------------------------------------------------------------

bool render_if_open(void* context, CliShellCompletionsAction action) {
    // A closed menu returns false, so the key goes on to the line editor.
    CliShellCompletions* completions = as_completions(context);
    if (!completions->is_displaying) {
        return false;
    }
    cli_shell_completions_render(completions, action);
    return true;
}

bool completions_enter(CliKeyCombo /*combo*/, void* context) {
    return render_if_open(context, CliShellCompletionsActionSelect);
}
bool completions_up(CliKeyCombo /*combo*/, void* context) {
    return render_if_open(context, CliShellCompletionsActionUp);
}
bool completions_down(CliKeyCombo /*combo*/, void* context) {
    return render_if_open(context, CliShellCompletionsActionDown);
}
bool completions_left(CliKeyCombo /*combo*/, void* context) {
    return render_if_open(context, CliShellCompletionsActionLeft);
}
bool completions_right(CliKeyCombo /*combo*/, void* context) {
    return render_if_open(context, CliShellCompletionsActionRight);
}
bool completions_esc(CliKeyCombo /*combo*/, void* context) {
    return render_if_open(context, CliShellCompletionsActionClose);
}

// Tab is always consumed: it opens the menu, or moves the selection right when the menu is already
// open.
bool completions_tab(CliKeyCombo /*combo*/, void* context) {
    CliShellCompletions* completions = as_completions(context);
    cli_shell_completions_render(
        completions, completions->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
    return true;
}

// Any other key closes the menu and goes on to the line editor.
bool completions_other(CliKeyCombo /*combo*/, void* context) {
    render_if_open(context, CliShellCompletionsActionClose);
    return false;
}

// Builds a key combination with no modifier, for the table below.
constexpr CliKeyCombo key(CliKey k) {
    return CliKeyCombo{.modifiers = CliModKeyNo, .key = k};
}

// Keys not listed here go to completions_other.
constexpr CliShellKeyComboRecord kCompletionsKeyCombos[] = {
    {key(CliKeyCR), completions_enter},  {key(CliKeyUp), completions_up},       {key(CliKeyDown), completions_down},
    {key(CliKeyLeft), completions_left}, {key(CliKeyRight), completions_right}, {key(CliKeyTab), completions_tab},
    {key(CliKeyEsc), completions_esc},
};

}  // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    .fallback = completions_other,
    .count = sizeof(kCompletionsKeyCombos) / sizeof(kCompletionsKeyCombos[0]),
    .records = kCompletionsKeyCombos,
};

// Placement new constructs the std::vector member inside the malloc'd block, and
// value-initialising zeroes selected and is_displaying; cli_shell_completions_free runs the
// destructor explicitly before free.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line) {
    kesu_check(registries != nullptr);
    kesu_check(shell != nullptr);
    kesu_check(line != nullptr);
    auto* completions = new (malloc(sizeof(CliShellCompletions))) CliShellCompletions{};
    completions->registries = registries;
    completions->shell = shell;
    completions->line = line;
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    kesu_check(completions != nullptr);
    clear_variants(completions);
    completions->~CliShellCompletions();
    free(completions);
}

// Each action ends by flushing stdout, so its effect reaches the pipe at once.
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action) {
    kesu_check(completions != nullptr);
    switch (action) {
        case CliShellCompletionsActionOpen:
            kesu_check(!completions->is_displaying);
            // A history entry on screen is what the user completes.
            cli_shell_line_ensure_not_overwriting_history(completions->line);
            cli_shell_completions_fill_variants(completions);
            completions->selected = 0;
            // A single candidate is inserted straight away and no menu is drawn, so is_displaying
            // stays false.
            if (completions->variants.size() == 1) {
                select_no_close(completions);
            } else {
                render_full(completions);
            }
            break;
        case CliShellCompletionsActionClose:
            kesu_check(completions->is_displaying);
            render_close(completions);
            break;
        case CliShellCompletionsActionUp:
            move_selection(completions, vertical_neighbour(completions, /*up=*/true));
            break;
        case CliShellCompletionsActionDown:
            move_selection(completions, vertical_neighbour(completions, /*up=*/false));
            break;
        case CliShellCompletionsActionLeft:
            move_selection(completions, static_cast<long>(completions->selected) - 1);
            break;
        case CliShellCompletionsActionRight:
            move_selection(completions, static_cast<long>(completions->selected) + 1);
            break;
        case CliShellCompletionsActionSelect:
            select_no_close(completions);
            // Closing after the replacement measures the line end of the now longer text.
            render_close(completions);
            break;
        case CliShellCompletionsActionSelectNoClose:
            select_no_close(completions);
            break;
        // Redraws the whole menu and its highlight below the prompt.
        case CliShellCompletionsActionFullRerender:
            render_full(completions);
            break;
        default:
            kesu_crash(nullptr);
    }
    fflush(stdout);
}

// Does nothing while the menu is closed, so callers need not check its state.
void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    kesu_check(completions != nullptr);
    if (completions->is_displaying) {
        cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
    }
}
