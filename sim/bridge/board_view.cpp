/*
 * Serves the board view in its own process: board_view_start forks, and the child's
 * board_view_serve runs one Asio thread that accepts page connections and keeps a single
 * line-based connection to board control. Hub owns that connection. It relays every "event" line
 * to all open Pages as JSON and remembers the latest of each kind for pages that join later.
 * HttpSession answers plain HTTP with the built-in page and hands the socket of a checked upgrade
 * request to a new Page. Page commands pass through Hub, which queues them to board control and
 * pairs each answer with the oldest command still waiting.
 */
#include "sim/bridge/board_view.h"

#include <sys/prctl.h>
#include <unistd.h>

// Asio's coroutine support uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// clang-format on
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/bridge/board_view_protocol.h"

namespace wren::sim::bridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bounds on what clients may take of the process.
constexpr size_t kHttpSessionsMax = 64;
constexpr size_t kPagesMax = 16;
// Both limits are set on each request parser, and together they size the HTTP read buffer, so a
// larger request fails to read and the session shuts down.
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 1024;
// Deadline for each HTTP request to arrive in full; it is re-armed before every read, and on
// expiry the read fails and the socket is shut down.
constexpr auto kHttpIdle = std::chrono::seconds(30);
// Messages waiting for a page that does not read: past this it is dropped.
constexpr size_t kPageQueueMax = 256;
// Page commands waiting for board control's answer, all pages together.
constexpr size_t kCommandsInFlightMax = 64;
// A line from board control longer than this is not one of its lines.
constexpr size_t kBoardLineLimit = 64 * 1024;

std::string_view view_of(beast::string_view text) {
    return std::string_view(text.data(), text.size());
}

// Flushes at once because the child leaves with _exit, which does not flush stdio buffers.
void report(const std::string& text) {
    std::fprintf(stderr, "wren-sim: board view: %s\n", text.c_str());
    std::fflush(stderr);
}

class Page;

// The one connection to board control and everything the pages share.
class Hub {
public:
    // Only stores references; nothing connects until start. config_ is a reference, so the config
    // must outlive the Hub, as it does in board_view_serve.
    Hub(net::io_context& io, const BoardViewConfig& config) : io_(io), config_(config), board_(io) {}

    void start();
    int status() const {
        return status_;
    }

    // Pages.
    bool join(const std::shared_ptr<Page>& page);
    // Takes a raw pointer because Page::close calls it with this; the entry is found by comparing
    // the pointers held in pages_.
    void leave(Page* page);
    void command(const std::shared_ptr<Page>& page, std::string_view text);
    bool full() const {
        return pages_.size() >= kPagesMax;
    }

    // HTTP sessions, counted so that a flood cannot take every descriptor.
    bool open_http() {
        if (http_sessions_ >= kHttpSessionsMax) {
            return false;
        }
        ++http_sessions_;
        return true;
    }
    // Called only from ~HttpSession, and a session is built only after open_http returned true, so
    // each increment is matched once.
    void close_http() {
        --http_sessions_;
    }

    uint16_t http_port() const {
        return config_.http_port;
    }

private:
    void read_board();
    void board_line(std::string_view line);
    void write_board(std::string line);
    void flush_board();
    void board_gone(const std::string& why);

    net::io_context& io_;
    const BoardViewConfig& config_;
    tcp::socket board_;
    // The streambuf's maximum size caps a line from board control; a longer line makes
    // async_read_until fail, which ends the view through board_gone.
    net::streambuf board_in_{kBoardLineLimit};
    std::deque<std::string> board_out_;
    // True while an async_write to board control is outstanding, so that at most one write is in
    // flight on the socket.
    bool board_writing_ = false;
    // Who waits for each answer, in order; an empty pointer for our own
    // "watch".
    struct Waiting {
        std::weak_ptr<Page> page;
        std::string command;
    };
    // Board control answers in the order it got commands, so the front entry is taken as the owner
    // of the next non-event line; Hub::start puts an empty entry first for "watch".
    std::deque<Waiting> waiting_;
    // Holding shared pointers keeps each joined Page alive until it leaves, even when no operation
    // is pending on it.
    std::set<std::shared_ptr<Page>> pages_;
    // The latest message of each kind, for a page that joins.
    std::map<std::string, std::string> latest_;
    size_t http_sessions_ = 0;
    int status_ = 0;
};

// One page's WebSocket.
class Page : public std::enable_shared_from_this<Page> {
public:
    Page(tcp::socket&& socket, Hub& hub) : ws_(std::move(socket)), hub_(hub) {}

    void run(http::request<http::string_body> request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kBoardViewMessageMax);
        // The page joins only after the handshake succeeds; join may still refuse it if pages
        // filled up between HttpSession's check and this point.
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error || !self->hub_.join(self)) {
                return;
            }
            self->read();
        });
    }

    // Messages go out one at a time in queue order: only the push that makes the queue non-empty
    // starts a write, and each completed write starts the next.
    void send(std::string message) {
        if (closed_) {
            return;
        }
        if (queue_.size() >= kPageQueueMax) {
            // A page that stopped reading: let it go rather than hold its
            // backlog for ever.
            close();
            return;
        }
        queue_.push_back(std::move(message));
        if (queue_.size() == 1) {
            write();
        }
    }

    // closed_ makes this run once: closing the socket cancels pending reads and writes, whose
    // handlers then call close again and return at once.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        hub_.leave(this);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, size_t /*bytes*/) {
            if (error) {
                self->close();
                return;
            }
            // Copies the whole message out and empties the buffer so the next read starts clean; a
            // message over kBoardViewMessageMax fails the read instead and closes the page.
            const std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->hub_.command(self, text);
            self->read();
        });
    }

    void write() {
        ws_.text(true);
        // The buffer points into queue_.front(), which stays valid while later messages are pushed
        // because deque::push_back keeps references to existing elements; it is popped only after
        // the write completes.
        ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                self->close();
                return;
            }
            self->queue_.pop_front();
            if (!self->queue_.empty() && !self->closed_) {
                self->write();
            }
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    Hub& hub_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

// One HTTP connection: the page, or the upgrade to a WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) {}
    // Runs when the last handler holding the session lets go, including after an upgrade hands the
    // socket to a Page, so open pages count against the hub's page limit, not here.
    ~HttpSession() {
        hub_.close_http();
    }

    void run() {
        read();
    }

private:
    void read() {
        // A request_parser handles one message, so a fresh one with its limits is made for every
        // request on a kept-alive connection.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(kHttpIdle);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->handle(self->parser_->release());
        });
    }

    void handle(http::request<http::string_body> request) {
        const uint16_t port = hub_.http_port();
        if (!board_view_host_allowed(view_of(request[http::field::host]), port)) {
            respond(request, http::status::misdirected_request, "text/plain", "unknown host\n");
            return;
        }
        if (websocket::is_upgrade(request)) {
            if (request.target() != "/ws") {
                respond(request, http::status::not_found, "text/plain", "not found\n");
                return;
            }
            const auto origin = request.find(http::field::origin);
            // A request without Origin is let through; only an Origin that is present must match
            // our own page.
            if (origin != request.end() && !board_view_origin_allowed(view_of(origin->value()), port)) {
                respond(request, http::status::forbidden, "text/plain", "another site's page\n");
                return;
            }
            if (hub_.full()) {
                respond(request, http::status::service_unavailable, "text/plain", "too many pages open\n");
                return;
            }
            // Clears the tcp_stream's deadline so the WebSocket timeouts set in Page::run govern
            // the socket from here on.
            stream_.expires_never();
            // The session reads no more after this, so it is released once this handler returns.
            std::make_shared<Page>(stream_.release_socket(), hub_)->run(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            respond(request, http::status::method_not_allowed, "text/plain", "GET only\n");
            return;
        }
        if (request.target() != "/" && request.target() != "/index.html") {
            respond(request, http::status::not_found, "text/plain", "not found\n");
            return;
        }
        respond(request, http::status::ok, "text/html; charset=utf-8", std::string(board_view_page));
    }

    void respond(const http::request<http::string_body>& request, http::status status, const char* type,
                 std::string body) {
        // Held in a shared_ptr captured by the write handler so the response outlives the
        // asynchronous write.
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::server, "wren-sim");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("Content-Security-Policy",
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                      "connect-src 'self'; img-src data:");
        response->set("X-Content-Type-Options", "nosniff");
        response->keep_alive(request.keep_alive());
        // HEAD gets the length the GET body would have, and no body.
        if (request.method() == http::verb::head) {
            response->content_length(body.size());
        } else {
            response->body() = std::move(body);
            response->prepare_payload();
        }
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, size_t) {
            // need_eof is true when the connection is not to be kept; the socket is then shut down
            // instead of reading the next request.
            if (error || response->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    Hub& hub_;
    beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
};

void Hub::start() {
    const tcp::endpoint board(net::ip::address_v4::loopback(), config_.board_port);
    board_.async_connect(board, [this](beast::error_code error) {
        if (error) {
            report("cannot reach board control: " + error.message());
            status_ = 2;
            io_.stop();
            return;
        }
        board_.set_option(tcp::no_delay(true));
        // This placeholder entry takes board control's answer to "watch"; its page pointer is
        // empty, so that answer reaches no page.
        waiting_.push_back(Waiting{});
        write_board("watch");
        read_board();
    });
}

void Hub::read_board() {
    net::async_read_until(board_, board_in_, '\n', [this](beast::error_code error, size_t length) {
        if (error) {
            board_gone(error == net::error::eof ? "board control closed" : error.message());
            return;
        }
        // length counts the '\n', so the line is copied without it and the delimiter is consumed
        // separately; bytes read past it stay in board_in_ for the next round.
        std::string line(length - 1, '\0');
        board_in_.sgetn(line.data(), static_cast<std::streamsize>(line.size()));
        board_in_.consume(1);
        board_line(line);
        read_board();
    });
}

void Hub::board_line(std::string_view line) {
    if (line.starts_with("event ")) {
        const auto json = board_view_event_json(line);
        if (!json) {
            return;
        }
        // The kind is the word after "event "; for "event led 255 0 0 0.5 1" it is "led".
        // board_view_event_json has already rejected a line with no space after the kind.
        const std::string kind(line.substr(6, line.find(' ', 6) - 6));
        latest_[kind] = *json;
        // A page that cannot keep up leaves the set while we send.
        const std::vector<std::shared_ptr<Page>> pages(pages_.begin(), pages_.end());
        for (const auto& page : pages) {
            page->send(*json);
        }
        return;
    }
    // An answer: the oldest command still waiting is its question. The
    // answer to "watch" carries the board's state on the lines after it.
    if (waiting_.empty()) {
        return;
    }
    const Waiting waiting = waiting_.front();
    waiting_.pop_front();
    if (const auto page = waiting.page.lock()) {
        page->send(board_view_answer_json(waiting.command, line));
    }
}

void Hub::write_board(std::string line) {
    board_out_.push_back(std::move(line) + "\n");
    if (!board_writing_) {
        flush_board();
    }
}

// Writes the front line, pops it once written and calls itself again; when the queue runs empty
// board_writing_ drops so the next write_board starts a new chain.
void Hub::flush_board() {
    if (board_out_.empty()) {
        board_writing_ = false;
        return;
    }
    board_writing_ = true;
    net::async_write(board_, net::buffer(board_out_.front()), [this](beast::error_code error, size_t) {
        if (error) {
            board_gone(error.message());
            return;
        }
        board_out_.pop_front();
        flush_board();
    });
}

void Hub::board_gone(const std::string& why) {
    // wren-sim is on its way out: so is the view.
    (void)why;
    // Stopping the context makes io.run() return with status_ still 0.
    io_.stop();
}

bool Hub::join(const std::shared_ptr<Page>& page) {
    if (full()) {
        page->close();
        return false;
    }
    pages_.insert(page);
    // Replays the remembered state in a fixed order, chip then LED then controls, skipping kinds
    // not yet seen.
    for (const char* kind : {"chip", "led", "controls"}) {
        if (const auto it = latest_.find(kind); it != latest_.end()) {
            page->send(it->second);
        }
    }
    return true;
}

void Hub::leave(Page* page) {
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        if (it->get() == page) {
            pages_.erase(it);
            return;
        }
    }
}

// A refused command is answered at once to that page alone and never reaches board control, so it
// takes no place in waiting_.
void Hub::command(const std::shared_ptr<Page>& page, std::string_view text) {
    const BoardViewCommand checked = board_view_command(text);
    if (!checked.line) {
        page->send(board_view_answer_json(text, "error: " + checked.error));
        return;
    }
    if (waiting_.size() >= kCommandsInFlightMax) {
        page->send(board_view_answer_json(text, "error: too many commands at once"));
        return;
    }
    // The page is held weakly: if it closes before the answer comes, the answer is still consumed
    // in order but sent nowhere.
    waiting_.push_back(Waiting{page, *checked.line});
    write_board(*checked.line);
}

void accept(tcp::acceptor& acceptor, Hub& hub) {
    acceptor.async_accept([&acceptor, &hub](beast::error_code error, tcp::socket socket) {
        if (!error) {
            // Over kHttpSessionsMax the socket is not used and closes when it goes out of scope;
            // either way a new accept is armed below.
            if (hub.open_http()) {
                socket.set_option(tcp::no_delay(true));
                std::make_shared<HttpSession>(std::move(socket), hub)->run();
            }
        }
        accept(acceptor, hub);
    });
}

}  // namespace

int board_view_serve(const BoardViewConfig& config) {
    // The concurrency hint of 1 matches the one thread that calls io.run(), so handlers never run
    // concurrently and Hub, Page and HttpSession share state without locks.
    net::io_context io(1);
    Hub hub(io, config);
    tcp::acceptor acceptor(io);
    beast::error_code error;
    // Adopts a descriptor that is already bound and listening; nothing is bound here.
    acceptor.assign(tcp::v4(), config.http_listen_fd, error);
    if (error) {
        report("cannot serve the page: " + error.message());
        return 2;
    }
    hub.start();
    accept(acceptor, hub);
    io.run();
    return hub.status();
}

pid_t board_view_start(const BoardViewConfig& config) {
    // Flushed before fork so that text buffered by the parent is not written a second time by the
    // child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Asks the kernel to kill this child when its parent dies; if the parent died before this
    // call, getppid no longer matches and the child leaves at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(0);
    }
    for (int fd : config.close_in_child) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The child leaves with _exit, which skips atexit handlers and static destructors, so stderr
    // is flushed by hand first.
    const int status = board_view_serve(config);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace wren::sim::bridge
