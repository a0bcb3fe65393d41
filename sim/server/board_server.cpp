#include "sim/server/board_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "sim/firmware/mailbox.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/driver.h"
#include "sim/kalo/host_os.h"
#include "sim/kalo/protocol.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kHelloMs = 2000;   // a connection must say who it is by then
constexpr uint32_t kLockWaitMs = 3000;  // another board tool holding the directory
constexpr uint64_t kWatchdogMs = 500;   // how often the endpoint file is checked
constexpr auto kSpin = std::chrono::microseconds(100);  // polling for a client's next request
// The firmware mailbox window each client has its own copy of: what the
// plug-in maps at RAMB, and the record the SMI handler reads and writes.
constexpr uint64_t kMailboxWindow = 0x10000;
constexpr size_t kMaxHolderText = 256;  // a session holder's description

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

uint64_t unixMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string errnoText() { return std::strerror(errno); }

// Writes path (owner-only) through a temporary file and a rename.
void writePrivateFile(const std::string& path, const std::string& contents) {
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw StateError("cannot write " + temp + ": " + errnoText());
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, contents.data(), contents.size()) == ssize_t(contents.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw StateError("cannot write " + path + ": " + errnoText());
    }
}

// The device and inode of a directory: what tells it from a copy, or from
// another made at its path.
std::optional<std::pair<uint64_t, uint64_t>> directoryKey(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

bool sameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    if (n) std::memcpy(out.data() + at, p, n);
}
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
    put(out, &v, sizeof v);
}
void putStr(std::vector<uint8_t>& out, const std::string& s) {
    put(out, uint32_t(s.size()));
    put(out, s.data(), s.size());
}

}  // namespace

struct BoardServer::Connection {
    int fd = -1;
    bool greeted = false;
    bool hasShadow = false;
    Shadow shadow{};
    std::FILE* trace = nullptr;
    struct Map {
        uint8_t* linear;
        uint32_t size;
        bool mirrored;
    };
    std::map<uint64_t, Map> mappings;
    std::set<uint64_t> allocations;
};

BoardServer::BoardServer(Options o) : dir_(fs::absolute(o.dir).lexically_normal().string()), startId_(o.startId) {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
        if (fs::exists(dir_, ec)) throw StateError(dir_ + " is not a directory");
        fs::create_directories(dir_, ec);
        if (ec) throw StateError("cannot create " + dir_ + ": " + ec.message());
    }
    takeLock(o.requestedAt);
    try {
        // Cold boot: RAM starts as zeros, in a file of its own (clients of a
        // board that died keep the old one mapped, untouched).
        const std::string ramPath = hostos::joinPath(dir_, wire::kRamFile);
        ::unlink(ramPath.c_str());
        ramFd_ = ::open(ramPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (ramFd_ < 0) throw StateError("cannot create " + ramPath + ": " + errnoText());
        BoardOptions options;
        options.virtualClock = false;
        options.ram = [this](PhysAddr base, uint64_t size, const std::string&) { return provideRam(base, size); };
        board_ = Board::open(dir_, std::move(options));
        directoryKey_ = directoryKey(dir_);
        identity_ = board_->state().identity();
        // The board process keeps no trace in memory: it streams each
        // client's accesses to that client's file.
        board_->trace().setRecording(false);
        if (!o.traceFile.empty()) ownTrace_ = std::fopen(o.traceFile.c_str(), "a");
        board_->trace().setListener([this](const TraceEvent& e) {
            // An event during a client's call goes to that client's trace;
            // one of the board's own (a timer) to every client's.
            std::FILE* only = active_ ? active_->trace : nullptr;
            if (active_ && !only && !ownTrace_) return;
            const std::string line = Trace::format(e) + "\n";
            auto write = [&](std::FILE* f) {
                if (!f) return;
                std::fwrite(line.data(), 1, line.size(), f);
                std::fflush(f);
            };
            if (active_) {
                write(only);
            } else {
                for (Connection* c : connections_) write(c->trace);
            }
            write(ownTrace_);
        });
        // The power comes on: the firmware boots and applies the stored settings.
        board_->powerOn();
        listen();
        sinceUnixMs_ = unixMs();
        token_ = hostos::randomHex(wire::kTokenDigits);
        writeEndpoint("running", "");
    } catch (const std::exception& e) {
        try {
            writeEndpoint("failed", e.what());
        } catch (const std::exception&) {
        }
        throw;
    }
}

BoardServer::~BoardServer() = default;

void BoardServer::takeLock(uint64_t requestedAt) {
    const std::string path = hostos::joinPath(dir_, wire::kLockFile);
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) throw StateError("cannot open " + path + ": " + errnoText());
    auto current = [&]() -> std::optional<wire::Endpoint> {
        std::string text, error;
        if (hostos::readFile(hostos::joinPath(dir_, wire::kEndpointFile), text, error) != hostos::ReadResult::Ok)
            return std::nullopt;
        return wire::Endpoint::parse(text);
    };
    const uint64_t deadline = hostos::monotonicMs() + kLockWaitMs;
    while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) throw StateError("cannot lock " + path + ": " + errnoText());
        if (auto e = current(); e && e->state == "running" && e->pid && ::kill(pid_t(e->pid), 0) == 0)
            throw AlreadyRunning("the board of " + dir_ + " is already running (pid " + std::to_string(e->pid) + ")");
        if (hostos::monotonicMs() > deadline) throw AlreadyRunning(path + " is held by another board tool");
        hostos::sleepMs(5);
    }
    // A start asked for before the board last failed or powered off was
    // answered by that board: powering on now would revive it unasked.
    if (auto e = current(); requestedAt && e && e->state != "running" && e->at >= requestedAt)
        throw AlreadyRunning("the board of " + dir_ + " started and ended since this start was asked for");
}

bool BoardServer::servesDirectory(const std::string& directory) const {
    auto key = directoryKey(directory);
    return key && key == directoryKey_;
}

void BoardServer::writeEndpoint(const std::string& state, const std::string& error) {
    wire::Endpoint e;
    e.state = state;
    e.start = startId_.empty() ? "-" : startId_;
    e.pid = uint32_t(::getpid());
    e.port = port_;
    e.socket = socketName_;
    e.token = token_;
    e.since = sinceUnixMs_;
    e.at = unixMs();
    e.error = error;
    for (char& c : e.error)
        if (c == '\n') c = ' ';
    const std::string path = hostos::joinPath(dir_, wire::kEndpointFile);
    writePrivateFile(path, e.text());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) endpointInode_ = uint64_t(st.st_ino);
}

BoardServer::Shadow BoardServer::takeShadow() {
    if (!freeShadows_.empty()) {
        Shadow s = freeShadows_.back();
        freeShadows_.pop_back();
        std::memset(s.bytes, 0, kMailboxWindow);
        return s;
    }
    const uint64_t offset = (ramEnd_ + wire::kRamFileAlignment - 1) & ~(wire::kRamFileAlignment - 1);
    if (::ftruncate(ramFd_, off_t(offset + kMailboxWindow)) != 0) throw StateError("cannot grow the board's RAM file: " + errnoText());
    void* p = ::mmap(nullptr, kMailboxWindow, PROT_READ | PROT_WRITE, MAP_SHARED, ramFd_, off_t(offset));
    if (p == MAP_FAILED) throw StateError("cannot map the board's RAM file: " + errnoText());
    ramEnd_ = offset + kMailboxWindow;
    return Shadow{offset, static_cast<uint8_t*>(p)};
}

uint8_t* BoardServer::provideRam(uint64_t phys, uint64_t size) {
    const uint64_t offset = (ramEnd_ + wire::kRamFileAlignment - 1) & ~(wire::kRamFileAlignment - 1);
    if (::ftruncate(ramFd_, off_t(offset + size)) != 0) throw StateError("cannot grow the board's RAM file: " + errnoText());
    void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, ramFd_, off_t(offset));
    if (p == MAP_FAILED) throw StateError("cannot map the board's RAM file: " + errnoText());
    ramEnd_ = offset + size;
    ram_.push_back(RamRegion{phys, size, offset, static_cast<uint8_t*>(p)});
    return static_cast<uint8_t*>(p);
}

void BoardServer::listen() {
    tcpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcpFd_ < 0) throw StateError("socket: " + errnoText());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // nothing beyond this machine
    socklen_t len = sizeof a;
    if (::bind(tcpFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcpFd_, 64) != 0 ||
        ::getsockname(tcpFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw StateError("cannot listen on 127.0.0.1: " + errnoText());
    port_ = ntohs(a.sin_port);

    // The local socket, owner-only, when its path fits.
    const std::string path = hostos::joinPath(dir_, wire::kSocketFile);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    ::unlink(path.c_str());
    if (path.size() < sizeof u.sun_path) {
        std::memcpy(u.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        mode_t old = ::umask(077);
        bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
        ::umask(old);
        if (ok && ::chmod(path.c_str(), 0600) == 0 && ::listen(fd, 64) == 0) {
            localFd_ = fd;
            socketName_ = wire::kSocketFile;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
}

void BoardServer::run() {
    if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    std::fprintf(stderr, "vboard: board of %s powered on (pid %d, port %u)\n", dir_.c_str(), int(::getpid()), port_);
    std::fflush(stderr);
    std::thread(&BoardServer::timers, this).detach();
    for (;;) {
        pollfd fds[3] = {{tcpFd_, POLLIN, 0}, {localFd_, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) powerOff("poll failed");
        if (fds[2].revents) {
            std::lock_guard<std::mutex> lock(mutex_);
            powerOff("signal");
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (i == 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            timeval tv{time_t(kHelloMs / 1000), suseconds_t(kHelloMs % 1000 * 1000)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::thread(&BoardServer::serve, this, fd).detach();
        }
    }
}

void BoardServer::serve(int fd) {
    Connection c;
    c.fd = fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.insert(&c);
    }
    std::vector<uint8_t> in(0x10000), reply;
    size_t have = 0;
    auto frameLength = [&] {
        uint32_t n = 0;
        std::memcpy(&n, in.data(), 4);
        return n;
    };
    for (;;) {
        // One whole frame in; a malformed one ends the connection.
        bool whole = false;
        while (!whole) {
            if (have >= 4) {
                uint32_t n = frameLength();
                if (n == 0 || n > wire::kMaxFrame) break;
                if (have >= 4 + size_t(n)) {
                    whole = true;
                    break;
                }
                if (in.size() < 4 + size_t(n)) in.resize(4 + size_t(n));
            }
            // A client's next request usually follows within microseconds:
            // poll for it a moment before sleeping in the receive.
            ssize_t got = 0;
            for (const auto until = std::chrono::steady_clock::now() + kSpin;;) {
                got = ::recv(fd, in.data() + have, in.size() - have, MSG_DONTWAIT);
                if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
                if (std::chrono::steady_clock::now() >= until) {
                    got = ::recv(fd, in.data() + have, in.size() - have, 0);
                    break;
                }
            }
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += size_t(got);
        }
        if (!whole) break;
        const uint32_t n = frameLength();
        reply.assign(4, 0);
        const bool answer = !c.greeted || !(in[4] & wire::kNoReply);
        const bool keep = c.greeted ? (handle(c, in.data() + 4, n, reply), true) : hello(c, in.data() + 4, n, reply);
        const uint32_t len = uint32_t(reply.size() - 4);
        std::memcpy(reply.data(), &len, 4);
        if ((answer && !sendAll(fd, reply.data(), reply.size())) || !keep) break;
        {
            // A power cut the flash hit while serving this request (a fault
            // armed in the directory): the board is off from here on. The
            // request's answer went out; the next start powers it up.
            std::lock_guard<std::mutex> lock(mutex_);
            if (board_->flash().flash().poweredOff()) powerOff("power cut");
        }
        std::memmove(in.data(), in.data() + 4 + n, have - 4 - n);
        have -= 4 + size_t(n);
    }
    disconnect(c);
    ::close(fd);
}

bool BoardServer::hello(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply) {
    wire::Reader r(body, size);
    const auto op = wire::Op(r.u8());
    const uint32_t magic = r.u32(), version = r.u32();
    const std::string token = r.str();
    r.u32();  // the client's process id (reserved)
    const std::string trace = r.str();
    const std::string directory = r.str();
    std::string refusal;
    if (!r.ok || op != wire::Op::Hello || magic != wire::kMagic)
        refusal = "not a KALO client";
    else if (version != wire::kVersion)
        refusal = "protocol version " + std::to_string(version) + " (the board speaks " + std::to_string(wire::kVersion) + ")";
    else if (!sameToken(token, token_))
        refusal = "wrong token (this program cannot read " + hostos::joinPath(dir_, wire::kEndpointFile) +
                  " or read another board's)";
    if (!refusal.empty()) {
        std::fprintf(stderr, "vboard: refused a client: %s\n", refusal.c_str());
        std::fflush(stderr);
        put(reply, uint8_t(wire::HelloAnswer::Refused));
        putStr(reply, refusal);
        putStr(reply, startId_.empty() ? "-" : startId_);
        return false;
    }
    if (!servesDirectory(directory)) {
        put(reply, uint8_t(wire::HelloAnswer::OtherDirectory));
        putStr(reply, "this board serves " + dir_ + ", another directory than " + directory);
        putStr(reply, startId_.empty() ? "-" : startId_);
        return false;
    }
    std::string message;
    if (!trace.empty()) {
        c.trace = std::fopen(trace.c_str(), "a");
        if (!c.trace) message = "cannot write the trace to " + trace + ": " + errnoText();
    }
    // After the hello a client may stay idle as long as it likes; a reply it
    // does not take within kReplyMs ends its connection.
    timeval none{0, 0};
    timeval replyBound{time_t(BoardClient::kReplyMs / 1000), 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &replyBound, sizeof replyBound);
    c.greeted = true;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        c.shadow = takeShadow();
        c.hasShadow = true;
    } catch (const std::exception& e) {
        reply.resize(4);
        put(reply, uint8_t(0));
        putStr(reply, e.what());
        putStr(reply, startId_.empty() ? "-" : startId_);
        return false;
    }
    put(reply, uint8_t(wire::HelloAnswer::Accepted));
    putStr(reply, message);
    putStr(reply, startId_.empty() ? "-" : startId_);
    putStr(reply, identity_);
    put(reply, uint64_t(board_->clock().now_ms()));
    put(reply, uint8_t(board_->hasFirmwareTableService() ? 1 : 0));
    put(reply, uint8_t(c.trace || ownTrace_ ? 1 : 0));
    // The board's RAM regions, then this client's mailbox.
    put(reply, uint32_t(ram_.size() + 1));
    for (const auto& g : ram_) {
        put(reply, g.phys);
        put(reply, g.size);
        put(reply, g.fileOffset);
    }
    put(reply, uint64_t(layout::kMailbox));
    put(reply, kMailboxWindow);
    put(reply, c.shadow.fileOffset);
    return true;
}

void BoardServer::handle(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply) {
    wire::Reader r(body, size);
    const auto op = wire::Op(r.u8() & ~wire::kNoReply);
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = &c;
    LocalDriver d(*board_);
    auto done = [&](bool ok) { put(reply, uint8_t(ok ? 1 : 0)); };
    try {
        switch (op) {
            case wire::Op::PortIn: {
                uint16_t port = r.u16();
                uint8_t width = r.u8();
                uint32_t v = 0;
                bool ok = r.ok && d.portIn(port, width, v);
                done(ok);
                put(reply, v);
                break;
            }
            case wire::Op::PortOut: {
                uint16_t port = r.u16();
                uint32_t value = r.u32();
                uint8_t width = r.u8();
                r.u8();  // registers given (zeros otherwise)
                SmiRegisters regs{};
                for (auto& w : regs) w = r.u32();
                // An SMI raised by this client sees this client's mailbox.
                const bool smi = port == board_->apm().commandPort();
                uint8_t* mailbox = board_->memory().ram(layout::kMailbox, mailbox::kRecordSize);
                if (smi && mailbox) std::memcpy(mailbox, c.shadow.bytes, mailbox::kRecordSize);
                bool ok = r.ok && d.portOut(port, value, width, &regs);
                if (smi && mailbox) std::memcpy(c.shadow.bytes, mailbox, mailbox::kRecordSize);
                done(ok);
                for (auto w : regs) put(reply, w);
                break;
            }
            case wire::Op::Map: {
                uint64_t phys = r.u64();
                uint32_t length = r.u32();
                uint64_t h = 0;
                uint8_t* p = r.ok ? d.map(phys, length, h) : nullptr;
                if (!p) {
                    done(false);
                    break;
                }
                const RamRegion* region = nullptr;
                for (const auto& g : ram_)
                    if (p >= g.bytes && uint64_t(p - g.bytes) + length <= g.size) region = &g;
                c.mappings[h] = Connection::Map{p, length, region == nullptr};
                done(true);
                put(reply, h);
                if (region && phys >= layout::kMailbox && phys - layout::kMailbox + length <= kMailboxWindow) {
                    put(reply, uint8_t(wire::MapKind::Direct));
                    put(reply, uint32_t(ram_.size()));  // this client's mailbox
                    put(reply, uint64_t(phys - layout::kMailbox));
                } else if (region) {
                    put(reply, uint8_t(wire::MapKind::Direct));
                    put(reply, uint32_t(region - ram_.data()));
                    put(reply, uint64_t(p - region->bytes));
                } else {
                    put(reply, uint8_t(wire::MapKind::Mirrored));
                    put(reply, p, length);
                }
                break;
            }
            case wire::Op::Unmap: {
                uint64_t h = r.u64();
                bool matches = r.u8() == 1;
                uint32_t runs = r.u32();
                auto it = c.mappings.find(h);
                uint8_t* linear = it != c.mappings.end() && matches ? it->second.linear : nullptr;
                // The bytes the client changed go into the window; the board
                // takes them as from its own mapping.
                for (uint32_t i = 0; i < runs && r.ok; ++i) {
                    uint32_t at = r.u32(), len = r.u32();
                    const uint8_t* bytes = r.take(len);
                    if (!bytes || !linear || !it->second.mirrored || uint64_t(at) + len > it->second.size) {
                        r.ok = false;
                        break;
                    }
                    std::memcpy(linear + at, bytes, len);
                }
                bool ok = r.ok && d.unmap(h, linear);
                if (ok) c.mappings.erase(h);
                done(ok);
                break;
            }
            case wire::Op::Allocate: {
                uint32_t length = r.u32();
                uint64_t h = 0;
                uint64_t phys = r.ok ? d.allocate(length, h) : 0;
                if (phys) c.allocations.insert(h);
                done(phys != 0);
                put(reply, phys);
                put(reply, h);
                break;
            }
            case wire::Op::Free: {
                uint64_t h = r.u64();
                // Only this process's own blocks.
                bool ok = r.ok && c.allocations.count(h) && d.free(h);
                if (ok) c.allocations.erase(h);
                done(ok);
                break;
            }
            case wire::Op::ReadMsr: {
                uint32_t index = r.u32();
                uint64_t v = 0;
                bool ok = r.ok && d.readMsr(index, v);
                done(ok);
                put(reply, v);
                break;
            }
            case wire::Op::WriteMsr: {
                uint32_t index = r.u32();
                uint64_t v = r.u64();
                done(r.ok && d.writeMsr(index, v));
                break;
            }
            case wire::Op::Callback: {
                uint64_t v = r.u64();
                if (r.ok) d.callback(v);
                done(r.ok);
                break;
            }
            case wire::Op::FirmwareTable: {
                uint32_t provider = r.u32(), id = r.u32(), room = r.u32();
                std::vector<uint8_t> table(std::min<uint32_t>(room, wire::kMaxFrame / 2));
                uint32_t length = r.ok ? d.firmwareTable(provider, id, table.data(), uint32_t(table.size())) : 0;
                done(r.ok);
                put(reply, length);
                if (length && length <= table.size()) put(reply, table.data(), length);
                break;
            }
            case wire::Op::Cpuid: {
                uint32_t leaf = r.u32(), sub = r.u32();
                uint32_t regs[4] = {};
                if (r.ok) d.cpuid(leaf, sub, regs);
                done(r.ok);
                for (uint32_t w : regs) put(reply, w);
                break;
            }
            case wire::Op::Tool: {
                std::string cwd = r.str();
                uint32_t n = r.u32();
                std::vector<std::string> args;
                for (uint32_t i = 0; i < n && r.ok; ++i) args.push_back(r.str());
                if (!r.ok || !toolRunner_) {
                    done(false);
                    break;
                }
                active_ = nullptr;  // the tool's own work is no client's access
                ToolResult t = toolRunner_(*board_, dir_, cwd, args);
                done(true);
                put(reply, uint32_t(t.exitStatus));
                putStr(reply, t.out);
                putStr(reply, t.err);
                break;
            }
            case wire::Op::Status: {
                done(true);
                put(reply, sinceUnixMs_);
                put(reply, uint32_t(::getpid()));
                put(reply, uint64_t(board_->clock().now_ms()));
                put(reply, uint32_t(connections_.size()));
                putStr(reply, board_->lastBoot() ? resetCauseName(board_->lastBoot()->cause) : "power-on");
                putStr(reply, session_.holder ? session_.text : "");
                put(reply, session_.holder ? session_.sinceUnixMs : uint64_t(0));
                break;
            }
            case wire::Op::SessionBegin: {
                std::string holder = r.str();
                if (!r.ok || holder.size() > kMaxHolderText) {
                    done(false);
                    break;
                }
                if (!session_.holder) session_ = Session{&c, holder, unixMs()};
                done(true);
                put(reply, uint8_t(session_.holder == &c ? 1 : 0));
                putStr(reply, session_.text);
                put(reply, session_.sinceUnixMs);
                break;
            }
            case wire::Op::SessionEnd: {
                if (session_.holder == &c) session_ = Session{};
                done(true);
                break;
            }
            case wire::Op::Stop: {
                done(true);
                uint32_t len = uint32_t(reply.size() - 4);
                std::memcpy(reply.data(), &len, 4);
                sendAll(c.fd, reply.data(), reply.size());
                powerOff("stop");
            }
            default: done(false); break;
        }
    } catch (const std::exception& e) {
        // Whatever the board could not do fails this call; the board goes on.
        reply.resize(4);
        done(false);
        std::fprintf(stderr, "vboard: a request failed: %s\n", e.what());
        std::fflush(stderr);
    }
    active_ = nullptr;
    if (board_->clock().nextTimer()) timerWake_.notify_one();
}

void BoardServer::disconnect(Connection& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    // What a process that is gone left: its windows unwritten, its blocks freed.
    for (const auto& [h, m] : c.mappings) board_->memory().release(h);
    for (uint64_t h : c.allocations) board_->memory().free(h);
    if (c.hasShadow) freeShadows_.push_back(c.shadow);
    if (c.trace) std::fclose(c.trace);
    if (session_.holder == &c) session_ = Session{};  // its process ended or died
    connections_.erase(&c);
}

void BoardServer::timers() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string endpoint = hostos::joinPath(dir_, wire::kEndpointFile);
    uint64_t nextCheck = hostos::monotonicMs() + kWatchdogMs;
    for (;;) {
        board_->clock().poll();
        uint64_t wait = kWatchdogMs;
        if (auto next = board_->clock().nextTimer()) {
            uint64_t now = board_->clock().now_ms();
            wait = std::min<uint64_t>(wait, *next > now ? *next - now : 0);
        }
        if (wait) timerWake_.wait_for(lock, std::chrono::milliseconds(wait));
        if (hostos::monotonicMs() >= nextCheck) {
            nextCheck = hostos::monotonicMs() + kWatchdogMs;
            struct stat st {};
            if (::stat(endpoint.c_str(), &st) != 0 || uint64_t(st.st_ino) != endpointInode_)
                powerOff("its endpoint file is gone");
        }
    }
}

void BoardServer::powerOff(const char* why) {
    // Called with the board's lock held or from the accept loop: no request
    // runs after this point.
    struct stat st {};
    const std::string endpoint = hostos::joinPath(dir_, wire::kEndpointFile);
    if (::stat(endpoint.c_str(), &st) == 0 && uint64_t(st.st_ino) == endpointInode_) {
        try {
            writeEndpoint("stopped", "");
        } catch (const std::exception&) {
            ::unlink(endpoint.c_str());
        }
    }
    if (!socketName_.empty()) ::unlink(hostos::joinPath(dir_, socketName_).c_str());
    ::unlink(hostos::joinPath(dir_, wire::kRamFile).c_str());
    std::fprintf(stderr, "vboard: board of %s powered off (%s)\n", dir_.c_str(), why);
    std::fflush(stderr);
    if (ownTrace_) std::fflush(ownTrace_);
    ::_exit(0);
}

}  // namespace sim
