// `device_info`: the device-information walk as a table.
#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "lib/kesu/core/string.h"
#include "targets/wren/kesu_hal/info.h"

namespace {

void print_property(const char* key, const char* value, bool /*last*/, void* /*context*/) {
    printf("%-30s: %s\r\n", key, value);
}

}  // namespace

void cli_command_device_info(PipeSide* /*pipe*/, KesuString* /*args*/, void* /*context*/) {
    kesu_hal_info_get(&print_property, '_', nullptr);
}
