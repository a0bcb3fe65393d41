// torvik serve: the dashboard. One host process that loads the plug-in
// once, polls the sensors and serves a page, a JSON API under /api/ with a
// live stream (Server-Sent Events) and /metrics for Prometheus; see
// docs/dashboard.md.
//
// Safe by default: it listens on 127.0.0.1 unless --listen names another
// address, and then only with --password-file (HTTP basic auth); the Host
// header must name the server (DNS rebinding), a cross-origin request is
// refused, and every request that changes something carries the token that
// only the served page holds.
#pragma once
#include <stdint.h>

#include <memory>
#include <string>

#include "tools/torvik/serve/http_server.h"

namespace CLI {
class App;
}

namespace torvik::serve {

class Dashboard;

struct ServeOptions {
    std::string listen = "127.0.0.1:8080";
    std::string passwordFile;
    uint32_t intervalMs = 1000;
    bool noWait = false;  // polls back to back on the board's clock (benchmarks)
    uint64_t polls = 0;   // stop after this many polls (benchmarks)
    bool json = false;
};

CLI::App* AddServeCommand(CLI::App& app, ServeOptions& options);

// Serves until Ctrl-C or SIGTERM; 0, or 1 with `error`.
int RunServe(const ServeOptions& options, std::string& error);

// Where the server listens and who may ask: parsed and checked before
// anything listens.
struct Access {
    std::string address;
    uint16_t port = 0;
    bool loopback = true;
    std::string credentials;  // "USER:PASSWORD", from the password file
    std::string token;        // what the page sends with every change
};
// Nothing with `error` for an address that is not ADDR:PORT, or one beyond
// the loopback without a password file.
std::optional<Access> CheckAccess(const std::string& listen, const std::string& passwordFile, std::string& error);

// The page, the API and /metrics over a dashboard.
class Api final : public HttpHandler {
public:
    Api(Dashboard& dashboard, const Access& access) : dashboard_(dashboard), access_(access) {}
    // The server's port, once it listens (for the Host check with port 0).
    void listening(uint16_t port) { port_ = port; }
    Admission admit(const HttpRequest& header) override;
    void handle(HttpRequest request, std::function<void(HttpResponse)> reply) override;

private:
    bool hostAllowed(const std::string& host) const;
    Dashboard& dashboard_;
    Access access_;
    uint16_t port_ = 0;
};

}  // namespace torvik::serve
