// Internals shared by the parts of the shell: the shell record, the key
// bindings of its components and the helpers they all draw with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/cli/cli_ansi.h"
#include "lib/cli/cli_registry.h"
#include "lib/cli/shell/cli_shell.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/event_flag.h"
#include "lib/kesu/core/event_loop.h"
#include "lib/kesu/core/event_loop_timer.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/thread.h"

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdMAX = 2,
} CliShellRegistryId;

// Key dispatch order: completions first, so that an open menu sees the
// arrows and Enter before the line editor.
typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentMAX = 2,
} CliShellComponent;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[CliShellRegistryIdMAX];
    const CliCommandExternalConfig* ext_config;
    KesuThread* thread;
    const char* prompt;
    KesuMessageQueue* api_queue;
    KesuEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    KesuEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentMAX];
    PipeSide* pipe;
};

// A key action of a component; true when it consumed the key.
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;  // null: none
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef enum : uint32_t {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

// Posted to the shell's thread by another thread, which waits on
// `api_lock` until the shell has served it.
typedef struct {
    CliShellApiRequestType type;
    KesuEventFlag* api_lock;
    KesuString* text;  // Notification
} CliShellApiRequest;

// What a command's own thread needs.
typedef struct {
    const CliRegistryCommand* command;
    PipeSide* pipe;
    KesuString* args;
} CliCommandThreadData;

// --- Drawing helpers (cli_shell.cpp) -------------------------------------------

// Longest formatted prompt shown; longer ones are cut, and the cursor
// arithmetic uses the same cut text, so the cursor stays right.
#define CLI_SHELL_PROMPT_MAX 30

// The formatted prompt "<prompt>>: " ("" when the shell has none), cut to
// CLI_SHELL_PROMPT_MAX characters, into `buffer`; returns its length.
size_t cli_shell_format_prompt(const CliShell* shell, char (&buffer)[CLI_SHELL_PROMPT_MAX + 1]);
// Length of the formatted prompt: the screen column after it is this + 1.
size_t cli_shell_prompt_length(const CliShell* shell);
// "\r\n" and the formatted prompt: a new prompt on a new line.
void cli_shell_print_prompt(const CliShell* shell);

// --- Line editor (cli_shell_line.cpp) --------------------------------------------

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
// The text being edited (history entry 0) and the one on screen.
KesuString* cli_shell_line_get_editing(CliShellLine* line);
KesuString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
// When a history entry is on screen, copies it into the editing line and
// shows that instead (the screen does not change); clamps the cursor.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
// Sets the flag that keeps the next prompt from being printed.
void cli_shell_line_set_about_to_exit(CliShellLine* line);
// "\e[1G", the prompt, the shown line, "\e[0K" and the cursor column.
void cli_shell_line_rerender(CliShellLine* line);

// --- Completions (cli_shell_completions.cpp) ---------------------------------------

CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

typedef enum {
    CliShellCompletionsActionOpen = 0,   // the menu must be closed
    CliShellCompletionsActionClose = 1,  // the menu must be open
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

// Performs one action on the menu and the line (check failures for the
// preconditions above, a crash for an unknown action).
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);
// Redraws the menu when it is open.
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
