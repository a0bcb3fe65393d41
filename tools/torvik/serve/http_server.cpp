// The only translation unit that includes Boost.Beast and Asio.
#include "tools/torvik/serve/http_server.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <list>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace torvik::serve {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Bounds both the parser's header and the connection's read buffer; a larger body passes through
// that buffer piece by piece.
constexpr uint32_t kHeaderLimit = 8 * 1024;

class Server;

// One client's connection, run on the event loop. A request goes from readHeader() to onHeader(),
// onBody(), the handler and respond(), then back to readHeader() if the connection is kept. Each
// pending operation captures a shared_ptr to the connection, which is what keeps it alive; an
// event stream, idle between events, is held by the server instead.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Server& server);
    ~Connection();
    // Not part of the constructor: shared_from_this() works only once a shared_ptr owns the
    // object.
    void start() { readHeader(); }
    // Queues stream bytes; closes a stream that has fallen too far behind.
    void push(const std::shared_ptr<const std::string>& event);
    bool streaming() const { return streaming_; }
    void close();

private:
    void readHeader();
    void onHeader(const error_code& ec);
    void onBody(const error_code& ec);
    void respond(HttpResponse r);
    void writeNext();

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kHeaderLimit};
    // A parser serves a single message, so each request gets a new one in place.
    std::optional<http::request_parser<http::string_body>> parser_;
    Server& server_;
    bool keepAlive_ = false;
    // writing_ allows one write at a time on the socket; closed_ is set once and never cleared,
    // and turns later calls into no-ops.
    bool streaming_ = false, writing_ = false, closed_ = false;
    std::deque<std::shared_ptr<const std::string>> queue_;
    // Bytes accepted but not yet written, the batch now being written included, so it can be above
    // zero while queue_ is empty.
    size_t queued_ = 0;
    // The asynchronous writes only refer to the message and its serializer, so these members keep
    // them alive until the write completes.
    std::shared_ptr<http::response<http::string_body>> response_;
    std::shared_ptr<http::response<http::empty_body>> streamHead_;
    std::shared_ptr<http::response_serializer<http::empty_body>> streamSerializer_;
};

// Owns the event loop, the listener and the lists of connections. The lists are touched only on
// the loop's thread and carry no lock: calls that may come from other threads post their work
// there.
class Server final : public HttpServer {
public:
    Server(HttpHandler& handler, const HttpLimits& limits)
        : handler_(handler), limits_(limits), acceptor_(ioc_), signals_(ioc_) {}

    bool open(const std::string& address, uint16_t port, std::string& error) {
        error_code ec;
        const net::ip::address ip = net::ip::make_address(address, ec);
        if (ec) {
            error = "\"" + address + "\" is not an IP address";
            return false;
        }
        const tcp::endpoint at(ip, port);
        acceptor_.open(at.protocol(), ec);
        // Lets the server bind its port again soon after a restart, while old connections still
        // linger in TIME_WAIT.
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
            return false;
        }
        // Read back from the socket, because a request for port 0 learns its real port only after
        // the bind.
        port_ = acceptor_.local_endpoint().port();
        return true;
    }

    uint16_t port() const override { return port_; }

    void run() override {
        signals_.add(SIGINT);
        signals_.add(SIGTERM);
        signals_.async_wait([this](const error_code& ec, int) {
            // The wait also completes with an error when stop() cancels it; only a real signal
            // leads to stop().
            if (!ec) stop();
        });
        accept();
        ioc_.run();
    }

    void stop() override {
        net::post(ioc_, [this] {
            error_code ignored;
            acceptor_.close(ignored);
            signals_.cancel(ignored);
            // close() shuts each socket but leaves the release of a stream to a posted task, which
            // will not run once the loop has stopped; held_ is therefore cleared here by hand.
            for (auto& weak : connections_)
                if (auto c = weak.lock()) c->close();
            held_.clear();
            ioc_.stop();
        });
    }

    void broadcast(std::string event) override {
        // One shared copy of the event serves all streams, however many are open.
        auto shared = std::make_shared<const std::string>(std::move(event));
        net::post(ioc_, [this, shared] {
            // A push may close a stream that lags, yet the lists don't change under this loop, as
            // close() only posts the release.
            for (auto& weak : connections_)
                if (auto c = weak.lock(); c && c->streaming()) c->push(shared);
        });
    }

    void post(std::function<void()> work) override { net::post(ioc_, std::move(work)); }

    size_t openStreams() const override { return streams_.load(); }

    // An event stream lives here until it closes: no operation holds it
    // between two events.
    void hold(std::shared_ptr<Connection> stream) { held_.push_back(std::move(stream)); }
    void release(const Connection* stream) {
        held_.remove_if([stream](const std::shared_ptr<Connection>& c) { return c.get() == stream; });
    }

    HttpHandler& handler() { return handler_; }
    const HttpLimits& limits() const { return limits_; }
    net::io_context& context() { return ioc_; }
    // Atomic, so openStreams() can be read from any thread. It is declared before ioc_ and so
    // outlives it: handlers dropped with the loop may destroy connections, whose destructor still
    // counts down here.
    std::atomic<size_t> streams_{0};

private:
    void accept() {
        acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
            // A closed listener ends the chain; after any other error the next accept is still
            // started below.
            if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
            if (!ec) {
                // Ended connections leave the list only here, before the count, so they don't use
                // up the limit. With a limit of 64, the 65th live connection is closed.
                connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
                if (connections_.size() >= limits_.connections) {
                    error_code ignored;
                    socket.close(ignored);  // over the limit: no bytes read from it
                } else {
                    auto c = std::make_shared<Connection>(std::move(socket), *this);
                    connections_.push_back(c);
                    c->start();
                }
            }
            accept();
        });
    }

    HttpHandler& handler_;
    HttpLimits limits_;
    // The 1 is Asio's concurrency hint: a single thread runs this loop.
    net::io_context ioc_{1};
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    uint16_t port_ = 0;
    // Weak, so that the list doesn't keep a finished connection alive; held_ below owns its
    // streams.
    std::list<std::weak_ptr<Connection>> connections_;
    std::list<std::shared_ptr<Connection>> held_;
};

Connection::Connection(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}

Connection::~Connection() {
    // Pairs with the increment in respond(); streaming_ is never reset, so each stream is counted
    // down once.
    if (streaming_) --server_.streams_;
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Cancels pending reads and writes. Their handlers then arrive with an error and call close()
    // again, which returns at the check above.
    stream_.close();
    if (streaming_) {
        // Released after this call returns: the caller may hold only this reference.
        net::post(server_.context(), [self = shared_from_this()] { self->server_.release(self.get()); });
    }
}

void Connection::readHeader() {
    // Only the parser is renewed. buffer_ stays, as it may already hold the start of the next
    // request on a kept connection.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's bound is the handler's, set once the header is admitted;
    // until then the parser reads the header alone.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    // This deadline covers the wait for the next request on a kept connection, and it runs on
    // through the body, since onHeader() doesn't renew it.
    stream_.expires_after(std::chrono::seconds(server_.limits().idleSeconds));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
}

// Copies the header into a plain record, without the body; used once for admission and again for
// handling.
HttpRequest FromHeader(const http::request<http::string_body>& m) {
    HttpRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    // Splits at the first question mark: "/a?b=1?c" gives path "/a" and query "b=1?c". Without one
    // the whole target is the path and the query stays empty.
    const size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    auto field = [&](auto name) {
        auto it = m.find(name);
        return it == m.end() ? std::string() : std::string(it->value());
    };
    r.host = field(http::field::host);
    r.origin = field(http::field::origin);
    r.authorization = field(http::field::authorization);
    r.contentType = field(http::field::content_type);
    r.token = field("X-Torvik-Token");
    r.fetchSite = field("Sec-Fetch-Site");
    return r;
}

void Connection::onHeader(const error_code& ec) {
    if (ec) return close();
    const http::request<http::string_body>& m = parser_->get();
    keepAlive_ = m.keep_alive();
    HttpRequest header = FromHeader(m);
    Admission a = server_.handler().admit(header);
    if (a.refusal) {
        // The body, if there is one, stays unread, so its bytes would be taken for the next
        // request if the connection were kept.
        keepAlive_ = false;
        return respond(std::move(*a.refusal));
    }
    // A request without a body is complete already and goes straight on with a success code.
    if (parser_->is_done()) return onBody({});
    // A declared length over the limit is answered before any more is read: 1001 bytes against a
    // limit of 1000 gives 413. A chunked body declares no length, so the parser's limit set below
    // stops it as it grows.
    if (parser_->content_length() && *parser_->content_length() > a.bodyLimit) return onBody(http::error::body_limit);
    parser_->body_limit(a.bodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& e, size_t) { self->onBody(e); });
}

void Connection::onBody(const error_code& ec) {
    if (ec == http::error::body_limit) {
        keepAlive_ = false;
        return respond({413, "application/json", R"({"error":"the request's body is larger than this request takes"})", {}, false});
    }
    if (ec) return close();
    HttpRequest r = FromHeader(parser_->get());
    // The body is moved, not copied; the parser isn't read again before readHeader() replaces it.
    r.body = std::move(parser_->get().body());
    auto self = shared_from_this();
    server_.handler().handle(std::move(r), [self](HttpResponse response) {
        // The reply may come from another thread, so respond() is posted back to the loop. The
        // captured self keeps the connection alive until then.
        net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
            self->respond(std::move(response));
        });
    });
}

void Connection::respond(HttpResponse r) {
    // The connection may have been closed while the handler worked, for example by stop().
    if (closed_) return;
    if (r.eventStream) {
        streamHead_ = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        streamHead_->set(http::field::content_type, "text/event-stream");
        streamHead_->set(http::field::cache_control, "no-store");
        for (auto& [name, value] : r.headers) streamHead_->set(name, value);
        // A stream has no declared length; its end is the end of the connection.
        streamHead_->keep_alive(false);
        streamSerializer_ = std::make_shared<http::response_serializer<http::empty_body>>(*streamHead_);
        streaming_ = true;
        ++server_.streams_;
        // From here on the server owns a reference, which close() gives back.
        server_.hold(shared_from_this());
        // Set while the header is on its way, so events pushed meanwhile are only queued and can't
        // mix with it.
        writing_ = true;
        stream_.expires_after(std::chrono::seconds(server_.limits().idleSeconds));
        auto first = std::make_shared<const std::string>(std::move(r.body));
        http::async_write_header(stream_, *streamSerializer_, [self = shared_from_this(), first](const error_code& ec, size_t) {
            self->writing_ = false;
            if (ec) return self->close();
            if (!first->empty()) self->push(first);
            else self->writeNext();
        });
        return;
    }
    response_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    response_->set(http::field::server, "torvik serve");
    response_->set(http::field::content_type, r.contentType);
    // set() replaces a field of the same name, so the handler's headers win over the ones above.
    for (auto& [name, value] : r.headers) response_->set(name, value);
    response_->body() = std::move(r.body);
    response_->keep_alive(keepAlive_);
    // Derives Content-Length from the body, so it must come after the body is in place.
    response_->prepare_payload();
    stream_.expires_after(std::chrono::seconds(server_.limits().idleSeconds));
    http::async_write(stream_, *response_, [self = shared_from_this()](const error_code& ec, size_t) {
        self->response_.reset();
        if (ec || !self->keepAlive_) return self->close();
        // The next request is read only after this answer is fully written, so answers keep the
        // order of requests.
        self->readHeader();
    });
}

void Connection::push(const std::shared_ptr<const std::string>& event) {
    if (closed_) return;
    // With a backlog of 512 KiB, a stream with 500 KiB unsent that gets another 20 KiB is closed,
    // and the event is dropped.
    if (queued_ + event->size() > server_.limits().streamBacklog) return close();  // a reader that went away
    queue_.push_back(event);
    queued_ += event->size();
    writeNext();
}

void Connection::writeNext() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    // Everything queued goes in one write: a reader that keeps up costs one
    // system call per turn of the loop, however fast the events come.
    auto batch = std::make_shared<std::vector<std::shared_ptr<const std::string>>>(queue_.begin(), queue_.end());
    queue_.clear();
    std::vector<net::const_buffer> buffers;
    size_t bytes = 0;
    for (const auto& event : *batch) {
        buffers.push_back(net::buffer(*event));
        bytes += event->size();
    }
    stream_.expires_after(std::chrono::seconds(server_.limits().idleSeconds));
    // The buffers only point into the strings, so the handler captures batch to keep them alive.
    // Events that arrive during the write gather in queue_ and go out with the writeNext() at its
    // end.
    net::async_write(stream_, buffers, [self = shared_from_this(), batch, bytes](const error_code& ec, size_t) {
        self->writing_ = false;
        // Taken off only when the write is over, so that bytes in flight count against the
        // backlog.
        self->queued_ -= bytes;
        if (ec) return self->close();
        self->writeNext();
    });
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::Open(const std::string& address, uint16_t port, HttpHandler& handler,
                                             std::string& error, const HttpLimits& limits) {
    // The server keeps a reference to the handler, which must outlive it. Clients can connect once
    // open() succeeds, but none is served before run().
    auto server = std::make_unique<Server>(handler, limits);
    if (!server->open(address, port, error)) return nullptr;
    return server;
}

}  // namespace torvik::serve
