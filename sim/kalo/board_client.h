// A client of the board process of a state directory: every KALO call one
// request, answered whole by the board. RAM mappings are views of the
// board's RAM file (no copy); other windows are mirrored as on the board.
//
// open() finds the running board (DIR/board.endpoint), or starts the board
// program ("vboard run DIR --detach") and waits for it, up to kStartMs all
// told; $VBOARD_CLOCK=virtual starts it on a virtual clock. Once the connection is lost (the board stopped, the process died, a
// reply did not come within kReplyMs) every call fails at once; the client
// does not restart the board.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/kalo/driver.h"
#include "sim/kalo/host_os.h"
#include "sim/kalo/protocol.h"

namespace sim {

class BoardClient final : public Driver {
public:
    static constexpr uint32_t kStartMs = 5000;  // a board's power-on
    // No call waits longer for its answer. The plug-in's and the update
    // library's longest waits (a global lock of 3000 tries, a mailbox of
    // 1000 polls) are made of many calls, each answered in microseconds; the
    // board's own longest requests (a flash region, a reboot's POST) take
    // milliseconds. A call past the bound fails, and so does every later
    // call of this client at once.
    static constexpr uint32_t kReplyMs = 10000;

    // Connects to the board of dir; startIfStopped: start it when none runs
    // (and make dir when it is missing). Null with error set when that
    // fails; *notRunning then tells "no board runs" from a board that could
    // not be reached or refused this process, and *silentPid names a board
    // process that runs but did not answer within replyMs.
    static std::unique_ptr<BoardClient> open(const std::string& dir, bool startIfStopped, std::string& error,
                                             bool* notRunning = nullptr, uint32_t replyMs = kReplyMs,
                                             uint32_t* silentPid = nullptr);
    ~BoardClient() override;

    // $VBOARD_CLOCK: "virtual" starts a board on a virtual clock; "real"
    // or unset on real time. False with error set for any other value.
    static constexpr const char* kClockVariable = "VBOARD_CLOCK";
    static bool startsOnVirtualClock(bool& virtualClock, std::string& error);

    bool connected() const { return connection_ != nullptr; }
    // Why the connection ended ("" while it lives).
    const std::string& lostReason() const { return lost_; }
    // The board's power-on this client talks to: its pid and start time.
    const std::string& powerOn() const { return powerOn_; }
    // The state directory, absolute, as this process names it.
    const std::string& directory() const { return dir_; }

    bool portIn(uint16_t port, uint8_t size, uint32_t& value) override;
    bool portOut(uint16_t port, uint32_t value, uint8_t size, SmiRegisters* regs) override;
    uint8_t* map(uint64_t phys, uint32_t size, uint64_t& handle) override;
    bool unmap(uint64_t handle, uint8_t* linear) override;
    uint64_t allocate(uint32_t size, uint64_t& handle) override;
    bool free(uint64_t handle) override;
    bool readMsr(uint32_t index, uint64_t& value) override;
    bool writeMsr(uint32_t index, uint64_t value) override;
    void callback(uint64_t value) override;
    bool hasFirmwareTableService() override { return firmwareTables_; }
    uint32_t firmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) override;
    void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) override;
    // The board's clock. Real: real time since its power-on. Virtual: the
    // board's milliseconds at hello plus what this client moved it since
    // (each read 1 ms, a sleep its length), told to the board with the
    // next request.
    uint32_t tickCount() override;
    void sleep(uint32_t ms) override;
    bool virtualClock() const override { return virtualClock_; }
    bool identity(std::string& id) override;
    Session sessionBegin(const std::string& holder, std::string& busyHolder, uint64_t& busySince) override;
    bool sessionEnd() override;

    // The board tool's requests.
    struct Status {
        uint64_t sinceUnixMs = 0, boardMs = 0;
        uint32_t pid = 0, clients = 0;
        std::string lastReset;
        std::string sessionHolder;  // "" when no session is held
        uint64_t sessionSinceUnixMs = 0;
    };
    std::optional<Status> status();
    struct ToolResult {
        int exitStatus = 1;
        std::string out, err;
    };
    std::optional<ToolResult> tool(const std::string& cwd, const std::vector<std::string>& args);
    bool stop();

private:
    BoardClient() = default;
    // Stale: the endpoint names a board that is gone or starting anew;
    // OtherDirectory: a board that serves another directory (this one is a
    // copy of it, or stands where it stood).
    // Silent: a board process that runs and did not answer in time.
    enum class Hello { Connected, Refused, Unreachable, Stale, OtherDirectory, Silent };
    Hello hello(const std::string& dir, const wire::Endpoint& e, std::string& error);
    // Sends out_'s frame and reads its reply; null when the link failed.
    std::optional<wire::Reader> call();
    // call() for a port access, answered in the reply record.
    std::optional<wire::Reader> callForRecord();
    // Sends out_'s frame marked for no reply: for requests whose answer is
    // known (a live mapping of this process unmaps).
    void post();
    bool send();
    // The board's virtual clock moves by what this client waited before
    // its next request is carried out.
    void prependAdvance();
    std::optional<wire::Reader> nextReply(uint64_t deadline);
    wire::Writer& begin(wire::Op op);
    void lose(const std::string& why);
    void loseGone();  // the connection closed
    void loseLate();  // no answer within the reply bound
    uint8_t* regionView(uint32_t region, std::string& error);

    struct Region {
        uint64_t phys, size, fileOffset;
        wire::RamFile file;
        std::unique_ptr<hostos::FileView> view;
    };
    struct Mapping {
        uint8_t* linear;
        std::vector<uint8_t> window, snapshot;  // mirrored windows
    };

    std::string dir_, ramFile_, identity_, powerOn_;
    std::unique_ptr<hostos::Connection> connection_;
    std::string lost_;
    wire::Writer out_;
    std::vector<uint8_t> in_;
    size_t inHave_ = 0;     // bytes in in_
    size_t inFrame_ = 0;    // length of the frame at in_'s start (after its header)
    std::vector<Region> regions_;
    std::unique_ptr<hostos::FileView> recordView_;  // this client's reply record in board.ram
    uint32_t recordReplies_ = 0;                   // replies taken from it
    std::map<uint64_t, Mapping> mappings_;
    std::set<uint64_t> allocations_;
    bool firmwareTables_ = false;
    bool traced_ = false;  // a trace file takes this client's accesses
    uint64_t boardMsAtHello_ = 0, localMsAtHello_ = 0;
    bool virtualClock_ = false;
    uint64_t virtualMs_ = 0;   // this client's reading of the board's virtual clock
    uint64_t unsentMs_ = 0;    // what it moved that the board has yet to be told
#if defined(_WIN32)
    uint64_t lastRequestMs_ = 0;  // real time of the last request (Windows' own tick count runs the program)
#endif
    uint32_t replyMs_ = kReplyMs;
    bool timedOut_ = false;  // the last call ended at its bound
};

}  // namespace sim
