#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "sim/kalo/host_os.h"

// Handed to posix_spawn so that the board program inherits this process's environment.
extern char** environ;

namespace sim::hostos {

namespace fs = std::filesystem;

// A steady clock does not jump when the system time is set, which suits deadlines. Its zero point
// is arbitrary, so only differences carry meaning.
uint64_t monotonicMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Unlike the steady clock, this one counts from a fixed date, so its values can be compared with
// times written by another process.
uint64_t unixMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string localClockTime(uint64_t unixMs) {
    std::time_t t = std::time_t(unixMs / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

std::string randomHex(size_t digits) {
    // Rounded up to whole bytes: 5 digits take 3 bytes, which give 6 digits, and the resize below
    // cuts the last.
    std::vector<uint8_t> bytes((digits + 1) / 2);
    size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may deliver less than asked or be interrupted by a signal, so the loop goes on
        // from got.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) got += size_t(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    s.resize(digits);
    return s;
}

// An absolute name replaces dir altogether, as the path operator defines it.
std::string joinPath(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    // The normalising works on the text alone: with /w as current directory, a/../b becomes /w/b,
    // and symbolic links are not resolved. If the current directory cannot be found, the path
    // comes back unchanged.
    return ec ? path : p.lexically_normal().string();
}

std::string nativePath(const std::string& path) { return path; }

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty value looks the same as an unset one.
    return v ? v : "";
}

bool processExists(uint32_t pid) { return pid && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

ReadResult readFile(const std::string& path, std::string& contents, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Missing;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return ReadResult::Failed;
    }
    contents.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0) break;
        contents.append(buf, size_t(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

bool ensureDirectory(const std::string& dir, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // Something other than a directory at that path gets its own message before creation is tried.
    if (fs::exists(dir, ec)) {
        error = dir + " is not a directory";
        return false;
    }
    std::error_code created;
    fs::create_directories(dir, created);
    // Another client may create it at the same moment: what counts is that it
    // is a directory now (the overloads with an error code never throw).
    if (!fs::is_directory(dir, ec)) {
        error = "cannot create " + dir + ": " + (created ? created : ec).message();
        return false;
    }
    return true;
}

bool startProgram(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs,
                  std::string& error) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Standard input and output to /dev/null: the board must never hold a
    // pipe its starter's caller waits on. Its stderr comes here, for the
    // reason a start failed.
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) {
        error = std::string("cannot start ") + program + ": " + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, said[1], 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(said[1]);
    if (rc != 0) {
        ::close(said[0]);
        error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    // The program detaches once its board serves (or says why it cannot);
    // one that does neither in time is stopped.
    std::string text;
    int status = 0;
    bool exited = false, open = true;
    const uint64_t deadline = monotonicMs() + timeoutMs;
    while (!exited) {
        const uint64_t now = monotonicMs();
        if (now >= deadline) break;
        if (open) {
            pollfd p{said[0], POLLIN, 0};
            if (::poll(&p, 1, int(std::min<uint64_t>(deadline - now, 20))) > 0) {
                char buf[512];
                const ssize_t n = ::read(said[0], buf, sizeof buf);
                if (n > 0 && text.size() < 4096) text.append(buf, size_t(n));
                if (n == 0) open = false;
            }
        } else {
            sleepMs(1);
        }
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        exited = w == pid;
    }
    ::close(said[0]);
    if (!exited) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        char bound[16];
        std::snprintf(bound, sizeof bound, "%.1f", timeoutMs / 1000.0);
        error = program + " did not start the board within " + bound + " s, and was stopped";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
        error = program + " did not start the board" +
                (text.empty() ? " (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")"
                              : ": " + text);
        return false;
    }
    return true;
}

std::string boardProgram() {
    std::string env = environment("VBOARD_SERVER");
    if (!env.empty()) return env;
    Dl_info info{};
    // dladdr names the file this function was loaded from, so a library at /x/lib/libkalo.so leads
    // to /x/lib/vboard, whatever the current directory is.
    if (dladdr(reinterpret_cast<void*>(&boardProgram), &info) && info.dli_fname) {
        fs::path lib = fs::absolute(info.dli_fname);
        return (lib.parent_path() / "vboard").string();
    }
    // posix_spawn does not search PATH, so this bare name is looked up in the current directory.
    return "vboard";
}

namespace {

constexpr auto kSpin = std::chrono::microseconds(100);

class SocketConnection final : public Connection {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    ~SocketConnection() override { ::close(fd_); }
    bool sendAll(const uint8_t* data, size_t size) override {
        while (size) {
            ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    size_t receive(uint8_t* data, size_t size, uint64_t deadlineMs) override {
        // The board answers within microseconds: polling for a moment
        // spares the sleep and wake-up of a blocking receive.
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
            if (n > 0) return size_t(n);
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
        } while (std::chrono::steady_clock::now() < until);
        for (;;) {
            const uint64_t now = monotonicMs();
            if (now >= deadlineMs) return 0;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(std::min<uint64_t>(deadlineMs - now, 60000)));
            if (ready < 0 && errno != EINTR) return 0;
            if (ready <= 0) continue;
            ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
            if (n > 0) return size_t(n);
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
        }
    }

    bool open(uint32_t waitMs) override {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, int(waitMs));
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return true;
        if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return false;
        uint8_t byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

private:
    int fd_;
};

std::unique_ptr<Connection> connectSocket(int family, const sockaddr* address, socklen_t length, uint32_t timeoutMs,
                                          std::string& error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Set before
    // connecting because on Linux the send timeout bounds connect as well.
    timeval tv{time_t(timeoutMs / 1000), suseconds_t((timeoutMs % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (family == AF_INET) {
        int one = 1;
        // Small request frames would otherwise be held back by Nagle's algorithm while earlier
        // data awaits its acknowledgement.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int rc;
    do rc = ::connect(fd, address, length);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SocketConnection>(fd);
}

}  // namespace

std::unique_ptr<Connection> Connection::tcp(uint16_t port, uint32_t timeoutMs, std::string& error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Loopback only: the board runs on the same machine.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connectSocket(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a, timeoutMs, error);
}

std::unique_ptr<Connection> Connection::local(const std::string& path, uint32_t timeoutMs, std::string& error) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path as long as sun_path is already refused.
    if (path.size() >= sizeof a.sun_path) {
        error = "path too long for a local socket";
        return nullptr;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return connectSocket(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a, timeoutMs, error);
}

namespace {
// Owns the mapping: pointers taken from data() end with this object.
class MappedView final : public FileView {
public:
    MappedView(uint8_t* base, size_t size) : base_(base), size_(size) {}
    ~MappedView() override { ::munmap(base_, size_); }
    uint8_t* data() override { return base_; }

private:
    uint8_t* base_;
    size_t size_;
};
}  // namespace

std::unique_ptr<FileView> FileView::open(const std::string& path, uint64_t offset, uint64_t size, bool writable,
                                         std::string& error) {
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    void* p = ::mmap(nullptr, size_t(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, off_t(offset));
    ::close(fd);
    if (p == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<MappedView>(static_cast<uint8_t*>(p), size_t(size));
}

}  // namespace sim::hostos
