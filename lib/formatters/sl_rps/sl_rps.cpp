/*
 * Renders an NWP firmware version into a KesuString, with the chip and ROM ids in hexadecimal and
 * the other fields in decimal.
 */
#include "lib/formatters/sl_rps/sl_rps.h"

#include "lib/kesu/core/check.h"

void sl_rps_format_nwp_version(KesuString* string, const SlRpsNwpVersion* version) {
    kesu_check(string != nullptr);
    kesu_check(version != nullptr);
    kesu_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", version->chip_id, version->rom_id, version->major,
                       version->minor, version->security, version->patch, version->customer_id, version->build);
}
