// The board process of a state directory (`vboard run DIR`): it holds the
// board (devices, firmware, trace, a clock in real time or, when
// asked, a virtual one) and serves every
// KALO client that opens DIR, one whole driver access per request (see
// sim/kalo/protocol.h for the wire form and the files in DIR).
//
// A server on a shared machine that trusts no peer. One event loop (epoll)
// serves every connection, so a request is carried out whole before the
// next one of any client, and an idle connection costs a descriptor and a
// few KiB, never a thread. Before a connection has said hello with the
// token it is read into a fixed buffer of kHelloBuffer bytes, it must do so
// within kHelloMs, and it counts against a cap of such connections per user
// (the oldest dropped first) and in total; every message type has a
// maximum length, checked before a buffer is sized for it. Descriptor
// exhaustion closes the newest connection through a reserve descriptor
// instead of spinning. Refusals go to DIR/board.log, a line per second at
// most, never to a client.
//
// One board per directory: the process holds DIR/board.lock (flock) for its
// life; board tools that change DIR's files while no board runs take it too.
// Only the owner of DIR can drive it: the board refuses a directory that
// belongs to another user or that its group or others can write (as OpenSSH
// does ~/.ssh), the endpoint file with the token is owner-only, the
// listening sockets are on 127.0.0.1 and in DIR, and a client without the
// token is refused. Files in DIR are created under fresh names with O_EXCL
// and renamed, and opened without following links. The space of board.ram
// is reserved before it is mapped, so a full disk is an error at power-on,
// never a signal later.
//
// A client that dies (or is killed in the middle of a call) leaves the board
// as its last whole request left it: its mappings are dropped unwritten,
// its allocations freed and its session given back.
//
// The firmware mailbox (the 64 KiB the DSDT's RAMB names) is each client's
// own, as if each client process ran on a processor of its own whose
// mailbox SMIs the firmware serves: the mailbox protocol has no lock (the
// plug-in takes none around it), so two programs sharing one record would
// take each other's variable reads and writes. The variable store behind it
// is the board's one store.
//
// The board powers off (the process ends, volatile state is lost) on Stop,
// SIGTERM/SIGINT, when DIR/board.endpoint disappears, or when DIR is removed
// or replaced (it never writes into whatever stands at its path then).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class Board;

class BoardServer {
public:
    struct Options {
        std::string dir;      // the state directory
        std::string startId;  // the starter's id, echoed in the endpoint file
        std::string traceFile;  // the board's own trace (events outside any client's call)
        // When a client asked for this start (unix ms; 0: a person did). A
        // board failed or powered off since then answered that request.
        uint64_t requestedAt = 0;
        // The board's clock moves only as its clients wait (see
        // sim/kalo/protocol.h), not with real time.
        bool virtualClock = false;
    };
    // Another board process holds the directory.
    struct AlreadyRunning : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct ToolResult {
        int exitStatus = 0;
        std::string out, err;
    };
    // Runs a board tool command on the live board (the vboard tool's own code).
    using ToolRunner = std::function<ToolResult(Board&, const std::string& dir, const std::string& cwd,
                                                const std::vector<std::string>& args)>;

    // Powers the board on. Throws AlreadyRunning, or StateError/ProfileError
    // (after writing the reason to the endpoint file) when it cannot start.
    explicit BoardServer(Options options);
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    void setToolRunner(ToolRunner runner) { toolRunner_ = std::move(runner); }
    const std::string& dir() const { return dir_; }

    // Serves until the board is powered off; the process then ends.
    [[noreturn]] void run();

    // Throws StateError, saying how to fix it, for a directory a board must
    // not run in: another user's, or one its group or others can write.
    static void checkDirectory(const std::string& dir);
    // DIR/board.log for appending, never through a link (-1 when it cannot be opened).
    static int openLog(const std::string& dir);

private:
    struct Connection;
    struct RamRegion {
        uint64_t phys, size, fileOffset;
        uint8_t* bytes;
        uint8_t file = 0;  // wire::RamFile
    };
    // A connection's own copy of the firmware mailbox, in board.ram.
    struct Shadow {
        uint64_t fileOffset;
        uint8_t* bytes;
    };
    // The exclusive session: its holder's connection, description and start.
    struct Session {
        Connection* holder = nullptr;
        std::string text;
        uint64_t sinceUnixMs = 0;
    };

    void takeLock(uint64_t requestedAt);
    void writeEndpoint(const std::string& state, const std::string& error);
    uint8_t* provideRam(uint64_t phys, uint64_t size);
    uint64_t growRamFile(uint64_t size);
    Shadow takeShadow();
    void listen();
    bool servesDirectory(const std::string& directory) const;

    // The event loop's parts.
    void accept(int listenFd, bool tcp);
    bool dropOldestPending(std::optional<uint32_t> uid);
    void readable(Connection& c);
    bool frame(Connection& c, const uint8_t* body, uint32_t size);
    void flush(Connection& c);
    void close(Connection& c, const char* why);
    void sweep();
    void housekeeping(uint64_t now);
    int waitMs(uint64_t now) const;
    bool hello(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply);
    void handle(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply);
    void disconnect(Connection& c);
    void refusal(const std::string& why);
    void log(const std::string& line);
    [[noreturn]] void powerOff(const char* why);

    std::string dir_, startId_, token_;
    int lockFd_ = -1, ramFd_ = -1, tcpFd_ = -1, localFd_ = -1, logFd_ = -1;
    int epollFd_ = -1, reserveFd_ = -1, diagFd_ = -1;
    bool logToStderr_ = false;  // board.log is not already this process's stderr
    uint16_t port_ = 0;
    std::string socketName_;
    uint64_t ramEnd_ = 0;
    std::vector<RamRegion> ram_;
    std::vector<Shadow> freeShadows_;
    std::unique_ptr<Board> board_;
    uint64_t sinceUnixMs_ = 0;
    uint64_t endpointInode_ = 0;
    std::optional<std::pair<uint64_t, uint64_t>> directoryKey_;  // device, inode
    std::string identity_;
    Session session_;

    // Every connection, by the order it came in; those that have not said
    // hello yet, oldest first, and how many each user has.
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::set<uint64_t> pending_;
    std::map<uint32_t, size_t> pendingPerUser_;
    std::set<uint64_t> blockedWriters_;  // connections whose reply waits for room
    std::vector<Connection*> closed_;  // freed after the loop's turn
    uint64_t nextSerial_ = 1;
    size_t maxConnections_ = 0;
    uint64_t acceptPausedUntil_ = 0;
    uint64_t nextWatchdog_ = 0;
    uint64_t lastRefusalLog_ = 0;
    uint64_t refusalsUnlogged_ = 0;
    bool directoryGone_ = false;  // a state write found DIR replaced

    std::vector<uint8_t> reply_;    // the reply being built
    Connection* active_ = nullptr;  // whose request runs (its trace takes the events)
    std::FILE* ownTrace_ = nullptr;
    ToolRunner toolRunner_;
};

}  // namespace sim
