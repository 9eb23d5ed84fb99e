// The version record: fixed identity, values that follow the source tree the
// firmware was built from, and getters that fall back to the build's record.
#include "lib/version/version.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

namespace {

// Trimmed output of a git command run in the source tree, or nothing when git
// is missing or has no answer there (no repository, no commit).
std::optional<std::string> git(const std::string& arguments) {
    const std::string command = "git -C '" WREN_SOURCE_DIR "' " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 256> chunk;
    while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        output += chunk.data();
    }
    if (pclose(pipe) != 0 || output.empty()) {
        return std::nullopt;
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    return output;
}

bool matches(const char* text, const char* pattern) {
    return std::regex_match(text, std::regex(pattern));
}

TEST(Version, RecordIdentifiesTheFirmwareAndHasWellFormedFields) {
    const Version* record = version_get();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->magic, 0xBE40);
    EXPECT_EQ(record->major, 1);
    EXPECT_EQ(record->minor, 1);
    EXPECT_STREQ(record->firmware_origin, "Official");
    EXPECT_TRUE(matches(record->git_hash, "[0-9a-f]{8}")) << record->git_hash;
    EXPECT_TRUE(matches(record->build_date, "20[0-9]{2}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])"))
        << record->build_date;
    EXPECT_TRUE(matches(record->version, "r[0-9]+")) << record->version;
    EXPECT_FALSE(matches(record->git_origin, "[A-Za-z][A-Za-z0-9+.-]*://[^/]*@.*")) << record->git_origin;
}

// Compared with git when the test runs: a failure right after a commit means
// the firmware was not rebuilt since, which is exactly what this guards.
TEST(Version, HashBranchAndReleaseDescribeTheRevisionItWasBuiltFrom) {
    const Version* record = version_get();
    const std::optional<std::string> head = git("rev-parse --verify HEAD");
    if (!head) {
        EXPECT_STREQ(record->git_hash, "00000000");
        EXPECT_STREQ(record->version, "r0");
        return;
    }
    // Not `--short=8`, which prints more digits when 8 are ambiguous.
    EXPECT_EQ(record->git_hash, head->substr(0, 8));
    EXPECT_EQ(record->git_branch, git("rev-parse --abbrev-ref HEAD").value_or("?"));
    EXPECT_EQ(record->version, "r" + git("rev-list --count HEAD").value_or("?"));
}

TEST(Version, GettersReadTheGivenRecordOrTheBuildRecordWhenNull) {
    const Version* build = version_get();
    const Version other = {
        .magic = 0x1234,
        .major = 9,
        .minor = 8,
        .git_hash = "0123abcd",
        .git_branch = "feature",
        .build_date = "2001-02-03",
        .version = "r42",
        .target = static_cast<uint8_t>(build->target + 1),
        .build_is_dirty = !build->build_is_dirty,
        .firmware_origin = "Custom",
        .git_origin = "elsewhere",
    };
    struct StringGetter {
        const char* name;
        const char* (*get)(const Version*);
        const char* Version::*field;
    };
    const StringGetter getters[] = {
        {"githash", version_get_githash, &Version::git_hash},
        {"gitbranch", version_get_gitbranch, &Version::git_branch},
        {"builddate", version_get_builddate, &Version::build_date},
        {"version", version_get_version, &Version::version},
        {"firmware_origin", version_get_firmware_origin, &Version::firmware_origin},
        {"git_origin", version_get_git_origin, &Version::git_origin},
    };
    for (const StringGetter& getter : getters) {
        SCOPED_TRACE(getter.name);
        EXPECT_EQ(getter.get(&other), other.*getter.field);
        EXPECT_EQ(getter.get(nullptr), build->*getter.field);
    }
    EXPECT_EQ(version_get_target(&other), other.target);
    EXPECT_EQ(version_get_target(nullptr), build->target);
    EXPECT_EQ(version_get_dirty_flag(&other), other.build_is_dirty);
    EXPECT_EQ(version_get_dirty_flag(nullptr), build->build_is_dirty);
}

}  // namespace
