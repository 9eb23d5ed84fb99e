// `log`: the firmware's log, live, in the shell.
#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "lib/cli/cli_args.h"
#include "lib/containers/pipe.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/string.h"

namespace {

constexpr uint32_t kPollMs = 100;

// What the log handler writes into, and what it could not.
struct LogSink {
    PipeSide* pipe;
    size_t dropped;  // bytes left out since the last notice
};

// Runs on every thread that logs, with the log mutex held, and in
// interrupts while nobody holds it; also in the crash report, with
// interrupts masked. So it never waits: a piece that does not fit in the
// pipe right now is left out (and counted), rather than stalling every
// logging thread behind the host link. Waiting here could also deadlock:
// the worker that empties the pipe towards the host logs its own failures.
// Only one writer at a time reaches the pipe: the log mutex serialises the
// threads, an interrupt writes only while the mutex is free, and the
// command itself writes nothing while the handler is registered.
void cli_command_log_tx(const uint8_t* data, size_t size, void* context) {
    auto* sink = static_cast<LogSink*>(context);
    if (sink->dropped > 0) {
        char notice[64];
        const int length =
            snprintf(notice, sizeof(notice), "\r\n\x1b[33m[%zu bytes of log left out]\x1b[0m\r\n", sink->dropped);
        if (length > 0 && pipe_spaces_available(sink->pipe) >= static_cast<size_t>(length) + size) {
            pipe_send(sink->pipe, notice, static_cast<size_t>(length));
            sink->dropped = 0;
        }
    }
    if (sink->dropped > 0 || pipe_spaces_available(sink->pipe) < size) {
        sink->dropped += size;
        return;
    }
    pipe_send(sink->pipe, data, size);
}

const char* level_name(KesuLogLevel level) {
    const char* name = "?";
    kesu_log_level_to_string(level, &name);
    return name;
}

// Each line carries its own carriage return and gets a line end after it.
constexpr const char* kHelpLines[] = {
    "<log> \u2014 start logging using the current level from the system settings\r",
    "<log error> \u2014 only critical errors and other important messages\r",
    "<log warn> \u2014 non-critical errors and warnings including <log error>\r",
    "<log info> \u2014 non-critical information including <log warn>\r",
    "<log default> \u2014 the default system log level (equivalent to <log info>)\r",
    "<log debug> \u2014 debug information including <log info> (may impact system performance)\r",
    "<log trace> \u2014 system traces including <log debug> (may impact system performance)\r",
};

void print_help() {
    for (const char* line : kHelpLines) {
        printf("%s\r\n", line);
    }
}

}  // namespace

void cli_command_log(PipeSide* pipe, KesuString* args, void* /*context*/) {
    const KesuLogLevel previous = kesu_log_get_level();
    bool restore = false;
    KesuString* word = kesu_string_alloc();
    if (args_read_string_and_trim(args, word)) {
        KesuLogLevel level = KesuLogLevelDefault;
        if (!kesu_log_level_from_string(kesu_string_get_cstr(word), &level)) {
            kesu_string_free(word);
            print_help();
            return;
        }
        kesu_log_set_level(level);
        restore = true;
    }
    kesu_string_free(word);

    // All of the command's own output goes before the handler is added (see
    // cli_command_log_tx).
    printf("Current log level: %s\r\n", level_name(kesu_log_get_level()));
    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    fflush(stdout);

    LogSink sink{pipe, 0};
    const KesuLogHandler handler{cli_command_log_tx, &sink};
    kesu_log_add_handler(handler);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        kesu_delay_ms(kPollMs);
    }
    // Under the log mutex: once this returns no thread is inside the handler
    // any more, and `sink` may go.
    kesu_log_remove_handler(handler);
    if (restore) {
        kesu_log_set_level(previous);
    }
}
