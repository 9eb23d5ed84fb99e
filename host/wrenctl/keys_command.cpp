/*
 * Backs up, restores and wipes the device's key area over the CryptoBackup channel. BackupClient
 * wraps a ChannelClient: each command is sent, then the device's Ask or another event is read back
 * within the answer timeout. A read returns the whole area as a run of Read events of one full
 * block each. A restore wipes the area, writes the blocks that are not all 0xFF, reads everything
 * back and compares. Backups are written through a temporary file and a rename; restore files are
 * checked before the chip is reset.
 */
#include "host/wrenctl/keys_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/link/crypto_backup_message.h"
#include "host/wrenctl/channel_client.h"

namespace wren::host {

namespace {

using Bytes = std::vector<uint8_t>;

// Progress of a long step on stderr: a bar redrawn in place on a terminal,
// one line at the end otherwise.
class Progress {
public:
    // The initial draw shows an empty bar at once on a terminal.
    Progress(std::string label, size_t total) : label_(std::move(label)), total_(total), tty_(isatty(2) != 0) {
        draw(0);
    }
    void draw(size_t done) {
        if (!tty_) {
            return;
        }
        constexpr size_t kWidth = 40;
        // For example, 3 of 4 blocks fills 30 of 40 cells and shows 75%. A total of 0 shows a full
        // bar at 100% and avoids dividing by zero.
        const size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
        std::fprintf(stderr, "\r%-8s [%s%s] %3zu%%", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), total_ == 0 ? 100 : done * 100 / total_);
        std::fflush(stderr);
    }
    void finish() {
        if (tty_) {
            draw(total_);
            std::fputc('\n', stderr);
        } else {
            // Without a terminal, nothing is printed until this single summary line.
            std::fprintf(stderr, "%s: %zu/%zu blocks\n", label_.c_str(), total_, total_);
        }
    }

private:
    std::string label_;
    size_t total_;
    bool tty_;
};

// At least four upper-case digits; the 16-byte buffer also fits a full 32-bit value such as
// 0xFFFFFFFF.
std::string hex16(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string cmd_name(uint32_t cmd) {
    switch (static_cast<CryptoBackupCmd>(cmd)) {
        case CryptoBackupCmd::Read:
            return "Read";
        case CryptoBackupCmd::Write:
            return "Write";
        case CryptoBackupCmd::NwpInit:
            return "NwpInit";
        case CryptoBackupCmd::NwpDeinit:
            return "NwpDeinit";
        case CryptoBackupCmd::UserDataWipe:
            return "UserDataWipe";
        case CryptoBackupCmd::Ask:
            return "Ask";
        case CryptoBackupCmd::Nack:
            return "Nack";
        case CryptoBackupCmd::Error:
            return "Error";
    }
    // A value outside the enum, for example an unknown reply, is shown as "command N".
    return "command " + std::to_string(cmd);
}

// One CryptoBackup session: commands out, decoded events in, each receive bounded by
// answer_timeout_ms.
class BackupClient {
public:
    BackupClient(Session& session, const KeysCommandOptions& options)
        : channel_(session, ChannelId::CryptoBackup), options_(options) {}

    void connect() {
        channel_.connect(options_.ready_timeout_ms);
    }

    void send(CryptoBackupCmd cmd, uint32_t address = 0, Bytes data = {}) {
        channel_.send(*crypto_backup_encode({static_cast<uint32_t>(cmd), address, std::move(data)}));
    }

    CryptoBackupEvent receive(const std::string& what) {
        // `what` names the awaited event in the timeout message.
        const Bytes payload = channel_.receive(options_.answer_timeout_ms, what);
        std::string error;
        auto event = crypto_backup_decode(payload, &error);
        if (!event) {
            throw Failure("the device sent a bad CryptoBackup event: " + error);
        }
        return *event;
    }

    // The device's acknowledgement of `what`: Ask, or Failure.
    void expect_ask(const std::string& what) {
        const auto event = receive(what);
        if (event.cmd != static_cast<uint32_t>(CryptoBackupCmd::Ask)) {
            throw Failure("the device refused " + what + " (" + cmd_name(event.cmd) + ")");
        }
    }

    // The whole key area, block by block.
    Bytes read_area(const char* label) {
        // The device first acknowledges the read and then streams the blocks in order.
        send(CryptoBackupCmd::Read);
        expect_ask("the read");
        Bytes area;
        area.reserve(kCryptoBackupAreaSize);
        Progress progress(label, kCryptoBackupBlocks);
        for (size_t block = 0; block < kCryptoBackupBlocks; ++block) {
            const auto event = receive("block " + std::to_string(block + 1) + " of " +
                                       std::to_string(kCryptoBackupBlocks) + " of the key area");
            // Every block must be a Read event of exactly kCryptoBackupDataMax bytes, so the area
            // is the concatenation of full blocks. Anything else stops the read and reports how
            // many blocks had arrived.
            if (event.cmd != static_cast<uint32_t>(CryptoBackupCmd::Read) ||
                event.data.size() != kCryptoBackupDataMax) {
                throw Failure("the device ended the read after " + std::to_string(block) + " of " +
                              std::to_string(kCryptoBackupBlocks) + " blocks (" + cmd_name(event.cmd) + ", " +
                              std::to_string(event.data.size()) + " bytes)");
            }
            area.insert(area.end(), event.data.begin(), event.data.end());
            progress.draw(block + 1);
        }
        progress.finish();
        return area;
    }

    void wipe() {
        send(CryptoBackupCmd::UserDataWipe);
        expect_ask("the wipe");
    }

private:
    ChannelClient channel_;
    // Held by reference: the options must outlive the client.
    const KeysCommandOptions& options_;
};

void write_file(const std::string& path, const Bytes& bytes) {
    // Written beside the target and renamed over it: a backup is either the
    // old file or the whole new one. Only the owner may read it: it holds
    // keys.
    const std::string temporary = path + ".tmp";
    // O_TRUNC discards any leftover temporary file from an earlier failed run; mode 0600 applies
    // when the file is created.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        throw Failure("cannot write " + temporary + ": " + std::strerror(errno));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal before writing anything is retried.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 is treated as a failure too, so the loop cannot spin without
        // progress.
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw Failure("cannot write " + temporary + ": " + std::strerror(error));
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before the rename so that the name never points at data not yet on disk. If any
    // step fails, the temporary file is removed.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Failure("cannot write " + path + ": " + std::strerror(error));
    }
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot read " + path + ": " + std::strerror(errno));
    }
    // One byte more than a key area: enough to tell a longer file.
    Bytes bytes(kCryptoBackupAreaSize + 1);
    // Reading at most one byte more than an area lets gcount distinguish three cases: too short,
    // exact, or too long.
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() != kCryptoBackupAreaSize) {
        // The message gives the actual size only for short files; for long ones it only says
        // "more", because reading stopped after one byte past the area.
        throw Failure(path + " is not a key store backup: a backup holds " + std::to_string(kCryptoBackupAreaSize) +
                      " bytes" +
                      (bytes.size() > kCryptoBackupAreaSize ? ", this file more"
                                                            : ", this file " + std::to_string(bytes.size())));
    }
    return bytes;
}

int backup(BackupClient& client, const KeysCommandOptions& options) {
    const Bytes area = client.read_area("backup");
    write_file(options.file, area);
    std::printf("backed up the key area (%zu bytes) to %s\n", area.size(), options.file.c_str());
    return 0;
}

// `image` has already been checked to be exactly one key area in size.
int restore(BackupClient& client, const KeysCommandOptions& options, const Bytes& image) {
    client.wipe();
    // Flash is programmed, not overwritten: on a wiped area, blocks that are
    // all 0xFF are already what the file holds.
    std::vector<size_t> blocks;
    // Block i covers bytes i*kCryptoBackupDataMax through (i+1)*kCryptoBackupDataMax - 1 of the
    // image. An image that is all 0xFF writes no blocks, and the progress bar then shows a total
    // of 0.
    for (size_t block = 0; block < kCryptoBackupBlocks; ++block) {
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(block * kCryptoBackupDataMax);
        if (std::any_of(first, first + kCryptoBackupDataMax, [](uint8_t b) { return b != 0xFF; })) {
            blocks.push_back(block);
        }
    }
    Progress progress("restore", blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The address is the block's byte offset in the area, which is also where its data starts
        // in the image.
        const uint32_t address = static_cast<uint32_t>(blocks[i] * kCryptoBackupDataMax);
        const auto first = image.begin() + address;
        client.send(CryptoBackupCmd::Write, address, Bytes(first, first + kCryptoBackupDataMax));
        // Each write is acknowledged before the next one is sent, so a refusal names the exact
        // block address.
        client.expect_ask("the write of " + hex16(address));
        progress.draw(i + 1);
    }
    progress.finish();
    const Bytes back = client.read_area("verify");
    // The comparison covers the file's full length, byte by byte. The first difference is reported
    // as an offset within the area.
    const auto [ours, theirs] = std::mismatch(image.begin(), image.end(), back.begin());
    if (ours != image.end()) {
        throw Failure("the key area read back differs from " + options.file + " at offset " +
                      hex16(static_cast<uint32_t>(ours - image.begin())));
    }
    std::printf("restored the key area from %s; read back equal\n", options.file.c_str());
    return 0;
}

}  // namespace

int run_keys_command(Session& session, const KeysCommandOptions& options) {
    // The file is checked before the chip is reset.
    Bytes image;
    // The file is read before connect() because connecting resets the chip, so a bad file costs no
    // reset.
    if (options.action == KeysAction::Restore) {
        image = read_file(options.file);
    }
    BackupClient client(session, options);
    client.connect();
    switch (options.action) {
        case KeysAction::Backup:
            return backup(client, options);
        case KeysAction::Restore:
            return restore(client, options, image);
        case KeysAction::Wipe:
            client.wipe();
            std::printf("wiped the key area\n");
            return 0;
    }
    // Reached only for a KeysAction value outside the three named ones.
    return 1;
}

}  // namespace wren::host
