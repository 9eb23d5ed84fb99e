/*
 * Gathers input paths from the command line, expanding each directory into its regular files
 * sorted by path. It reads each file whole and hands a freshly allocated copy to the target
 * callback. Missing paths, unreadable files and non-zero callback results each add one to the
 * failure count that is returned.
 */
#include "fuzz/support/replay.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace wren::fuzz {

namespace {

// A file_size error fails the read before any open. The read must return exactly the file's size,
// and the buffer is resized, not cleared, between calls.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    FILE* file = error ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    bytes.resize(size);
    const bool read = std::fread(bytes.data(), 1, size, file) == size;
    std::fclose(file);
    return read;
}

}  // namespace

int replay_inputs(int argc, char** argv, InputCallback callback) {
    std::vector<std::filesystem::path> inputs;
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        // A lone "-" is skipped as well.
        if (argv[i][0] == '-') {
            continue;
        }
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> files;
            // Not recursive: subdirectories are not entered. If the directory cannot be opened,
            // the error form yields an end iterator and adds no files.
            for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            // Sorting by path makes the order independent of how the directory lists its entries.
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (std::filesystem::exists(path, error)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "replay: no such input: %s\n", argv[i]);
            ++failed;
        }
    }
    std::vector<uint8_t> bytes;
    for (const auto& path : inputs) {
        std::fprintf(stderr, "Running: %s\n", path.c_str());
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            ++failed;
            continue;
        }
        // A copy of its own, exactly as long as the input, so that a read
        // past its end is caught as it would be under libFuzzer.
        const std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), input.get());
        if (callback(input.get(), bytes.size()) != 0) {
            std::fprintf(stderr, "replay: FAILED %s\n", path.c_str());
            ++failed;
        }
    }
    // The input count covers only the paths found, while the failure count also includes missing
    // ones.
    std::fprintf(stderr, "replay: %zu inputs, %d failed\n", inputs.size(), failed);
    return failed;
}

}  // namespace wren::fuzz
