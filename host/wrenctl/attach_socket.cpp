/*
 * Finds the session holder's socket for a target and opens one connection over it. socket_folder
 * makes the user's folder or checks the one that is already there. file_name and the tail trimming
 * in session_socket_path turn the target into a name that fits in sun_path. AttachConnection owns
 * a non-blocking descriptor: queue and flush write a buffer as far as the socket accepts it, and
 * read_available passes whatever bytes have arrived to an attach::Reader. Both the holder and the
 * commands use the same class.
 */
#include "host/wrenctl/attach_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/wrenctl/transport.h"

namespace wren::host {

namespace {

std::string error_text(int code) {
    return std::strerror(code);
}

// The folder of the user's sockets: made if missing, and trusted only when
// it is the user's own and closed to others.
std::string socket_folder() {
    std::string folder;
    // Only an absolute XDG_RUNTIME_DIR is used; any other value falls back to the folder in /tmp
    // named after the uid.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        folder = std::string(runtime) + "/wrenctl";
    } else {
        folder = "/tmp/wrenctl-" + std::to_string(getuid());
    }
    // A folder that already exists is accepted here but must still pass the checks below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Failure("cannot make the session folder " + folder + ": " + error_text(errno));
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test and is refused.
    if (lstat(folder.c_str(), &info) != 0) {
        throw Failure("cannot read the session folder " + folder + ": " + error_text(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0) {
        throw Failure("the session folder " + folder +
                      " is not a folder of this user's closed to others (mode 0700): refusing to use it");
    }
    return folder;
}

// A file name from the target: letters, digits, '.', '-' and '_' kept,
// everything else '_'.
std::string file_name(const std::string& target) {
    std::string name;
    for (char c : target) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        name += plain ? c : '_';
    }
    // Two targets that differ only in what was replaced stay apart
    // (FNV-1a of the whole target).
    uint32_t hash = 2166136261u;
    for (char c : target) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    name += "-" + std::to_string(hash % 1000000);
    return name;
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw Failure("the session socket's path is too long: " + path);
    }
    // The address was zero-filled and the path is shorter than sun_path, so the copied path stays
    // NUL-terminated.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return address;
}

}  // namespace

std::string session_socket_path(const std::string& target) {
    const std::string folder = socket_folder();
    std::string name = file_name(target);
    // sun_path holds 108 bytes: a long device path keeps its tail.
    const size_t room = sizeof(sockaddr_un{}.sun_path) - 1 - folder.size() - 1 - 5;
    if (name.size() > room) {
        name = name.substr(name.size() - room);
    }
    return folder + "/" + name + ".sock";
}

int connect_session_socket(const std::string& path) {
    const sockaddr_un address = socket_address(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw Failure("cannot make a local socket: " + error_text(errno));
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno;
        close(fd);
        // No socket file (ENOENT) or a file with no listener behind it (ECONNREFUSED) both mean
        // that no holder is running.
        if (code == ENOENT || code == ECONNREFUSED) {
            return -1;
        }
        throw Failure("cannot reach the session holder at " + path + ": " + error_text(code));
    }
    // Connecting blocks. The descriptor is made non-blocking only afterwards, so that flush and
    // read_available never wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

AttachConnection::AttachConnection(int fd) : fd_(fd) {}

AttachConnection::~AttachConnection() {
    close(fd_);
}

void AttachConnection::queue(const attach::Message& message) {
    const auto bytes = attach::encode(message);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    flush();
}

bool AttachConnection::flush() {
    while (!out_.empty()) {
        // MSG_NOSIGNAL makes a peer that has gone away report an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            error_ = error_text(errno);
            return false;
        }
        // A partial write removes only the bytes that were sent; the rest waits for the next
        // flush.
        out_.erase(out_.begin(), out_.begin() + n);
    }
    return true;
}

bool AttachConnection::read_available() {
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) {
            error_ = "closed";
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            error_ = error_text(errno);
            return false;
        }
        if (!reader_.feed({buffer, static_cast<size_t>(n)})) {
            error_ = "a broken message: " + reader_.error();
            return false;
        }
        // A read that fills the buffer completely may have left more bytes waiting, so the loop
        // reads again until a short read or EAGAIN.
        if (static_cast<size_t>(n) < sizeof buffer) {
            return true;
        }
    }
}

}  // namespace wren::host
