// The board process of a state directory (`vboard run DIR`): it holds the
// board (devices, firmware, trace, a clock in real time) and serves every
// KALO client that opens DIR, one whole driver access per request, under one
// lock (see sim/kalo/protocol.h for the wire form and the files in DIR).
//
// One board per directory: the process holds DIR/board.lock (flock) for its
// life; board tools that change DIR's files while no board runs take it too.
// Only the owner of DIR can drive it: the endpoint file with the token is
// owner-only, the listening sockets are on 127.0.0.1 and in DIR, and a client
// without the token is refused. A client that dies (or is killed in the
// middle of a call) leaves the board as its last whole request left it: its
// mappings are dropped unwritten and its allocations freed.
//
// The firmware mailbox (the 64 KiB the DSDT's RAMB names) is each client's
// own, as if each client process ran on a processor of its own whose
// mailbox SMIs the firmware serves: the mailbox protocol has no lock (the
// plug-in takes none around it), so two programs sharing one record would
// take each other's variable reads and writes. The variable store behind it
// is the board's one store.
//
// The board powers off (the process ends, volatile state is lost) on Stop,
// SIGTERM/SIGINT, or when DIR/board.endpoint disappears (its directory was
// removed).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

private:
    struct Connection;
    struct RamRegion {
        uint64_t phys, size, fileOffset;
        uint8_t* bytes;
    };

    void takeLock(uint64_t requestedAt);
    void writeEndpoint(const std::string& state, const std::string& error);
    uint8_t* provideRam(uint64_t phys, uint64_t size);
    // A connection's own copy of the firmware mailbox, in board.ram.
    struct Shadow {
        uint64_t fileOffset;
        uint8_t* bytes;
    };
    Shadow takeShadow();
    void listen();
    void serve(int fd);
    bool hello(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply);
    void handle(Connection& c, const uint8_t* body, size_t size, std::vector<uint8_t>& reply);
    void disconnect(Connection& c);
    // Whether directory (a client's, as it names it) is the one this board
    // serves, and not a copy or a new directory at its path.
    bool servesDirectory(const std::string& directory) const;
    void timers();
    [[noreturn]] void powerOff(const char* why);

    std::string dir_, startId_, token_;
    int lockFd_ = -1, ramFd_ = -1, tcpFd_ = -1, localFd_ = -1;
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
    // The exclusive session: its holder's connection, description and start.
    struct Session {
        Connection* holder = nullptr;
        std::string text;
        uint64_t sinceUnixMs = 0;
    };
    Session session_;

    std::mutex mutex_;  // the board's lock: one request at a time
    std::condition_variable timerWake_;
    std::set<Connection*> connections_;
    Connection* active_ = nullptr;  // whose request runs (its trace takes the events)
    std::FILE* ownTrace_ = nullptr;
    ToolRunner toolRunner_;
};

}  // namespace sim
