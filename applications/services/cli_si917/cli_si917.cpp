/*
 * Builds the command registry at start-up and publishes it as "cli", then provides the shell
 * greeting. cli_on_system_start allocates the registry, fills it through cli_commands_init and
 * only then publishes it, so the record is never published half-filled.
 */
#include "applications/services/cli_si917/cli_si917.h"

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "lib/firmware_applications_si917/applications.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/record.h"
#include "lib/version/version.h"

void cli_commands_init(CliRegistry* registry) {
    kesu_check(registry != nullptr);
    // device_info goes in first, with a 4096-byte stack, ahead of every generated table row.
    cli_registry_add_command_ex(registry, "device_info", CliCommandFlagParallelSafe, &cli_command_device_info, nullptr,
                                4096);
    for (size_t i = 0; i < MIREL_CLI_COMMANDS_COUNT; ++i) {
        const MirelInternalCommandApplication& row = MIREL_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, row.flags, row.callback, nullptr, row.stack_size);
    }
}

void cli_on_system_start() {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    // Runs after cli_commands_init, so whoever opens "cli" finds every command already registered.
    kesu_record_create("cli", registry);
}

void cli_main_motd(void* /*context*/) {
    printf(
        "\x1b[38;2;255;130;0m\r\n\x1b[97mWelcome to VYX Unit \x1b[93m917\x1b[97m Command Line Interface!\r\n"
        "Read the manual: [insert docs link here]\r\n"
        "Run `help` or `?` to list available commands\r\n\r\n\x1b[0m");
    const Version* version = version_get();
    // For a dirty build the hash reads, for example, "abc123-dirty" inside the parentheses.
    printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
           version_get_version(version), version_get_githash(version), version_get_dirty_flag(version) ? "-dirty" : "",
           version_get_builddate(version));
}
