/*
 * Holds a device session for other wrenctl commands to share. `run_attach` either runs `hold` in
 * place or forks a child that runs it, and the child reports "ok …" or an error back through a
 * pipe. `hold` listens on a Unix socket and drives a `Holder`: `start` connects the session and
 * registers callbacks, `serve` loops until detached or stopped, and `end_all` says goodbye to
 * every command. Commands from the same user say hello, then open channels, send payloads or make
 * requests. The link's events fan out to the clients subscribed to each channel, and only one
 * client at a time may own the device's shell. `run_detach` connects to the socket and sends the
 * "detach" request.
 */
#include "host/wrenctl/attach_command.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "host/link/cli_message.h"
#include "host/link/revision.h"
#include "host/wrenctl/attach_socket.h"
#include "host/wrenctl/attached_session.h"
#include "host/wrenctl/net_service.h"
#include "host/wrenctl/stop_signals.h"

namespace wren::host {

namespace {

// Room in the link's queue towards the device for commands' payloads: a
// command that sends more waits (its socket fills) until the wire has
// taken some.
constexpr size_t kLinkRoom = 64 * 1024;
// A command that does not read what the device sends it is dropped once
// this much waits for it.
constexpr size_t kClientBacklogMax = 8 * 1024 * 1024;
// How long the holder's loop runs between looks at its own state.
constexpr uint64_t kSliceMs = 50;

// Turns an errno value into its C library message, for the Failure texts below.
std::string error_text(int code) {
    return std::strerror(code);
}

// The listening socket at `path`, replacing a socket file no holder answers
// on. Throws Failure.
int listen_at(const std::string& path) {
    // A successful connect means a live holder answers at this path, so a second holder is refused
    // rather than taking over its socket.
    const int existing = connect_session_socket(path);
    if (existing >= 0) {
        close(existing);
        throw Failure("a session is attached already (its socket: " + path + "); `wrenctl detach` ends it");
    }
    struct stat info {};
    // `lstat` does not follow a symlink, so only a real socket file counts as stale; anything else
    // at the path is left alone and reported.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            throw Failure(path + " is in the way and is not a socket");
        }
        unlink(path.c_str());  // left by a holder that died
    }
    // Non-blocking, so `accept_clients` can loop until `accept4` finds nothing more pending.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw Failure("cannot make a local socket: " + error_text(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to leave room for the terminator, which the zeroed `address` already holds.
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    // With this mask the socket file is created for its owner only; the old mask comes back right
    // after `bind`, whose errno is kept first.
    const mode_t mask = umask(0077);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    umask(mask);
    // The error reported comes from `bind` if it failed, otherwise from `listen` (backlog 16).
    if (bound != 0 || listen(fd, 16) != 0) {
        const int code = bound != 0 ? bind_error : errno;
        close(fd);
        throw Failure("cannot listen on " + path + ": " + error_text(code));
    }
    return fd;
}

// Owns the clients and the shell's state, and reaches the device only through the borrowed
// `DeviceSession`, which calls back into it through the observer and the sources registered in
// `start` and `accept_clients`.
class Holder {
public:
    Holder(DeviceSession& session, std::string path, int listen_fd)
        : session_(session), path_(std::move(path)), listen_fd_(listen_fd), net_(session) {}

    // Unhooks every callback the session holds into this object, so the session never calls into a
    // destroyed holder.
    ~Holder() {
        session_.set_observer(nullptr);
        session_.set_net(nullptr);
        for (auto& client : clients_) {
            session_.remove_source(client->connection->fd());
        }
        session_.remove_source(listen_fd_);
    }

    // Connects and makes the session ready to serve. Throws Failure.
    void start() {
        session_.connect();
        HostLink& link = session_.host_link();
        // The report comes once after boot: kept for every command that
        // asks. The device's frames for the host keep flowing, to the TAP
        // or counted and dropped, so that its data path never waits for us.
        link.open_channel(ChannelId::SlInfo);
        link.open_channel(ChannelId::WifiData);
        session_.set_net(&net_);
        session_.set_observer([this](const LinkEvent& event) { on_event(event); });
        session_.add_source(listen_fd_, [this] { accept_clients(); });
        // Start time for the "held N s" figure in `summary`.
        started_ms_ = session_.now_ms();
    }

    // Serves until detached or stopped. Throws Failure for a broken link.
    void serve() {
        // Each slice runs the session for up to 50 ms; the callback's true ends the slice early,
        // and housekeeping runs once more after every slice.
        while (!detached_ && StopSignals::caught() == 0) {
            session_.run_for(kSliceMs, [this] {
                housekeeping();
                return detached_ || StopSignals::caught() != 0;
            });
            housekeeping();
        }
    }

    // Tells every command the session ends, as far as they take it now.
    void end_all(const std::string& why) {
        // A single flush per client: whatever does not go out now is lost, since the holder is
        // destroyed next.
        for (auto& client : clients_) {
            client->connection->queue(attach::ended(why));
            client->connection->flush();
        }
    }

    std::string summary() const {
        // Example: 125000 ms held and 1 served gives "held 125 s, 1 command served".
        return "session on " + session_.describe() + " held " +
               std::to_string((session_.now_ms() - started_ms_) / 1000) + " s, " + std::to_string(served_) +
               (served_ == 1 ? " command" : " commands") + " served";
    }

private:
    // The device's shell: Closing lasts from a Disconnect being sent until the device's own
    // Disconnect comes back in `on_event`.
    enum class Shell { Closed, Open, Closing };

    // One connected command. Both bitsets are indexed by `channel_index`; `sends` and `drained`
    // drive the "drained" acknowledgements in `housekeeping`.
    struct Client {
        std::unique_ptr<AttachConnection> connection;
        bool welcomed = false;
        bool closing = false;  // ends once its last messages are out
        bool dead = false;     // its socket failed or it stopped reading
        std::bitset<kPayloadChannelCount> subscribed;
        // Channels whose readiness this client has already been told, so each is announced only
        // once.
        std::bitset<kPayloadChannelCount> told_ready;
        uint32_t sends = 0;
        uint32_t drained = 0;
    };

    void accept_clients() {
        for (;;) {
            // Loops until `accept4` fails, which for this non-blocking socket includes no
            // connection pending.
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            // Only the user who holds the session may use it.
            ucred peer{};
            socklen_t size = sizeof peer;
            // `SO_PEERCRED` gives the connecting process's uid; any other user is closed at once.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
                close(fd);
                continue;
            }
            auto client = std::make_unique<Client>();
            client->connection = std::make_unique<AttachConnection>(fd);
            Client* raw = client.get();
            clients_.push_back(std::move(client));
            // The second callback gates reading: a closing client is not read, nor is any client
            // while the link's queue to the device holds 64 KiB or more, so a fast sender's socket
            // fills and it waits. `raw` stays valid because `drop` removes this source before the
            // client is erased.
            session_.add_source(
                fd, [this, raw] { read_client(*raw); },
                [this, raw] { return !raw->closing && session_.host_link().tx_pending() < kLinkRoom; });
        }
    }

    void read_client(Client& client) {
        // Messages already buffered are still handled even when the connection has ended;
        // `closing` is only set after them.
        const bool open = client.connection->read_available();
        // Stops as soon as a message gets the client refused or closed, so nothing after that is
        // acted on.
        while (!client.closing) {
            auto message = client.connection->next();
            if (!message) {
                break;
            }
            handle(client, std::move(*message));
        }
        if (!open) {
            client.closing = true;
            client.connection->queue(attach::ended("the command went away"));
        }
    }

    void refuse(Client& client, const std::string& why) {
        client.connection->queue(attach::ended(why));
        client.closing = true;
    }

    void handle(Client& client, attach::Message message) {
        using attach::Type;
        // Until a matching Hello, every other message ends the command.
        if (!client.welcomed && message.type != Type::Hello) {
            refuse(client, "a command must say hello first");
            return;
        }
        switch (message.type) {
            case Type::Hello: {
                const std::string ours(build_revision());
                // The revisions must match exactly; a mismatch is answered with "refused" and the
                // client closes.
                if (message.text != ours) {
                    client.connection->queue(attach::refused("this wrenctl is revision " + message.text +
                                                             ", the session's holder is revision " + ours +
                                                             ": use the same build"));
                    client.closing = true;
                    return;
                }
                client.welcomed = true;
                // Only welcomed commands count as served.
                ++served_;
                client.connection->queue(attach::welcome(session_.describe()));
                tell_ready(client);
                return;
            }
            case Type::Open:
                open(client, message.channel);
                return;
            case Type::Send:
                send(client, message.channel, message.payload);
                return;
            case Type::Request:
                request(client, message.words);
                return;
            default:
                refuse(client, "a message only the holder sends");
                return;
        }
    }

    // Readiness the command has not heard of yet; the shell only once no
    // other command's shell is open.
    void tell_ready(Client& client) {
        const HostLink& link = session_.host_link();
        for (uint8_t id = 0; id < kPayloadChannelCount; ++id) {
            const auto channel = static_cast<ChannelId>(id);
            if (!link.peer_ready(channel) || client.told_ready.test(id)) {
                continue;
            }
            // The shell's readiness is withheld while any shell is open or closing, or while
            // another client owns it.
            if (channel == ChannelId::Cli && (shell_ != Shell::Closed || (cli_owner_ && cli_owner_ != &client))) {
                continue;
            }
            client.told_ready.set(id);
            client.connection->queue(attach::peer_ready(channel));
        }
    }

    void open(Client& client, ChannelId channel) {
        if (channel == ChannelId::Cli) {
            // The first client to open the shell owns it until it is dropped; reopening by the
            // owner is allowed.
            if (cli_owner_ != nullptr && cli_owner_ != &client) {
                refuse(client, "the device's shell is in use by another wrenctl");
                return;
            }
            cli_owner_ = &client;
        }
        client.subscribed.set(channel_index(channel));
        session_.host_link().open_channel(channel);
        // A newcomer on a channel opened before gets what it missed.
        for (const auto& payload : session_.replay_payloads(channel)) {
            client.connection->queue(attach::data(channel, payload));
        }
        client.connection->queue(attach::opened(channel));
    }

    void send(Client& client, ChannelId channel, const std::vector<uint8_t>& payload) {
        if (channel == ChannelId::Cli) {
            if (cli_owner_ != &client) {
                refuse(client, "the device's shell is not this command's (open it first)");
                return;
            }
            // The top two bits of the first byte carry the shell message's type.
            const uint8_t type = payload[0] >> 6;
            if (type == static_cast<uint8_t>(CliMessageType::Spawn)) {
                // Spawn is refused in Closing too, so a new shell waits for the device to confirm
                // the old one closed.
                if (shell_ != Shell::Closed) {
                    // The device's firmware stops on a second shell.
                    refuse(client, "the device's shell is open already");
                    return;
                }
                shell_ = Shell::Open;
            } else if (type == static_cast<uint8_t>(CliMessageType::Disconnect) && shell_ == Shell::Open) {
                shell_ = Shell::Closing;
            }
        }
        session_.host_link().send(channel, payload);
        ++client.sends;
    }

    void request(Client& client, const std::vector<std::string>& words) {
        try {
            // Setting `detached_` ends `serve` after this step; the reply is queued first, and
            // `end_all` adds "detached" behind it.
            if (words.size() == 1 && words[0] == "detach") {
                client.connection->queue(attach::reply(0, "detached: " + summary()));
                detached_ = true;
                return;
            }
            if (words.size() == 1 && words[0] == "probe") {
                session_.host_link().send_probe();  // no answer
                return;
            }
            if (words.size() == 1 && words[0] == "status") {
                client.connection->queue(attach::reply(0, summary() + "\n" + net_.stats()));
                return;
            }
            if (words.size() >= 2 && words[0] == "net") {
                std::string text;
                if (words[1] == "up") {
                    NetBridgeOptions options;
                    // Options are read in pairs from the third word; unknown flags are skipped and
                    // a trailing lone word is ignored. For example, "net up --tap t0 --pcap" sets
                    // only the tap to t0.
                    for (size_t i = 2; i + 1 < words.size(); i += 2) {
                        if (words[i] == "--tap") {
                            options.tap = words[i + 1];
                        } else if (words[i] == "--pcap") {
                            options.pcap = words[i + 1];
                        }
                    }
                    text = net_.up(options);
                } else if (words[1] == "down") {
                    text = net_.down();
                } else if (words[1] == "stats") {
                    text = net_.stats();
                } else {
                    throw Failure("net " + words[1] + ": no such request");
                }
                client.connection->queue(attach::reply(0, text));
                return;
            }
            // Reply status 0 means done, 1 a Failure thrown by the request, and 2 an unknown
            // request.
            client.connection->queue(attach::reply(2, "no such request"));
        } catch (const Failure& failure) {
            client.connection->queue(attach::reply(1, failure.what()));
        }
    }

    void on_event(const LinkEvent& event) {
        // A peer's readiness is announced to every welcomed client that is still open;
        // `tell_ready` skips what each has already heard.
        if (const auto* ready = std::get_if<PeerReady>(&event)) {
            (void)ready;
            for (auto& client : clients_) {
                if (client->welcomed && !client->closing) {
                    tell_ready(*client);
                }
            }
            return;
        }
        const auto* data = std::get_if<ChannelData>(&event);
        if (data == nullptr) {
            return;
        }
        // The network service sees every data event before the fan-out to commands.
        net_.on_event(event);
        // What the device's shell says while the holder closes a dead
        // command's shell (its goodbye included) is for nobody.
        const bool orphaned = data->channel == ChannelId::Cli && closing_orphan_;
        if (data->channel == ChannelId::Cli && !data->payload.empty() &&
            (data->payload[0] >> 6) == static_cast<uint8_t>(CliMessageType::Disconnect)) {
            shell_ = Shell::Closed;
            closing_orphan_ = false;
        }
        const uint8_t id = channel_index(data->channel);
        for (auto& client : clients_) {
            if (client->closing || !client->subscribed.test(id)) {
                continue;
            }
            // Shell output goes only to the shell's owner, and to nobody while an orphaned shell
            // closes.
            if (data->channel == ChannelId::Cli && (client.get() != cli_owner_ || orphaned)) {
                continue;
            }
            client->connection->queue(attach::data(data->channel, data->payload));
        }
        // Once the shell is closed, its readiness can be offered again to clients that were held
        // back.
        if (shell_ == Shell::Closed) {
            for (auto& client : clients_) {
                if (client->welcomed && !client->closing) {
                    tell_ready(*client);
                }
            }
        }
    }

    // After every step: acknowledge what has left for the wire, write what
    // waits for each command, and let go of those that have ended (once
    // their last messages are out) or cannot be written to.
    void housekeeping() {
        // A "drained" acknowledgement is sent only when the link's queue is empty and the client
        // has sent since the last one. For example, sends 5 and drained 3 queues drained(5).
        const bool drained = session_.host_link().tx_pending() == 0;
        for (auto& client : clients_) {
            if (drained && client->drained != client->sends && !client->closing) {
                client->drained = client->sends;
                client->connection->queue(attach::drained(client->sends));
            }
            // A failed write, or more than 8 MiB waiting for a command that does not read, marks
            // it dead.
            if (!client->connection->flush() || client->connection->pending_out() > kClientBacklogMax) {
                client->closing = true;
                client->dead = true;
            }
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client& client = **it;
            // A dead client goes at once; a closing one goes only after its queued output is
            // written.
            if (client.closing && (client.dead || client.connection->pending_out() == 0)) {
                drop(client);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Releases the shell if this client owned it; an open shell is closed on its behalf, and the
    // device's replies to that are discarded through `closing_orphan_`.
    void drop(Client& client) {
        session_.remove_source(client.connection->fd());
        if (cli_owner_ == &client) {
            cli_owner_ = nullptr;
            if (shell_ == Shell::Open) {
                // Killed in the middle of a shell: close it for it.
                session_.host_link().send(ChannelId::Cli, cli_encode_disconnect());
                shell_ = Shell::Closing;
                closing_orphan_ = true;
            }
        }
    }

    DeviceSession& session_;
    std::string path_;
    int listen_fd_;
    NetService net_;
    std::vector<std::unique_ptr<Client>> clients_;
    Client* cli_owner_ = nullptr;
    Shell shell_ = Shell::Closed;
    bool closing_orphan_ = false;
    bool detached_ = false;
    uint64_t served_ = 0;
    uint64_t started_ms_ = 0;
};

// Tells the parent how the start went: "ok <text>" or the error.
void report_to_parent(int fd, const std::string& text) {
    // A negative fd means a foreground run with no parent waiting.
    if (fd < 0) {
        return;
    }
    // Closing right after the single write gives the parent end-of-file, which ends its read loop.
    const ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

// Owns the listening socket for its lifetime: it is closed and its file unlinked after the holder
// is gone, whatever the outcome once listening has started.
int hold(std::unique_ptr<DeviceSession> session, const std::string& path, int report_fd) {
    StopSignals signals;
    int listen_fd = -1;
    try {
        listen_fd = listen_at(path);
    } catch (const Failure& failure) {
        report_to_parent(report_fd, failure.what());
        if (report_fd < 0) {
            std::fprintf(stderr, "wrenctl: %s\n", failure.what());
        }
        return 1;
    }
    int status = 0;
    bool reported = false;
    {
        // Scoped so the holder's destructor removes its sources before the listening socket is
        // closed.
        Holder holder(*session, path, listen_fd);
        try {
            holder.start();
            const std::string ready = "attached to " + session->describe() +
                                      "; commands of this device now run on "
                                      "its session (socket " +
                                      path + "); `wrenctl detach` ends it";
            if (report_fd >= 0) {
                report_to_parent(report_fd, "ok " + ready);
                reported = true;
                // The parent has said everything: nothing of ours shows
                // any more.
                const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
                if (null >= 0) {
                    dup2(null, STDIN_FILENO);
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                    close(null);
                }
            } else {
                std::fprintf(stderr, "wrenctl: %s\n", ready.c_str());
            }
            holder.serve();
            holder.end_all(StopSignals::caught() != 0 ? "the session holder was stopped" : "detached");
            if (report_fd < 0) {
                std::fprintf(stderr, "wrenctl: %s\n", holder.summary().c_str());
            }
        } catch (const Failure& failure) {
            holder.end_all(failure.what());
            // A failure before the report reaches the parent as its answer; later ones go to
            // standard error, which is /dev/null in a detached holder.
            if (report_fd >= 0 && !reported) {
                report_to_parent(report_fd, failure.what());
            } else {
                std::fprintf(stderr, "wrenctl: %s\n", failure.what());
            }
            status = 1;
        }
    }
    close(listen_fd);
    unlink(path.c_str());
    return status;
}

}  // namespace

// Foreground runs the holder in this process. Otherwise a child holds the session and the parent
// returns once the child reports how its start went.
int run_attach(std::unique_ptr<DeviceSession> session, const std::string& socket_path, const AttachOptions& options) {
    if (options.foreground) {
        return hold(std::move(session), socket_path, -1);
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw Failure("cannot make a pipe: " + error_text(errno));
    }
    // Flushing first keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw Failure("cannot start the session holder: " + error_text(errno));
    }
    if (child == 0) {
        close(report[0]);
        // The child leaves the terminal's session; `_Exit` returns the holder's status without
        // running exit handlers in the child.
        setsid();
        std::_Exit(hold(std::move(session), socket_path, report[1]));
    }
    // With its copy of the write end closed, the parent sees end-of-file once the child closes or
    // exits.
    close(report[1]);
    std::string answer;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    if (answer.rfind("ok ", 0) == 0) {
        std::fprintf(stderr, "wrenctl: %s\n", answer.substr(3).c_str());
        return 0;
    }
    // An empty answer means the child ended without writing anything.
    throw Failure(answer.empty() ? "the session holder ended at once" : answer);
}

int run_detach(const std::string& socket_path, const HostLinkConfig& config) {
    // Without a holder answering at the socket there is nothing to detach.
    const int fd = connect_session_socket(socket_path);
    if (fd < 0) {
        throw Failure("no session is attached (no holder answers at " + socket_path + ")");
    }
    AttachedSession session(fd, socket_path, config);
    auto [status, text] = session.request({"detach"});
    std::fprintf(stderr, "wrenctl: %s\n", text.c_str());
    return status;
}

}  // namespace wren::host
