/*
 * Serves a dashboard over HTTP. CheckAccess turns the listen address and password file into an
 * Access with a fresh token, and RunServe builds the dashboard, the Api and the server around it.
 * In Api, admit judges a request by its headers and sets the limit for its body, while handle
 * routes by method and path to an embedded file or to the dashboard. The token ties the two
 * together: handle writes it into the page, and admit demands it for every method but GET and
 * HEAD.
 */
#include "tools/torvik/serve/serve.h"

#include <stdio.h>
#include <string.h>

#include <random>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/common/host_files.h"
#include "tools/torvik/output.h"
#include "tools/torvik/serve/dashboard.h"

namespace torvik::serve {

namespace page {
// The length is kept beside the bytes because an image may contain zero bytes; handle copies size
// bytes and looks for no terminator.
struct EmbeddedFile {
    const char* name;
    const unsigned char* bytes;
    unsigned size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const unsigned kEmbeddedFileCount;
}  // namespace page

namespace {

using Json = nlohmann::ordered_json;

// Bodies the API reads, by what they carry.
constexpr size_t kRequestBodyLimit = 64 * 1024;
constexpr size_t kProfileBodyLimit = 1024 * 1024;  // a settings file is some 40 KiB
constexpr size_t kCapsuleBodyLimit = 0x1801000;   // a capsule: 4 KiB header and the 24 MiB image
constexpr size_t kPasswordFileLimit = 4096;
constexpr size_t kHistoryPoints = 1500;            // per series, what a chart's width shows
constexpr double kHistoryDefaultSeconds = 600;
constexpr uint32_t kIntervalMinMs = 100, kIntervalMaxMs = 60000;

struct ContentType {
    const char* suffix;
    const char* type;
};
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
};

const char* TypeOf(const std::string& name) {
    for (const ContentType& c : kContentTypes) {
        const size_t n = strlen(c.suffix);
        // The length is tested first, since name.size() - n would wrap for a name shorter than the
        // suffix.
        if (name.size() >= n && name.compare(name.size() - n, n, c.suffix) == 0) return c.type;
    }
    return "application/octet-stream";
}

// The pointer leads into the embedded table, so the caller frees nothing; null means that no file
// has exactly this name.
const page::EmbeddedFile* PageFile(const std::string& name) {
    for (unsigned k = 0; k < page::kEmbeddedFileCount; ++k)
        if (name == page::kEmbeddedFiles[k].name) return &page::kEmbeddedFiles[k];
    return nullptr;
}

// Packs three bytes into 24 bits and writes them as four digits of 6 bits, with '=' for each byte
// missing at the end: "a:b" becomes "YTpi", and "M" becomes "TQ==". admit uses it to build the
// Authorization header it expects.
std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t k = 0; k < bytes.size(); k += 3) {
        // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended into the
        // bits of its neighbours where char is signed.
        uint32_t n = uint32_t(uint8_t(bytes[k])) << 16;
        if (k + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[k + 1])) << 8;
        if (k + 2 < bytes.size()) n |= uint8_t(bytes[k + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += k + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += k + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
    // A difference in length alone already makes the result false; the loop still runs over the
    // shared part.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Differences are gathered with |= and there is no early return, so the time taken does not
    // tell how many leading characters matched.
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) diff |= uint8_t(a[k] ^ b[k]);
    return diff == 0;
}

// Sixteen random bytes written as 32 hex digits; %02x keeps the leading zero, so the length is the
// same each time.
std::string RandomToken() {
    std::random_device random;
    std::string token;
    // Two hex digits and the terminator that snprintf writes.
    char digit[3];
    for (int k = 0; k < 16; ++k) {
        snprintf(digit, sizeof digit, "%02x", unsigned(random() & 0xFF));
        token += digit;
    }
    return token;
}

HttpResponse JsonResponse(int status, const Json& body) {
    HttpResponse r;
    r.status = status;
    r.body = body.dump();
    // Answers show the state of the moment, so caches must not keep them; nosniff stops a browser
    // from guessing another type for the body.
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return r;
}

HttpResponse Refusal(int status, const std::string& why) { return JsonResponse(status, Json{{"error", why}}); }

// "seconds=600&points=900" → the value of `name`.
std::string QueryValue(const std::string& query, const std::string& name) {
    size_t at = 0;
    // With "seconds=600&points=900" and the name "points", the first pair ends at 11, the search
    // goes on at 12, and "900" is returned. The first match wins. The <= lets an empty query make
    // one harmless pass with an empty pair.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        const size_t eq = pair.find('=');
        // Without '=' eq is npos, so substr(0, eq) is the whole pair and a bare name matches with
        // an empty value. A caller cannot tell that from an absent name.
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = end + 1;
    }
    return "";
}

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

// Decides which requests must carry the token. A method unknown to handle counts as a change too,
// so it meets the stricter rule.
bool Changes(const std::string& method) { return method != "GET" && method != "HEAD"; }

}  // namespace

// Works in three steps: split the address from the port, settle whether a password is required,
// then read the password file. A loopback address may have a password file too, and its
// credentials are then demanded just the same.
std::optional<Access> CheckAccess(const std::string& listen, const std::string& passwordFile, std::string& error) {
    Access a;
    // ADDR:PORT, [IPv6]:PORT.
    std::string address, port;
    if (!listen.empty() && listen[0] == '[') {
        const size_t close = listen.find(']');
        // The bracket must be followed directly by ':'. For "[::1]:8080" close is 4, so the
        // address is the 3 characters from 1 and the port starts at 6.
        if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
            error = "--listen takes ADDR:PORT ([::1]:8080 for IPv6), not \"" + listen + "\"";
            return std::nullopt;
        }
        address = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else {
        const size_t colon = listen.rfind(':');
        // More than one colon means an IPv6 address without brackets, where the port could not be
        // told from the last group.
        if (colon == std::string::npos || listen.find(':') != colon) {
            error = "--listen takes ADDR:PORT (127.0.0.1:8080), not \"" + listen + "\"";
            return std::nullopt;
        }
        address = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    std::optional<uint32_t> number = ParseNumber(port);
    // Checked as a 32-bit number before it is narrowed: 65616 would otherwise turn into port 80.
    // Port 0 is allowed and leaves the choice to the system.
    if (address.empty() || !number || *number > 65535 || port.rfind("0x", 0) == 0) {
        error = "--listen takes ADDR:PORT with a port 0..65535, not \"" + listen + "\"";
        return std::nullopt;
    }
    // The name is replaced by its numeric address, so hostAllowed and the printed URL work with
    // 127.0.0.1.
    a.address = address == "localhost" ? "127.0.0.1" : address;
    a.port = uint16_t(*number);
    a.loopback = IsLoopback(address);
    if (!a.loopback && passwordFile.empty()) {
        error = "refused: --listen " + listen +
                " reaches beyond this machine; give --password-file FILE (one line USER:PASSWORD) as well";
        return std::nullopt;
    }
    if (!passwordFile.empty()) {
        std::optional<std::string> text = host_files::ReadWholeFile(host_files::NativePath(passwordFile), error);
        if (!text) return std::nullopt;
        if (text->size() > kPasswordFileLimit) {
            error = passwordFile + ": longer than a password file (" + std::to_string(kPasswordFileLimit) + " bytes)";
            return std::nullopt;
        }
        // Takes the text up to the first CR or LF, so a file from Windows works and later lines
        // are ignored; without a line end it is the whole text.
        std::string line = text->substr(0, text->find_first_of("\r\n"));
        const size_t colon = line.find(':');
        // Splits at the first colon only to see that user and password are both non-empty; a
        // password may contain further colons.
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
            error = passwordFile + ": expected one line USER:PASSWORD";
            return std::nullopt;
        }
        a.credentials = line;
    }
    // Drawn anew for each start, so a page loaded from an earlier run has to be reloaded before it
    // can change anything.
    a.token = RandomToken();
    return a;
}

bool Api::hostAllowed(const std::string& host) const {
    // Uses the port the server really got, so listening() must have been called first; with
    // --listen port 0 the configured number would match no request.
    const std::string port = ":" + std::to_string(port_);
    // A wildcard address answers under any name; its password guards it.
    if (access_.address == "0.0.0.0" || access_.address == "::") return !host.empty();
    // A Host header writes an IPv6 address in brackets, while Access stores it without them.
    const std::string bracketed = access_.address.find(':') != std::string::npos ? "[" + access_.address + "]" : access_.address;
    if (host == bracketed + port) return true;
    // On the loopback the three usual spellings are equal, so a page opened as localhost works
    // although the server was told 127.0.0.1.
    return access_.loopback && (host == "localhost" + port || host == "127.0.0.1" + port || host == "[::1]" + port);
}

Admission Api::admit(const HttpRequest& r) {
    Admission a;
    // Encodes the expected credentials and compares whole headers, so nothing the client sent
    // needs decoding. Credentials come first: a client without them learns nothing from the later
    // checks.
    if (!access_.credentials.empty() && !SameSecret(r.authorization, "Basic " + Base64(access_.credentials))) {
        HttpResponse refused = Refusal(401, "this server asks for its user and password");
        // This header is what makes a browser ask for the user and password.
        refused.headers.push_back({"WWW-Authenticate", "Basic realm=\"torvik serve\", charset=\"UTF-8\""});
        a.refusal = refused;
        return a;
    }
    if (!hostAllowed(r.host)) {
        a.refusal = Refusal(403, "refused: the Host header \"" + r.host + "\" does not name this server");
        return a;
    }
    // No CORS: a page of another origin gets nothing, reading or writing.
    if (!r.origin.empty() && r.origin != "http://" + r.host) {
        a.refusal = Refusal(403, "refused: a request from the origin " + r.origin + " (this server serves only its own page)");
        return a;
    }
    if (Changes(r.method)) {
        // Another site can make a browser send a POST but cannot read the page that holds the
        // token, so it cannot supply this header.
        if (!SameSecret(r.token, access_.token)) {
            a.refusal = Refusal(403, "refused: a change needs the page's token (X-Torvik-Token); reload the page");
            return a;
        }
        // The limit follows the route, so only the firmware paths may send a body of capsule size
        // and other changes stay at 64 KiB. Reading requests keep the default of Admission.
        a.bodyLimit = r.path == "/api/profile/load"            ? kProfileBodyLimit
                      : r.path.rfind("/api/firmware/", 0) == 0 ? kCapsuleBodyLimit
                                                               : kRequestBodyLimit;
    }
    return a;
}

void Api::handle(HttpRequest r, std::function<void(HttpResponse)> reply) {
    // Holds reply by reference, so it serves only for answers given before handle returns;
    // callbacks handed to the dashboard use a copy instead.
    auto json = [&reply](int status, Json body) { reply(JsonResponse(status, body)); };
    const bool get = r.method == "GET" || r.method == "HEAD";
    if (get && (r.path == "/" || r.path == "/index.html")) {
        const page::EmbeddedFile* f = PageFile("index.html");
        HttpResponse page;
        page.contentType = TypeOf("index.html");
        page.body.assign(reinterpret_cast<const char*>(f->bytes), f->size);
        // The page gets its token here, at the first placeholder; 9 is the length of "{{TOKEN}}".
        // The no-store below matters for this: a cached page would come back with the token of an
        // earlier run.
        const size_t at = page.body.find("{{TOKEN}}");
        if (at != std::string::npos) page.body.replace(at, 9, access_.token);
        page.headers = {{"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"X-Frame-Options", "DENY"},
                        {"Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
                        {"Referrer-Policy", "no-referrer"}};
        return reply(page);
    }
    if (get && r.path.rfind("/assets/", 0) == 0) {
        const std::string name = r.path.substr(8);
        // The page itself is not given out as an asset, as it would lack the token and the framing
        // and content rules set above.
        const page::EmbeddedFile* f = name == "index.html" ? nullptr : PageFile(name);
        if (!f) return json(404, Json{{"error", "no such file"}});
        HttpResponse file;
        file.contentType = TypeOf(name);
        file.body.assign(reinterpret_cast<const char*>(f->bytes), f->size);
        file.headers = {{"Cache-Control", "max-age=3600"}, {"X-Content-Type-Options", "nosniff"}};
        return reply(file);
    }
    if (get && r.path == "/metrics") {
        HttpResponse m;
        m.contentType = "text/plain; version=0.0.4; charset=utf-8";
        m.body = dashboard_.metrics();
        return reply(m);
    }
    if (get && r.path == "/api/sensors") return json(200, dashboard_.sensorsJson());
    if (get && r.path == "/api/history") {
        const std::string seconds = QueryValue(r.query, "seconds"), points = QueryValue(r.query, "points");
        // A missing or empty parameter takes the default, while one that does not parse leaves the
        // optional empty and ends in the 400 below.
        std::optional<uint32_t> s = seconds.empty() ? std::optional<uint32_t>(uint32_t(kHistoryDefaultSeconds)) : ParseNumber(seconds);
        std::optional<uint32_t> p = points.empty() ? std::optional<uint32_t>(uint32_t(kHistoryPoints)) : ParseNumber(points);
        if (!s || !p || *p == 0 || *p > 20000)
            return json(400, Json{{"error", "history takes seconds=N and points=1..20000"}});
        return json(200, dashboard_.historyJson(double(*s), *p));
    }
    if (get && r.path == "/api/settings") return json(200, dashboard_.settingsJson());
    if (get && r.path == "/api/board") return json(200, dashboard_.boardJson());
    if (get && r.path == "/api/changes") return json(200, dashboard_.changesJson());
    if (get && r.path == "/api/firmware") return json(200, dashboard_.firmwareJson());
    if (get && r.path == "/api/events") {
        HttpResponse stream;
        // The body only opens the stream; the events come later through broadcast, which RunServe
        // connects to the dashboard. "retry: 1000" tells the browser to reconnect after one
        // second, and the blank line ends that field's block.
        stream.eventStream = true;
        stream.body = "retry: 1000\n\n";
        stream.headers = {{"X-Content-Type-Options", "nosniff"}};
        return reply(stream);
    }
    if (get && r.path == "/api/profile") {
        // The callback copies reply, so it stays valid should the dashboard answer after handle
        // has returned.
        dashboard_.saveProfile([reply](int status, Json body) {
            HttpResponse file = JsonResponse(status, body);
            // Replaces the compact text with an indented one, since this body is saved as a file
            // for people to read.
            file.body = body.dump(2) + "\n";
            file.headers.push_back({"Content-Disposition", "attachment; filename=\"torvik-settings.json\""});
            reply(file);
        });
        return;
    }
    if (get) return json(404, Json{{"error", "no such page or API: " + r.path}});
    if (r.method != "POST") return json(405, Json{{"error", "the API takes GET and POST"}});

    // The counterpart of json for the dashboard's calls: it owns its copy of reply and may outlive
    // this call.
    auto answer = [reply](int status, Json result) { reply(JsonResponse(status, result)); };
    // A capsule comes as it is (application/octet-stream), fenwick's guards in the query.
    if (r.path == "/api/firmware/check" || r.path == "/api/firmware/plan" || r.path == "/api/firmware/update") {
        FirmwareRequest f;
        // What follows the prefix, "check", "plan" or "update", is the command itself; the test
        // above admits no other.
        f.command = r.path.substr(strlen("/api/firmware/"));
        f.fileName = QueryValue(r.query, "name");
        // The guards count only as exactly "1"; absent or any other text means no.
        f.confirmed = QueryValue(r.query, "confirm") == "1";
        f.allowOlder = QueryValue(r.query, "allowOlder") == "1";
        f.allowReinstall = QueryValue(r.query, "allowReinstall") == "1";
        f.discardRecovery = QueryValue(r.query, "discardRecovery") == "1";
        return dashboard_.firmware(f, std::move(r.body), answer);
    }
    // An empty body stands for {}, so undo and reboot can be posted without one. The firmware
    // routes have returned by now, so a binary capsule is never parsed as JSON.
    Json body = Json::object();
    if (!r.body.empty()) {
        // With exceptions turned off, bad input yields a discarded value, which is tested next.
        body = Json::parse(r.body, nullptr, false);
        if (body.is_discarded()) return json(400, Json{{"error", "the request's body is not JSON"}});
    }
    if (r.path == "/api/set") {
        if (!body.is_object() || !body.contains("item") || !body["item"].is_string())
            return json(400, Json{{"error", "set takes {\"item\": ID or label, \"value\": text, \"to\": live|stored|both}"}});
        return dashboard_.set(body, answer);
    }
    if (r.path == "/api/profile/load") return dashboard_.loadProfile(body, QueryValue(r.query, "dryRun") == "1", answer);
    if (r.path == "/api/profile/undo") return dashboard_.undoLoad(answer);
    if (r.path == "/api/reboot") return dashboard_.reboot(answer);
    if (r.path == "/api/interval") {
        // Only a non-negative integer passes, and the range is tested at 64 bits: 4294967396 cut
        // to 32 bits would look like 100.
        if (!body.is_object() || !body.contains("ms") || !body["ms"].is_number_unsigned() ||
            body["ms"].get<uint64_t>() < kIntervalMinMs || body["ms"].get<uint64_t>() > kIntervalMaxMs)
            return json(400, Json{{"error", "interval takes {\"ms\": 100..60000}"}});
        dashboard_.setInterval(body["ms"].get<uint32_t>());
        return json(200, Json{{"intervalMs", body["ms"]}});
    }
    json(404, Json{{"error", "no such API: " + r.path}});
}

// CLI11 writes the parsed values into o by reference, so o must live until the parse is done. The
// interval has the same bounds here as in /api/interval.
CLI::App* AddServeCommand(CLI::App& app, ServeOptions& o) {
    CLI::App* serve = app.add_subcommand("serve", "a dashboard in the browser: live sensors, settings, profiles, /metrics");
    serve->add_option("--listen", o.listen, "ADDR:PORT to listen on (default 127.0.0.1:8080; port 0: any free one)");
    serve->add_option("--password-file", o.passwordFile,
                      "a file of one line USER:PASSWORD, which a listen address beyond the loopback needs");
    serve->add_option("-i,--interval", o.intervalMs, "milliseconds between polls (the page can change it)")
        ->check(CLI::Range(kIntervalMinMs, kIntervalMaxMs));
    serve->add_option("--polls", o.polls, "stop after this many polls (default: until Ctrl-C)");
    serve->add_flag("--no-wait", o.noWait, "poll back to back on the board's clock (a board in this process)");
    return serve;
}

int RunServe(const ServeOptions& o, std::string& error) {
    std::optional<Access> access = CheckAccess(o.listen, o.passwordFile, error);
    if (!access) return 1;
    DashboardConfig config;
    config.intervalMs = o.intervalMs;
    config.noWait = o.noWait;
    config.maxPolls = o.polls;
    Dashboard dashboard(config);
    Api api(dashboard, *access);
    // Opened before the dashboard starts, so a port that cannot be had ends the run without any
    // polling.
    std::unique_ptr<HttpServer> server = HttpServer::Open(access->address, access->port, api, error);
    if (!server) return 1;
    // With port 0 the number is known only now, and hostAllowed needs it before the first request
    // is judged.
    api.listening(server->port());
    HttpServer* s = server.get();
    // The callbacks borrow the server as a plain pointer, and are all set before start so that no
    // early event finds them empty.
    dashboard.onEvent = [s](std::string event) { s->broadcast(std::move(event)); };
    dashboard.onPollsDone = [s] { s->stop(); };
    dashboard.openStreams = [s] { return s->openStreams(); };
    dashboard.start();
    const std::string host = access->address.find(':') != std::string::npos ? "[" + access->address + "]" : access->address;
    Emit("torvik serve: http://" + host + ":" + std::to_string(server->port()) + "/ (Ctrl-C stops)\n");
    server->run();
    // Stopped while the server still exists, because the callbacks above point to it.
    dashboard.stop();
    return 0;
}

}  // namespace torvik::serve
