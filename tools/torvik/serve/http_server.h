// The dashboard's HTTP server: one event loop (Boost.Beast over Asio, kept
// in http_server.cpp alone, as it is slow to compile), requests handed to a
// handler as plain records. Every read is bounded: the header to 8 KiB, the
// body to what the handler admits once it has seen the header (so nothing
// past the header is read before the request is authenticated), idle
// connections and slow writes time out, and an event stream that falls
// behind is closed instead of buffering without end.
#pragma once
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::serve {

struct HttpRequest {
    std::string method;  // "GET", "POST"
    std::string target;  // "/api/sensors?seconds=600"
    std::string path;    // "/api/sensors"
    std::string query;   // "seconds=600"
    // Headers the checks read; empty when absent.
    std::string host, origin, token, authorization, contentType, fetchSite;
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Server-Sent Events: the connection stays open and every broadcast
    // follows `body` (the first events).
    bool eventStream = false;
};

// What the handler says of a request from its header alone: a refusal
// (sent, then the connection closes), or how many body bytes it may carry.
struct Admission {
    std::optional<HttpResponse> refusal;
    size_t bodyLimit = 0;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // On the event loop; must not block.
    virtual Admission admit(const HttpRequest& header) = 0;
    // On the event loop; `reply` may be called once, from any thread.
    virtual void handle(HttpRequest request, std::function<void(HttpResponse)> reply) = 0;
};

struct HttpLimits {
    size_t connections = 64;          // more are closed at once
    uint32_t idleSeconds = 30;        // a request or a write that takes longer ends the connection
    size_t streamBacklog = 512u << 10;  // bytes an event stream may fall behind
};

class HttpServer {
public:
    // Listens on address:port (port 0: one the system picks). Null with
    // `error` when it cannot.
    static std::unique_ptr<HttpServer> Open(const std::string& address, uint16_t port, HttpHandler& handler,
                                            std::string& error, const HttpLimits& limits = {});
    virtual ~HttpServer() = default;
    virtual uint16_t port() const = 0;
    // Runs the event loop on this thread until stop(), Ctrl-C or SIGTERM.
    virtual void run() = 0;
    // From any thread.
    virtual void stop() = 0;
    // `event` (one or more complete SSE events) to every open event stream; from any thread.
    virtual void broadcast(std::string event) = 0;
    // Runs `work` on the event loop; from any thread.
    virtual void post(std::function<void()> work) = 0;
    virtual size_t openStreams() const = 0;
};

}  // namespace torvik::serve
