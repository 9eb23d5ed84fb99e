// The shell: its thread and event loop, the pipe it talks through, key
// dispatch, command execution, the built-in commands and notifications.
//
// Everything but cli_shell_notification_print and the allocation calls runs
// on the shell's own thread. While a command runs in a thread of its own,
// the shell's thread is blocked in the join and its pipe end is detached
// from its loop, so the command is the only reader and writer of the pipe.
#include "lib/cli/shell/cli_shell.h"

#include <cstdio>
#include <cstring>

#include "lib/cli/shell/cli_shell_i.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"

#ifndef CLI_SHELL_HELP_LINK
#define CLI_SHELL_HELP_LINK "[insert docs link here]"
#endif

namespace {

constexpr const char* kTag = "CliShell";
constexpr uint32_t kShellStackSize = 4096;
constexpr uint32_t kApiQueueLength = 4;
// A lone ESC is the Esc key only when nothing follows it this soon; the
// bytes of one escape sequence arrive together.
constexpr uint32_t kAnsiParsingTimeoutMs = 10;
// How often a notifier blocked on the shell looks whether the shell is
// still there to serve it.
constexpr uint32_t kApiPollMs = 100;

constexpr KesuEventLoopEvent kLevel = static_cast<KesuEventLoopEvent>(0);

// Component sets in dispatch order, indexed by CliShellComponent.
const CliShellKeyComboSet* const component_key_combo_sets[CliShellComponentMAX] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

CliShellLine* line_of(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

CliShellCompletions* completions_of(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

void check_stopped(CliShell* shell) {
    kesu_check(shell != nullptr);
    kesu_check(kesu_thread_get_state(shell->thread) == KesuThreadStateStopped);
}

// --- Built-in commands ---------------------------------------------------------------

void cli_command_help(PipeSide* /*pipe*/, KesuString* /*args*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    printf("Available commands:\r\n\x1b[32m");
    size_t listed = 0;
    for (size_t id = 0; id < CliShellRegistryIdMAX; ++id) {
        CliRegistry* registry = shell->registries[id];
        cli_registry_lock(registry);
        for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
            printf("%-30s", kesu_string_get_cstr(name));
            if (++listed % 3 == 0) {
                printf("\r\n");
            }
        }
        cli_registry_unlock(registry);
    }
    if (shell->ext_config != nullptr) {
        printf("\x1b[0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
    }
    printf("\x1b[0m\r\nFind out more: %s", CLI_SHELL_HELP_LINK);
}

void cli_command_exit(PipeSide* /*pipe*/, KesuString* /*args*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    cli_shell_line_set_about_to_exit(line_of(shell));
    kesu_event_loop_stop(shell->event_loop);
}

// --- Input -----------------------------------------------------------------------------

void dispatch_key(CliShell* shell, CliKeyCombo combo) {
    for (size_t component = 0; component < CliShellComponentMAX; ++component) {
        const CliShellKeyComboSet* set = component_key_combo_sets[component];
        void* context = shell->components[component];
        for (size_t i = 0; i < set->count; ++i) {
            const CliShellKeyComboRecord& record = set->records[i];
            if (record.combo.modifiers == combo.modifiers && record.combo.key == combo.key &&
                record.action(combo, context)) {
                return;
            }
        }
        if (set->fallback != nullptr && set->fallback(combo, context)) {
            return;
        }
    }
}

void process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    if (result.is_done && result.result.key != CliKeyUnrecognized) {
        dispatch_key(shell, result.result);
    }
}

void cli_shell_data_available(PipeSide* /*pipe*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    kesu_event_loop_timer_start(shell->ansi_parsing_timer, kAnsiParsingTimeoutMs);
    // The level subscription calls this only while a byte is waiting, so
    // the read does not block.
    const int c = getchar();
    kesu_assert(c >= 0);
    process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, static_cast<char>(c)));
}

void cli_shell_ansi_parsing_timer_expired(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

// Called again at every iteration while the pipe stays broken, taking turns
// with the data callback: what the peer sent before it left is processed
// first, then the shell ends.
void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    if (pipe_bytes_available(pipe) == 0) {
        kesu_event_loop_stop(shell->event_loop);
    }
}

void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, kLevel);
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, kLevel);
}

void detach_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    // Setting the output callback first flushes what is buffered into the
    // pipe.
    kesu_thread_set_stdout_callback(nullptr, nullptr);
    kesu_thread_set_stdin_callback(nullptr, nullptr);
}

// --- Notifications ---------------------------------------------------------------------

void render_notification(CliShell* shell, const KesuString* text) {
    const char* label = shell->prompt != nullptr ? shell->prompt : "notification";
    printf("\x1b[1G");
    const char* piece = kesu_string_get_cstr(text);
    const char* const end = piece + kesu_string_size(text);
    while (piece < end) {
        const char* separator = strstr(piece, "\r\n");
        const char* piece_end = separator != nullptr ? separator : end;
        printf("\x1b[96m[%s]\x1b[0m %.*s\x1b[0m\x1b[0K\r\n", label, static_cast<int>(piece_end - piece), piece);
        piece = separator != nullptr ? separator + 2 : end;
    }
    // The line being typed and an open menu go back under the text.
    cli_shell_line_rerender(line_of(shell));
    cli_shell_completions_full_rerender(completions_of(shell));
    fflush(stdout);
}

void cli_shell_process_api_request(KesuEventLoopObject* /*object*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request{};
    if (kesu_message_queue_get(shell->api_queue, &request, 0) != KesuStatusOk) {
        return;
    }
    if (request.type == CliShellApiRequestTypeNotification) {
        render_notification(shell, request.text);
    }
    kesu_event_flag_set(request.api_lock, 1);
}

// The shell's thread has left its loop for good (or never entered it):
// nobody will serve the queue any more.
bool shell_gone(CliShell* shell) {
    const KesuThreadState state = kesu_thread_get_state(shell->thread);
    return state == KesuThreadStateStopping || state == KesuThreadStateStopped;
}

// --- Command execution -------------------------------------------------------------------

int32_t cli_command_thread(void* context) {
    auto* data = static_cast<CliCommandThreadData*>(context);
    if ((data->command->flags & CliCommandFlagDontAttachStdio) == 0) {
        pipe_install_as_stdio(data->pipe);
    }
    data->command->execute_callback(data->pipe, data->args, data->command->context);
    fflush(stdout);
    return 0;
}

void run_in_own_thread(CliShell* shell, const char* name, const CliRegistryCommand* command, KesuString* args) {
    detach_pipe(shell);
    CliCommandThreadData data = {.command = command, .pipe = shell->pipe, .args = args};
    KesuThread* thread =
        kesu_thread_alloc_ex(name, static_cast<uint32_t>(command->stack_depth), cli_command_thread, &data);
    kesu_thread_start(thread);
    kesu_thread_join(thread);
    kesu_thread_free(thread);
    install_pipe(shell);
}

// --- Life --------------------------------------------------------------------------------

void shell_init(CliShell* shell) {
    CliRegistry* builtin = cli_registry_alloc();
    const CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(builtin, "help", flags, cli_command_help, shell);
    cli_registry_add_command(builtin, "?", flags, cli_command_help, shell);
    cli_registry_add_command(builtin, "exit", flags, cli_command_exit, shell);
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtin;

    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell->registries, shell, line);

    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = kesu_event_loop_alloc();
    shell->ansi_parsing_timer = kesu_event_loop_timer_alloc(shell->event_loop, cli_shell_ansi_parsing_timer_expired,
                                                            KesuEventLoopTimerTypeOnce, shell);
    kesu_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, KesuEventLoopEventIn,
                                            cli_shell_process_api_request, shell);
    install_pipe(shell);
}

void shell_deinit(CliShell* shell) {
    kesu_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    cli_shell_completions_free(completions_of(shell));
    cli_shell_line_free(line_of(shell));
    shell->components[CliShellComponentCompletions] = nullptr;
    shell->components[CliShellComponentLine] = nullptr;
    detach_pipe(shell);
    kesu_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    kesu_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    cli_registry_free(shell->registries[CliShellRegistryIdBuiltinCommands]);
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
}

void release_pipe_if_owned(CliShell* shell) {
    if (shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
}

int32_t cli_shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        release_pipe_if_owned(shell);
        return 0;
    }
    shell_init(shell);
    kesu_log_print_format(KesuLogLevelDebug, kTag, "Started");
    shell->motd(shell->callback_context);
    cli_shell_print_prompt(shell);
    fflush(stdout);
    kesu_event_loop_run(shell->event_loop);
    kesu_log_print_format(KesuLogLevelDebug, kTag, "Stopped");
    shell_deinit(shell);
    release_pipe_if_owned(shell);
    return 0;
}

}  // namespace

// --- Drawing helpers ------------------------------------------------------------------------

size_t cli_shell_format_prompt(const CliShell* shell, char (&buffer)[CLI_SHELL_PROMPT_MAX + 1]) {
    const int length = snprintf(buffer, sizeof(buffer), "%s>: ", shell->prompt != nullptr ? shell->prompt : "");
    return std::min(static_cast<size_t>(length < 0 ? 0 : length), static_cast<size_t>(CLI_SHELL_PROMPT_MAX));
}

size_t cli_shell_prompt_length(const CliShell* shell) {
    char buffer[CLI_SHELL_PROMPT_MAX + 1];
    return cli_shell_format_prompt(shell, buffer);
}

void cli_shell_print_prompt(const CliShell* shell) {
    char buffer[CLI_SHELL_PROMPT_MAX + 1];
    cli_shell_format_prompt(shell, buffer);
    printf("\r\n%s", buffer);
}

// --- Public API ------------------------------------------------------------------------------

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    kesu_check(motd != nullptr);
    kesu_check(pipe != nullptr);
    kesu_check(registry != nullptr);
    auto* shell = new (malloc(sizeof(CliShell))) CliShell{};
    shell->motd = motd;
    shell->callback_context = context;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->pipe = pipe;
    shell->api_queue = kesu_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
    shell->thread = kesu_thread_alloc_ex("CliShell", kShellStackSize, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    check_stopped(shell);
    kesu_message_queue_free(shell->api_queue);
    kesu_thread_free(shell->thread);
    shell->~CliShell();
    free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_stopped(shell);
    shell->prompt = prompt;
}

const char* cli_shell_get_prompt(CliShell* shell) {
    kesu_check(shell != nullptr);
    return shell->prompt;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_stopped(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    kesu_check(shell != nullptr);
    kesu_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    kesu_check(shell != nullptr);
    kesu_thread_join(shell->thread);
}

void cli_shell_notification_print(CliShell* shell, KesuString* text) {
    kesu_check(shell != nullptr);
    kesu_check(text != nullptr);
    if (kesu_thread_get_current() == shell->thread) {
        // A command on the shell's own thread: waiting for the shell would
        // wait for ourselves.
        render_notification(shell, text);
        return;
    }
    KesuEventFlag* api_lock = kesu_event_flag_alloc();
    const CliShellApiRequest request = {
        .type = CliShellApiRequestTypeNotification,
        .api_lock = api_lock,
        .text = text,
    };
    // Four requests fit; a fifth notifier waits for room instead of being
    // lost. Either wait ends when the shell is gone, whose loop would never
    // serve the request: the queue is then emptied, so that the shell never
    // sees a text its notifier no longer holds.
    bool queued = false;
    while (!queued) {
        queued = kesu_message_queue_put(shell->api_queue, &request, kApiPollMs) == KesuStatusOk;
        if (!queued && shell_gone(shell)) {
            break;
        }
    }
    while (queued) {
        const uint32_t result = kesu_event_flag_wait(api_lock, 1, KesuFlagWaitAny, kApiPollMs);
        if ((result & KesuFlagError) == 0) {
            break;
        }
        if (shell_gone(shell)) {
            kesu_message_queue_reset(shell->api_queue);
            break;
        }
    }
    kesu_event_flag_free(api_lock);
}

void cli_shell_execute_command(CliShell* shell, const KesuString* command) {
    kesu_check(shell != nullptr);
    kesu_check(command != nullptr);
    const size_t space = kesu_string_search_char(command, ' ', 0);
    KesuString* name = kesu_string_alloc();
    KesuString* args = kesu_string_alloc();
    if (space == KESU_STRING_FAILURE) {
        kesu_string_set(name, command);
    } else {
        kesu_string_set_n(name, command, 0, space);
        kesu_string_set_n(args, command, space + 1, kesu_string_size(command));
    }

    // A global command may hide a built-in one of the same name.
    CliRegistryCommand found{};
    const bool known = cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &found) ||
                       cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name, &found);
    if (!known) {
        printf("\x1b[31mcould not find command `%s`, try `help`\x1b[0m", kesu_string_get_cstr(name));
    } else if (found.run_semaphore != nullptr && kesu_semaphore_acquire(found.run_semaphore, 0) != KesuStatusOk) {
        printf("\x1b[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\x1b[0m",
               kesu_string_get_cstr(name));
    } else {
        if ((found.flags & CliCommandFlagUseShellThread) != 0) {
            found.execute_callback(shell->pipe, args, found.context);
        } else {
            run_in_own_thread(shell, kesu_string_get_cstr(name), &found, args);
        }
        if (found.run_semaphore != nullptr) {
            kesu_semaphore_release(found.run_semaphore);
        }
    }
    kesu_string_free(name);
    kesu_string_free(args);
}
