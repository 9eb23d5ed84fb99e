/*
 * Holds the firmware's single build-time Version record, filled from the generated version_build
 * constants. version_get exposes the record itself. Each getter reads a record supplied by the
 * caller or, when passed null, this build's own record through record_or_build.
 */
#include "lib/version/version.h"

#include "version_build.h"

namespace {

// Reached only through version_get(): a global named `version` in every
// includer's scope would collide with the many locals of that name.
constexpr Version version = {
    .magic = 0xBE40,
    .major = 1,
    .minor = 1,
    .git_hash = version_build::kGitHash,
    .git_branch = version_build::kGitBranch,
    .build_date = version_build::kBuildDate,
    .version = version_build::kRelease,
    .target = version_build::kTarget,
    .build_is_dirty = version_build::kDirty,
    .firmware_origin = "Official",
    .git_origin = version_build::kGitOrigin,
};

// Null selects this build's record. Any other pointer is read as given, so records received from
// elsewhere report their own fields.
const Version& record_or_build(const Version* record) {
    return record != nullptr ? *record : version;
}

}  // namespace

// The record has static storage, so the returned pointer stays valid for the whole run.
const Version* version_get() {
    return &version;
}

const char* version_get_githash(const Version* record) {
    return record_or_build(record).git_hash;
}

const char* version_get_gitbranch(const Version* record) {
    return record_or_build(record).git_branch;
}

const char* version_get_builddate(const Version* record) {
    return record_or_build(record).build_date;
}

const char* version_get_version(const Version* record) {
    return record_or_build(record).version;
}

uint8_t version_get_target(const Version* record) {
    return record_or_build(record).target;
}

bool version_get_dirty_flag(const Version* record) {
    return record_or_build(record).build_is_dirty;
}

const char* version_get_firmware_origin(const Version* record) {
    return record_or_build(record).firmware_origin;
}

const char* version_get_git_origin(const Version* record) {
    return record_or_build(record).git_origin;
}
