#include "sim/server/board_server.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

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

constexpr uint32_t kHelloMs = 2000;     // a connection must say who it is by then
constexpr uint32_t kLockWaitMs = 3000;  // another board tool holding the directory
constexpr uint64_t kWatchdogMs = 500;   // how often the directory and the endpoint file are checked
// A client's next request usually follows within microseconds: the loop
// polls for it this long before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(100);
// The firmware mailbox window each client has its own copy of: what the
// plug-in maps at RAMB, and the record the SMI handler reads and writes.
constexpr uint64_t kMailboxWindow = 0x10000;
// A connection's part of board.ram: its mailbox, then its reply record (at
// an offset a Windows client can map by itself).
constexpr uint64_t kShadowSize = kMailboxWindow + wire::kReplyRecordSize;
static_assert(kMailboxWindow % wire::kRamFileAlignment == 0);
static_assert(std::string_view(wire::kFlashFile) == SpiFlash::kStateFile);

// What a connection may cost before it has said hello with the token: this
// buffer, and no more. The hello carries the token and two paths.
constexpr size_t kHelloBuffer = 8192;
constexpr size_t kGreetedBuffer = 0x10000;  // a greeted client's buffer between large frames
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxPendingPerUser = 64;  // connections of one user that have not said hello
constexpr size_t kOwnDescriptors = 32;     // the board's files, traces and state writes
constexpr uint32_t kUnknownUser = 0xFFFFFFFF;
// The longest one request may take inside the board (the longest real ones,
// a 24 MiB flash region or a reboot's POST, take milliseconds).
constexpr uint64_t kRequestMs = 5000;
constexpr uint64_t kRefusalLogMs = 1000;  // refusals are logged at most this often
constexpr size_t kEventsPerWait = 64;
constexpr uint32_t kFramesPerTurn = 64;  // a chatty client yields to the others

// epoll tags below the first connection's serial.
constexpr uint64_t kTcpTag = 1, kLocalTag = 2, kSignalTag = 3, kFirstSerial = 16;

// The largest body of each request (after the u32 length), checked before
// any buffer is sized for it; Unmap's is set by the client's own windows.
struct RequestLimit {
    wire::Op op;
    uint32_t maxBody;
};
constexpr RequestLimit kRequestLimits[] = {
    {wire::Op::Hello, uint32_t(kHelloBuffer - 4)},
    {wire::Op::PortIn, 1 + 2 + 1},
    {wire::Op::PortOut, 1 + 2 + 4 + 1 + 1 + 7 * 4},
    {wire::Op::Map, 1 + 8 + 4},
    {wire::Op::Allocate, 1 + 4},
    {wire::Op::Free, 1 + 8},
    {wire::Op::ReadMsr, 1 + 4},
    {wire::Op::WriteMsr, 1 + 4 + 8},
    {wire::Op::Callback, 1 + 8},
    {wire::Op::FirmwareTable, 1 + 4 + 4 + 4},
    {wire::Op::Cpuid, 1 + 4 + 4},
    {wire::Op::Tool, 0x100000},
    {wire::Op::Status, 1},
    {wire::Op::Stop, 1},
    {wire::Op::SessionBegin, 1 + 4 + 4096},
    {wire::Op::SessionEnd, 1},
    {wire::Op::Advance, 1 + 4},
};
constexpr uint32_t kUnmapHeader = 1 + 8 + 1 + 4;

// Connections the descriptor limit leaves room for: each may hold a trace
// file too, and the board keeps kOwnDescriptors for itself.
size_t connectionsFor(int resource) {
    rlimit files{};
    if (::getrlimit(resource, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    const size_t descriptors = size_t(files.rlim_cur);
    return std::clamp<size_t>(descriptors > kOwnDescriptors * 2 ? (descriptors - kOwnDescriptors) / 2 : 4, 4,
                              kMaxConnections);
}

// Carries a signal from the handler to the poll in run(). The handler may interrupt a thread that
// holds mutex_, so it only calls write(), which is async-signal-safe, and leaves powering off to
// the accept loop.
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

// A link standing where the board keeps one of its own process files (its
// lock, its log) is not the board's file: it goes, and the board makes its
// own, so that nothing is ever opened through it.
void removeLink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}

// The device and inode of a directory: what tells it from a copy, or from
// another made at its path.
std::optional<std::pair<uint64_t, uint64_t>> directoryKey(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

// Gathers the differences over the full length instead of stopping at the first, so the time taken
// does not show how many leading characters matched. Only a difference in length returns early.
bool sameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    if (n) std::memcpy(out.data() + at, p, n);
}
// Writes the value's own bytes in host order, so the argument's type fixes the width on the wire.
// The casts at the call sites are part of the protocol: dropping one could shift every field after
// it.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
    put(out, &v, sizeof v);
}
void putStr(std::vector<uint8_t>& out, const std::string& s) {
    put(out, uint32_t(s.size()));
    put(out, s.data(), s.size());
}

// The user at the other end of a loopback TCP connection: the kernel's
// socket table knows the owner of the peer's socket (what `ss -e` shows).
std::optional<uint32_t> loopbackPeerUser(int diagFd, int fd) {
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    if (diagFd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return std::nullopt;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } q{};
    q.header.nlmsg_len = sizeof q;
    q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.header.nlmsg_flags = NLM_F_REQUEST;
    q.request.sdiag_family = AF_INET;
    q.request.sdiag_protocol = IPPROTO_TCP;
    q.request.idiag_states = ~0u;
    // The peer's socket: its source is the peer's address, its destination ours.
    q.request.id.idiag_sport = peer.sin_port;
    q.request.id.idiag_dport = local.sin_port;
    q.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    q.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    q.request.id.idiag_cookie[0] = q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagFd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof q))
        return std::nullopt;
    alignas(nlmsghdr) char answer[1024];
    const ssize_t got = ::recv(diagFd, answer, sizeof answer, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(answer);
    if (got < ssize_t(sizeof *h) || !NLMSG_OK(h, size_t(got)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
}

uint32_t peerUser(int diagFd, int fd, bool tcp) {
    if (tcp) return loopbackPeerUser(diagFd, fd).value_or(kUnknownUser);
    ucred cred{};
    socklen_t n = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 ? uint32_t(cred.uid) : kUnknownUser;
}

// Lines written to board.log through stdio (the board's own stderr, when
// it is the log): each goes out whole when its newline comes.
struct LogCookie {
    std::function<void(const std::string&)> line;
    std::string partial;
};

ssize_t logCookieWrite(void* cookie, const char* data, size_t size) {
    auto* c = static_cast<LogCookie*>(cookie);
    c->partial.append(data, size);
    for (size_t nl; (nl = c->partial.find('\n')) != std::string::npos;) {
        c->line(c->partial.substr(0, nl));
        c->partial.erase(0, nl + 1);
    }
    return ssize_t(size);
}

}  // namespace

struct BoardServer::Connection {
    uint64_t serial = 0;
    int fd = -1;
    uint32_t uid = kUnknownUser;
    uint64_t openedMs = 0;
    bool greeted = false;
    bool closing = false;
    bool hasShadow = false;
    std::vector<uint8_t> in;  // kHelloBuffer until the hello is accepted
    size_t have = 0;
    std::vector<uint8_t> out;  // replies not yet taken by the client
    size_t sent = 0;
    uint64_t blockedSinceMs = 0;
    Shadow shadow{};  // and its reply record behind it
    uint32_t recordReplies = 0;
    std::FILE* trace = nullptr;
    std::string tracePath;
    struct Map {
        uint8_t* linear;
        uint32_t size;
        // True when the window lies outside the RAM file: the client then works on a copy, and
        // Unmap brings back the bytes it changed.
        bool mirrored;
    };
    std::map<uint64_t, Map> mappings;
    // Handles given to this client: Free refuses others, and disconnect() frees what is left.
    std::set<uint64_t> allocations;

    // The longest Unmap this client can send: the runs of changed bytes of
    // its largest mirrored window (a run and its header per two bytes).
    uint32_t maxUnmap() const {
        uint64_t largest = 0;
        for (const auto& [h, m] : mappings)
            if (m.mirrored) largest = std::max<uint64_t>(largest, m.size);
        return uint32_t(std::min<uint64_t>(wire::kMaxFrame, kUnmapHeader + largest + 8 * ((largest + 1) / 2)));
    }
};

void BoardServer::checkDirectory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw StateError("cannot read " + dir + ": " + errnoText());
    if (!S_ISDIR(st.st_mode)) throw StateError(dir + " is not a directory");
    if (st.st_uid != ::geteuid())
        throw StateError(dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                         "): a board runs only in a directory of its own user's");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        throw StateError(dir + " can be written by other users (mode " + mode +
                         "), who could change the board's files: chmod go-w " + dir);
    }
}

int BoardServer::openLog(const std::string& dir) {
    const std::string path = hostos::joinPath(dir, wire::kLogFile);
    removeLink(path);
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

BoardServer::BoardServer(Options o) : dir_(fs::absolute(o.dir).lexically_normal().string()), startId_(o.startId) {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
        if (fs::exists(dir_, ec)) throw StateError(dir_ + " is not a directory");
        fs::create_directories(dir_, ec);
        if (ec) throw StateError("cannot create " + dir_ + ": " + ec.message());
    }
    try {
        checkDirectory(dir_);
    } catch (const StateError& e) {
        // Said in the endpoint (made as every file here is, never through a
        // link) so that the client that started the board can tell why.
        try {
            writeEndpoint("failed", e.what());
        } catch (const std::exception&) {
        }
        throw;
    }
    takeLock(o.requestedAt);
    try {
        directoryKey_ = directoryKey(dir_);
        // Nothing the board writes may land in another directory at its path.
        setStateWriteGuard([this](const fs::path&) {
            if (directoryKey(dir_) == directoryKey_) return;
            directoryGone_ = true;
            throw StateError(dir_ + " was removed or replaced: the board writes nothing there and powers off");
        });
        logFd_ = openLog(dir_);
        struct stat logStat {}, errStat {};
        logToStderr_ = !(logFd_ >= 0 && ::fstat(logFd_, &logStat) == 0 && ::fstat(2, &errStat) == 0 &&
                         logStat.st_dev == errStat.st_dev && logStat.st_ino == errStat.st_ino);
        // Cold boot: RAM starts as zeros, in a file of its own (clients of a
        // board that died keep the old one mapped, untouched).
        const std::string ramPath = hostos::joinPath(dir_, wire::kRamFile);
        ::unlink(ramPath.c_str());
        ramFd_ = ::open(ramPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (ramFd_ < 0) throw StateError("cannot create " + ramPath + ": " + errnoText());
        BoardOptions options;
        options.virtualClock = o.virtualClock;
        options.ram = [this](PhysAddr base, uint64_t size, const std::string&) { return provideRam(base, size); };
        board_ = Board::open(dir_, std::move(options));
        // The flash array: clients map it read-only, from the part's own
        // file when the part is that file.
        const SpiFlash& part = board_->flash().flash();
        bool listed = false;
        for (auto& g : ram_) {
            if (g.bytes != part.storage()) continue;
            g.file = uint8_t(wire::RamFile::RamReadOnly);
            listed = true;
        }
        if (!listed)
            ram_.push_back(RamRegion{FlashSubsystem::kWindowBase, SpiFlash::kSize, 0, part.driverView(),
                                     uint8_t(wire::RamFile::FlashReadOnly)});
        identity_ = board_->state().identity();
        // The board process keeps no trace in memory: it streams each
        // client's accesses to that client's file.
        board_->trace().setRecording(false);
        if (!o.traceFile.empty()) ownTrace_ = std::fopen(o.traceFile.c_str(), "a");
        board_->trace().setListener([this](const TraceEvent& e) {
            // An event during a client's call goes to that client's trace;
            // one of the board's own (a timer) to every client's.
            if (active_ && !active_->trace && !ownTrace_) return;
            const std::string line = Trace::format(e) + "\n";
            auto write = [&](std::FILE* f) {
                return !f || (std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0);
            };
            // A client's trace that cannot be written (a full disk) stops,
            // said once in the log: the client's own stderr is not the board's.
            auto writeClient = [&](Connection& c) {
                if (write(c.trace)) return;
                log("vboard: cannot write the trace to " + c.tracePath + ": " + errnoText() + "; tracing to it stops");
                std::fclose(c.trace);
                c.trace = nullptr;
            };
            if (active_) {
                writeClient(*active_);
            } else {
                for (const auto& [serial, c] : connections_) writeClient(*c);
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
    removeLink(path);
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    writeFileAtomically(path, e.text(), false, true);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) endpointInode_ = uint64_t(st.st_ino);
}

bool BoardServer::servesDirectory(const std::string& directory) const {
    auto key = directoryKey(directory);
    return key && key == directoryKey_;
}

// Grows board.ram by size bytes (at the next aligned offset) with its blocks
// reserved: a page of the file can then never lack one when the disk fills.
uint64_t BoardServer::growRamFile(uint64_t size) {
    const uint64_t offset = (ramEnd_ + wire::kRamFileAlignment - 1) & ~(wire::kRamFileAlignment - 1);
    const int rc = ::posix_fallocate(ramFd_, off_t(offset), off_t(size));
    if (rc != 0) {
        ::ftruncate(ramFd_, off_t(ramEnd_));
        throw StateError("cannot reserve " + std::to_string((size + 0xFFFFF) >> 20) + " MiB in " +
                         hostos::joinPath(dir_, wire::kRamFile) + " for the board's RAM: " + std::strerror(rc));
    }
    ramEnd_ = offset + size;
    return offset;
}

BoardServer::Shadow BoardServer::takeShadow() {
    if (!freeShadows_.empty()) {
        Shadow s = freeShadows_.back();
        freeShadows_.pop_back();
        std::memset(s.bytes, 0, kShadowSize);
        return s;
    }
    const uint64_t offset = growRamFile(kShadowSize);
    void* p = ::mmap(nullptr, kShadowSize, PROT_READ | PROT_WRITE, MAP_SHARED, ramFd_, off_t(offset));
    if (p == MAP_FAILED) throw StateError("cannot map the board's RAM file: " + errnoText());
    return Shadow{offset, static_cast<uint8_t*>(p)};
}

uint8_t* BoardServer::provideRam(uint64_t phys, uint64_t size) {
    const uint64_t offset = growRamFile(size);
    void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, ramFd_, off_t(offset));
    if (p == MAP_FAILED) throw StateError("cannot map the board's RAM file: " + errnoText());
    ram_.push_back(RamRegion{phys, size, offset, static_cast<uint8_t*>(p)});
    return static_cast<uint8_t*>(p);
}

void BoardServer::listen() {
    tcpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (tcpFd_ < 0) throw StateError("socket: " + errnoText());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // nothing beyond this machine
    socklen_t len = sizeof a;
    if (::bind(tcpFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcpFd_, SOMAXCONN) != 0 ||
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
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        mode_t old = ::umask(077);
        bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
        ::umask(old);
        if (ok && ::chmod(path.c_str(), 0600) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            localFd_ = fd;
            socketName_ = wire::kSocketFile;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
}

void BoardServer::log(const std::string& line) {
    // A line goes in whole or not at all: a write the disk cut short is
    // taken back.
    const std::string text = line + "\n";
    if (logFd_ >= 0) {
        struct stat st {};
        const bool sized = ::fstat(logFd_, &st) == 0;
        const ssize_t n = ::write(logFd_, text.data(), text.size());
        if (n != ssize_t(text.size()) && n > 0 && sized) [[maybe_unused]] int rc = ::ftruncate(logFd_, st.st_size);
    }
    if (logToStderr_) [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

void BoardServer::refusal(const std::string& why) {
    // A peer that is refused again and again fills no disk.
    const uint64_t now = hostos::monotonicMs();
    if (lastRefusalLog_ && now - lastRefusalLog_ < kRefusalLogMs) {
        ++refusalsUnlogged_;
        return;
    }
    std::string line = "vboard: refused a client: " + why;
    if (refusalsUnlogged_) line += " (and " + std::to_string(refusalsUnlogged_) + " more refused since the last line)";
    log(line);
    lastRefusalLog_ = now;
    refusalsUnlogged_ = 0;
}

void BoardServer::run() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // stdio on the board's stderr (the firmware's "not kept" lines), when
    // that is board.log, goes through the same whole-line writer.
    if (!logToStderr_ && logFd_ >= 0) {
        static LogCookie cookie;
        cookie.line = [this](const std::string& line) { log(line); };
        if (std::FILE* f = fopencookie(&cookie, "w", cookie_io_functions_t{nullptr, logCookieWrite, nullptr, nullptr})) {
            std::setvbuf(f, nullptr, _IOLBF, 0);
            stderr = f;
        }
    }
    // Descriptors: as many as the system lets this process have, less what
    // the board keeps for itself; one spare to shed a connection with when
    // they run out.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(files.rlim_cur, 65536) : files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    maxConnections_ = connectionsFor(RLIMIT_NOFILE);
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    diagFd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagFd_ >= 0) {
        timeval bound{0, 100000};
        ::setsockopt(diagFd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        log("vboard: epoll: " + errnoText());
        powerOff("no event loop");
    }
    auto watch = [&](int fd, uint64_t tag) {
        if (fd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(tcpFd_, kTcpTag);
    watch(localFd_, kLocalTag);
    watch(g_signalPipe[0], kSignalTag);
    char line[256];
    std::snprintf(line, sizeof line, "vboard: board of %s powered on (pid %d, port %u)", dir_.c_str(), int(::getpid()),
                  port_);
    log(line);

    epoll_event events[kEventsPerWait];
    auto spinUntil = std::chrono::steady_clock::now();
    for (;;) {
        const uint64_t now = hostos::monotonicMs();
        housekeeping(now);
        const bool spinning = std::chrono::steady_clock::now() < spinUntil;
        const int n = ::epoll_wait(epollFd_, events, int(kEventsPerWait), spinning ? 0 : waitMs(now));
        if (n < 0 && errno != EINTR) powerOff("its event loop failed");
        bool served = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kSignalTag) powerOff("signal");
            if (tag == kTcpTag || tag == kLocalTag) {
                accept(tag == kTcpTag ? tcpFd_ : localFd_, tag == kTcpTag);
                continue;
            }
            auto it = connections_.find(tag);
            if (it == connections_.end() || it->second->closing) continue;
            Connection& c = *it->second;
            if (events[i].events & EPOLLOUT) flush(c);
            if (!c.closing && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
                readable(c);
                served = true;
            }
        }
        sweep();
        if (served) spinUntil = std::chrono::steady_clock::now() + kSpin;
    }
}

int BoardServer::waitMs(uint64_t now) const {
    uint64_t until = nextWatchdog_;
    if (!pending_.empty()) {
        auto it = connections_.find(*pending_.begin());
        if (it != connections_.end()) until = std::min(until, it->second->openedMs + kHelloMs);
    }
    if (acceptPausedUntil_ > now) until = std::min(until, acceptPausedUntil_);
    // A virtual clock's timers fall due only inside a client's Advance.
    if (auto next = board_->clock().isVirtual() ? std::nullopt : board_->clock().nextTimer()) {
        const uint64_t boardNow = board_->clock().now_ms();
        until = std::min(until, now + (*next > boardNow ? *next - boardNow : 0));
    }
    return until > now ? int(std::min<uint64_t>(until - now, kWatchdogMs)) : 0;
}

void BoardServer::housekeeping(uint64_t now) {
    board_->clock().poll();  // the firmware's timers that fell due
    while (!pending_.empty()) {
        auto it = connections_.find(*pending_.begin());
        if (it == connections_.end() || it->second->openedMs + kHelloMs > now) break;
        refusal("no hello within " + std::to_string(kHelloMs / 1000) + " s");
        close(*it->second, "no hello");
    }
    for (auto at = blockedWriters_.begin(); at != blockedWriters_.end();) {
        auto it = connections_.find(*at++);
        // A reply the client does not take within its own bound ends it.
        if (it != connections_.end() && now - it->second->blockedSinceMs > BoardClient::kReplyMs)
            close(*it->second, "its reply was not taken");
    }
    if (now >= nextWatchdog_) {
        nextWatchdog_ = now + kWatchdogMs;
        struct stat st {};
        const std::string endpoint = hostos::joinPath(dir_, wire::kEndpointFile);
        if (directoryKey(dir_) != directoryKey_) powerOff("its directory was removed or replaced");
        if (::lstat(endpoint.c_str(), &st) != 0 || uint64_t(st.st_ino) != endpointInode_)
            powerOff("its endpoint file is gone");
    }
    if (acceptPausedUntil_ && now >= acceptPausedUntil_) acceptPausedUntil_ = 0;
}

bool BoardServer::dropOldestPending(std::optional<uint32_t> uid) {
    for (uint64_t serial : pending_) {
        auto it = connections_.find(serial);
        if (it == connections_.end() || (uid && it->second->uid != *uid)) continue;
        refusal(uid ? "user " + std::to_string(*uid) + " holds " + std::to_string(kMaxPendingPerUser) +
                          " connections without a hello: the oldest is closed"
                    : "too many connections: the oldest without a hello is closed");
        close(*it->second, "dropped");
        return true;
    }
    return false;
}

void BoardServer::accept(int listenFd, bool tcp) {
    for (int i = 0; i < int(kEventsPerWait); ++i) {
        const uint64_t now = hostos::monotonicMs();
        if (acceptPausedUntil_ > now) return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
            // Out of descriptors (the limit may have been lowered under the
            // board): connections get no more than what leaves the board its
            // own. Make room by closing the oldest connection that has not
            // said hello; when there is none, take the newest one with the
            // spare descriptor and close it, so that the loop does not wake
            // for it again and again.
            maxConnections_ = std::min(maxConnections_, connectionsFor(RLIMIT_NOFILE));
            while (connections_.size() - closed_.size() > maxConnections_ && dropOldestPending(std::nullopt)) {
            }
            if (dropOldestPending(std::nullopt)) continue;
            refusal("no descriptor left for a new connection");
            if (reserveFd_ >= 0) {
                ::close(reserveFd_);
                int shed = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0) ::close(shed);
                reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            if (reserveFd_ < 0) acceptPausedUntil_ = now + 100;
            return;
        }
        const uint32_t uid = peerUser(diagFd_, fd, tcp);
        if (connections_.size() - closed_.size() >= maxConnections_ && !dropOldestPending(std::nullopt)) {
            ::close(fd);
            refusal("too many connections");
            continue;
        }
        if (pendingPerUser_[uid] >= kMaxPendingPerUser) dropOldestPending(uid);
        if (tcp) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        auto c = std::make_unique<Connection>();
        c->serial = std::max(nextSerial_++, kFirstSerial);
        nextSerial_ = c->serial + 1;
        c->fd = fd;
        c->uid = uid;
        c->openedMs = now;
        c->in.resize(kHelloBuffer);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c->serial;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        pending_.insert(c->serial);
        ++pendingPerUser_[uid];
        Connection& added = *c;
        connections_.emplace(c->serial, std::move(c));
        // A client sends its hello as soon as it has connected: read it now,
        // before the next connection in line can push this one out.
        readable(added);
    }
}

void BoardServer::readable(Connection& c) {
    for (uint32_t frames = 0; frames < kFramesPerTurn && !c.closing;) {
        // No new request while a reply waits for the client to take it.
        if (c.sent < c.out.size()) return;
        if (c.have == c.in.size()) {
            close(c, "frame larger than its buffer");
            return;
        }
        const ssize_t got = ::recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, MSG_DONTWAIT);
        if (got == 0) {
            close(c, "closed");
            return;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) close(c, "receive failed");
            return;
        }
        const bool drained = size_t(got) < c.in.size() - c.have;
        c.have += size_t(got);
        size_t at = 0;
        while (c.have - at >= 4 && !c.closing) {
            uint32_t length = 0;
            std::memcpy(&length, c.in.data() + at, 4);
            if (length == 0 || (!c.greeted && length > kHelloBuffer - 4)) {
                if (length) refusal("a connection sent a frame of " + std::to_string(length) + " bytes before its hello");
                close(c, "malformed frame");
                return;
            }
            if (c.have - at < 5) break;
            const auto op = wire::Op(c.in[at + 4] & ~wire::kOpFlags);
            uint32_t limit = 0;
            if (!c.greeted) {
                limit = op == wire::Op::Hello ? uint32_t(kHelloBuffer - 4) : length;  // refused whole
            } else if (op == wire::Op::Unmap) {
                limit = c.maxUnmap();
            } else {
                for (const auto& l : kRequestLimits)
                    if (l.op == op && op != wire::Op::Hello) limit = l.maxBody;
            }
            if (length > limit) {
                close(c, "frame longer than its request can be");
                return;
            }
            if (c.have - at < 4 + size_t(length)) {
                // The rest of the frame is to come: room for it, within its limit.
                if (c.in.size() < 4 + size_t(length)) {
                    std::memmove(c.in.data(), c.in.data() + at, c.have - at);
                    c.have -= at;
                    at = 0;
                    c.in.resize(4 + size_t(length));
                }
                break;
            }
            const bool wasGreeted = c.greeted;
            const bool keep = frame(c, c.in.data() + at + 4, length);
            at += 4 + size_t(length);
            ++frames;
            if (!keep) {
                flush(c);
                close(c, "refused");
                return;
            }
            if (!wasGreeted) {
                // Greeted: its buffer may grow now, frame by frame, within each request's limit.
                std::memmove(c.in.data(), c.in.data() + at, c.have - at);
                c.have -= at;
                at = 0;
                c.in.resize(kGreetedBuffer);
            }
        }
        if (at) {
            std::memmove(c.in.data(), c.in.data() + at, c.have - at);
            c.have -= at;
        }
        if (c.greeted && c.have == 0 && c.in.size() > kGreetedBuffer) {
            c.in.resize(kGreetedBuffer);
            c.in.shrink_to_fit();
        }
        flush(c);
        if (drained) return;
    }
}

bool BoardServer::frame(Connection& c, const uint8_t* body, uint32_t size) {
    // One reply buffer for the loop; it changes places with the connection's
    // empty output, so a reply is built once and never copied.
    std::vector<uint8_t>& reply = reply_;
    reply.assign(4, 0);
    auto queue = [&] {
        const uint32_t len = uint32_t(reply.size() - 4);
        std::memcpy(reply.data(), &len, 4);
        if (c.out.empty()) std::swap(c.out, reply);
        else c.out.insert(c.out.end(), reply.begin(), reply.end());
    };
    if (!c.greeted) {
        const bool keep = hello(c, body, size, reply);
        queue();
        return keep;
    }
    const bool answer = !(body[0] & wire::kNoReply);
    handle(c, body, size, reply);
    // The power went at a port write of this request: the machine is off
    // before the instruction completes, so no answer goes out.
    if (board_->faults().poweredOff()) powerOff("power cut at a port write");
    if (answer && (body[0] & wire::kReplyInRecord) && reply.size() - 4 <= wire::kReplyRecordBody) {
        uint8_t* record = c.shadow.bytes + kMailboxWindow;
        const uint32_t length = uint32_t(reply.size() - 4);
        std::memcpy(record + 4, &length, 4);
        std::memcpy(record + 8, reply.data() + 4, length);
        __atomic_store_n(reinterpret_cast<uint32_t*>(record), ++c.recordReplies, __ATOMIC_RELEASE);
    } else if (answer) {
        queue();
    }
    if (reply_.capacity() > kGreetedBuffer) std::vector<uint8_t>().swap(reply_);  // after a large window
    // A power cut the flash hit while serving this request (a fault armed
    // in the directory), or a directory found replaced: the board is off
    // from here on. The request's answer goes out; the next start powers
    // a board up.
    if (board_->flash().flash().poweredOff() || directoryGone_) {
        flush(c);
        powerOff(directoryGone_ ? "its directory was removed or replaced" : "power cut");
    }
    return true;
}

void BoardServer::flush(Connection& c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait for room; read nothing more from it meanwhile.
            if (!blockedWriters_.count(c.serial)) {
                blockedWriters_.insert(c.serial);
                c.blockedSinceMs = hostos::monotonicMs();
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.u64 = c.serial;
                ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
            }
            return;
        }
        close(c, "send failed");
        return;
    }
    c.out.clear();
    c.sent = 0;
    if (c.out.capacity() > kGreetedBuffer) std::vector<uint8_t>().swap(c.out);
    if (blockedWriters_.erase(c.serial)) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c.serial;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
    }
}

void BoardServer::close(Connection& c, const char*) {
    if (c.closing) return;
    c.closing = true;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (pending_.erase(c.serial)) {
        auto it = pendingPerUser_.find(c.uid);
        if (it != pendingPerUser_.end() && --it->second == 0) pendingPerUser_.erase(it);
    }
    blockedWriters_.erase(c.serial);
    disconnect(c);
    closed_.push_back(&c);
}

void BoardServer::sweep() {
    for (Connection* c : closed_) connections_.erase(c->serial);
    closed_.clear();
}

bool BoardServer::hello(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply) {
    wire::Reader r(body, size);
    const auto op = wire::Op(r.u8());
    const uint32_t magic = r.u32(), version = r.u32();
    const std::string token = r.str();
    r.u32();  // the client's process id (reserved)
    const std::string trace = r.str();
    const std::string directory = r.str();
    std::string refusalText;
    if (!r.ok || op != wire::Op::Hello || magic != wire::kMagic)
        refusalText = "not a KALO client";
    else if (version != wire::kVersion)
        refusalText = "protocol version " + std::to_string(version) + " (the board speaks " + std::to_string(wire::kVersion) + ")";
    else if (!sameToken(token, token_))
        refusalText = "wrong token (this program cannot read " + hostos::joinPath(dir_, wire::kEndpointFile) +
                      " or read another board's)";
    if (!refusalText.empty()) {
        refusal(refusalText + (c.uid == kUnknownUser ? "" : " (user " + std::to_string(c.uid) + ")"));
        put(reply, uint8_t(wire::HelloAnswer::Refused));
        putStr(reply, refusalText);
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
        if (trace[0] != '/') {
            message = "cannot write the trace to " + trace + ": not an absolute path";
        } else if (!(c.trace = std::fopen(trace.c_str(), "ae"))) {
            message = "cannot write the trace to " + trace + ": " + errnoText();
        }
        c.tracePath = trace;
    }
    try {
        c.shadow = takeShadow();
        c.hasShadow = true;
    } catch (const std::exception& e) {
        reply.resize(4);
        put(reply, uint8_t(wire::HelloAnswer::Refused));
        putStr(reply, e.what());
        putStr(reply, startId_.empty() ? "-" : startId_);
        return false;
    }
    c.greeted = true;
    if (pending_.erase(c.serial)) {
        auto it = pendingPerUser_.find(c.uid);
        if (it != pendingPerUser_.end() && --it->second == 0) pendingPerUser_.erase(it);
    }
    put(reply, uint8_t(wire::HelloAnswer::Accepted));
    putStr(reply, message);
    putStr(reply, startId_.empty() ? "-" : startId_);
    putStr(reply, identity_);
    put(reply, uint64_t(board_->clock().now_ms()));
    put(reply, uint8_t(board_->hasFirmwareTableService() ? 1 : 0));
    put(reply, uint8_t(c.trace || ownTrace_ ? 1 : 0));
    put(reply, uint8_t(board_->clock().isVirtual() ? 1 : 0));
    // The board's RAM regions, then this client's mailbox.
    put(reply, uint32_t(ram_.size() + 1));
    for (const auto& g : ram_) {
        put(reply, g.phys);
        put(reply, g.size);
        put(reply, g.fileOffset);
        put(reply, g.file);
    }
    put(reply, uint64_t(layout::kMailbox));
    put(reply, kMailboxWindow);
    put(reply, c.shadow.fileOffset);
    put(reply, uint8_t(wire::RamFile::Ram));
    put(reply, uint64_t(c.shadow.fileOffset + kMailboxWindow));  // its reply record
    return true;
}

void BoardServer::handle(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply) {
    wire::Reader r(body, size);
    const auto op = wire::Op(r.u8() & ~wire::kOpFlags);
    active_ = &c;
    board_->memory().setRequestDeadline(board_->clock().now_ms() + kRequestMs);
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
                board_->memory().setRequestDeadline(0);  // nor bound like one (a whole flash image, a reboot)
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
                put(reply, uint32_t(connections_.size() - pending_.size() - closed_.size()));
                putStr(reply, board_->lastBoot() ? resetCauseName(board_->lastBoot()->cause) : "power-on");
                putStr(reply, session_.holder ? session_.text : "");
                put(reply, session_.holder ? session_.sinceUnixMs : uint64_t(0));
                break;
            }
            case wire::Op::SessionBegin: {
                std::string holder = r.str();
                if (!r.ok || holder.size() > wire::kMaxHolderText) {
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
            case wire::Op::Advance: {
                // A client cannot move a real clock; a virtual one moves by
                // what the client waited, its timers (a fan's ramp, the
                // watchdog, a reset's POST) running on the way.
                const uint32_t ms = r.u32();
                const bool ok = r.ok && board_->clock().isVirtual();
                if (ok) board_->clock().advance(ms);
                done(ok);
                break;
            }
            case wire::Op::Stop: {
                done(true);
                uint32_t len = uint32_t(reply.size() - 4);
                std::memcpy(reply.data(), &len, 4);
                c.out.insert(c.out.end(), reply.begin(), reply.end());
                flush(c);
                powerOff("stop");
            }
            default: done(false); break;
        }
    } catch (const std::exception& e) {
        // Whatever the board could not do fails this call; the board goes on.
        reply.resize(4);
        done(false);
        log(std::string("vboard: a request failed: ") + e.what());
    }
    board_->memory().setRequestDeadline(0);
    active_ = nullptr;
}


void BoardServer::disconnect(Connection& c) {
    // What a process that is gone left: its windows unwritten, its blocks
    // freed, its session given back.
    for (const auto& [h, m] : c.mappings) board_->memory().release(h);
    for (uint64_t h : c.allocations) board_->memory().free(h);
    c.mappings.clear();
    c.allocations.clear();
    if (c.hasShadow) freeShadows_.push_back(c.shadow);
    c.hasShadow = false;
    if (c.trace) std::fclose(c.trace);
    c.trace = nullptr;
    if (session_.holder == &c) session_ = Session{};
}

void BoardServer::powerOff(const char* why) {
    // No request runs after this point. Nothing is touched in a directory
    // that is no longer the board's.
    const bool ours = directoryKey(dir_) == directoryKey_;
    struct stat st {};
    const std::string endpoint = hostos::joinPath(dir_, wire::kEndpointFile);
    if (ours && ::lstat(endpoint.c_str(), &st) == 0 && uint64_t(st.st_ino) == endpointInode_) {
        try {
            writeEndpoint("stopped", "");
        } catch (const std::exception&) {
            ::unlink(endpoint.c_str());
        }
    }
    if (ours && !socketName_.empty()) ::unlink(hostos::joinPath(dir_, socketName_).c_str());
    if (ours) ::unlink(hostos::joinPath(dir_, wire::kRamFile).c_str());
    log("vboard: board of " + dir_ + " powered off (" + why + ")");
    if (ownTrace_) std::fflush(ownTrace_);
    ::_exit(0);
}

}  // namespace sim
