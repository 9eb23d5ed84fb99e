// The build's version record: who built this firmware, from which source
// revision, for which hardware. Read by the shell's start-up banner, the
// device information report and the link handshake.
//
// Every value is fixed when the firmware is built (see `version_build.h.in`
// beside the sources); nothing here changes at run time, so all functions may
// be called from any thread or interrupt, before the scheduler too.
#pragma once

#include <cstdint>

struct Version {
    uint16_t magic;  // 0xBE40
    uint8_t major;
    uint8_t minor;
    const char* git_hash;    // 8 lower-case hex digits; "00000000" when built outside a git tree
    const char* git_branch;  // "HEAD" when built from a detached checkout, "unknown" outside git
    const char* build_date;  // "YYYY-MM-DD", UTC
    const char* version;     // "r" and the revision's commit count; "r0" outside git
    uint8_t target;          // hardware target number
    bool build_is_dirty;     // the tree had changes, or files git does not know, when built
    const char* firmware_origin;
    const char* git_origin;  // the repository's remote address without credentials, or "local"
};

// The build's record. Never null; the strings live for the whole run.
const Version* version_get();

// Each getter returns the field of `record`, or the build's own value when
// `record` is null (so a caller may pass a record it received from elsewhere
// or nothing at all).
const char* version_get_githash(const Version* record);
const char* version_get_gitbranch(const Version* record);
const char* version_get_builddate(const Version* record);
const char* version_get_version(const Version* record);
uint8_t version_get_target(const Version* record);
bool version_get_dirty_flag(const Version* record);
const char* version_get_firmware_origin(const Version* record);
const char* version_get_git_origin(const Version* record);
