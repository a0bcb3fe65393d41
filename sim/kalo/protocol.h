// How a KALO client talks to the board process of a state directory.
//
// The board process (`vboard run DIR`) listens on 127.0.0.1 (TCP, any free
// port; Wine's winsock has no local sockets) and, for native clients, on the
// local socket DIR/board.sock. It writes DIR/board.endpoint, owner-only
// (0600), as lines "key value":
//
//   state running | failed | stopped    start ID (the starter's id)    pid N
//   running: port N    socket board.sock    token HEX (32 digits)    since UNIX-MS
//   failed: error TEXT (why the board could not start)    at UNIX-MS
//   stopped: at UNIX-MS (its power-off)
//
// A starter asked to start the board at a time before the last failure or
// power-off does nothing: that request was answered.
//
// A client connects, sends Hello with the token and the directory it opened,
// and then one request per KALO call; each request is carried out whole
// before the next one of any client (one driver access, as on hardware). A
// board that serves another directory than the client's (the client's is a
// copy of it, or stands where the board's stood) says so, and the client
// starts its own directory's board.
//
// The board's identity (DIR/board.id, see sim/state.h) comes with Hello's
// reply, and so does its clock: real time, or virtual (`vboard run DIR
// --virtual-clock`). A virtual clock moves only when its clients wait: a
// client counts what its own tick count reads and sleeps moved (1 ms a
// read, a sleep its length) and sends that as Advance, posted just before
// its next request, so the board's timers have run when that request is
// carried out; waiting costs no round trip. Its exclusive session is held by one connection at a time, from
// SessionBegin until SessionEnd or until that connection closes.
//
// Frames: u32 length of what follows, then the body; little-endian. A
// request body starts with its Op; a reply body with u8 1 (done) or 0
// (failed), then the op's results. A request marked kNoReply gets none.
//
// RAM lives in DIR/board.ram (made anew at each power-on), laid out in the
// regions Hello's reply lists; a mapping inside one of them is answered with
// its place in the file, which the client maps itself (no copy). The flash
// array behind the window at 0xFE800000 is one of them: the part's own
// DIR/flash.bin (board.ram while that file is yet to be made), which the
// client maps read-only, as NOR flash changes only through the firmware's
// flash SMIs. Any other mapping is a mirrored window (register blocks,
// inside the flash window too): its bytes come with the reply, and the
// unmap request carries back the runs of bytes the client changed.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sim::wire {

constexpr uint32_t kMagic = 0x4F4C414B;  // "KALO"
constexpr uint32_t kVersion = 5;
constexpr const char* kEndpointFile = "board.endpoint";
constexpr const char* kSocketFile = "board.sock";
constexpr const char* kRamFile = "board.ram";
constexpr const char* kLockFile = "board.lock";
constexpr const char* kLogFile = "board.log";
constexpr size_t kTokenDigits = 32;
constexpr size_t kMaxHolderText = 256;  // a session holder's description, as the board keeps it
// Offsets of RAM regions in board.ram: a multiple of Windows' allocation
// granularity, which MapViewOfFile offsets must be.
constexpr uint64_t kRamFileAlignment = 0x10000;
// No frame is longer (the largest mirrored window and its header).
constexpr uint32_t kMaxFrame = 0x10000000 + 0x1000;

enum class Op : uint8_t {
    Hello = 1,      // u32 magic, u32 version, str token, u32 pid, str trace file (absolute, "" none),
                    //    str the state directory (absolute, native)
                    // -> the reply's first byte is a HelloAnswer; str message, str the board's
                    //    start id; Accepted: str identity, u64 board ms, u8 firmware-table
                    //    service, u8 this client's accesses traced, u8 virtual clock,
                    //    u32 n, n x {u64 phys, u64 size, u64 file offset, u8 RamFile},
                    //    u64 file offset of this client's reply record
    PortIn,         // u16 port, u8 size -> u32 value
    PortOut,        // u16 port, u32 value, u8 size, u8 with registers, 7 x u32 -> 7 x u32
    Map,            // u64 phys, u32 size -> u64 handle, u8 kind; Direct: u32 region, u64 offset;
                    //    Mirrored: the window's bytes
    Unmap,          // u64 handle, u8 linear matches, u32 n, n x {u32 offset, u32 length, bytes}
    Allocate,       // u32 size -> u64 phys, u64 handle
    Free,           // u64 handle
    ReadMsr,        // u32 index -> u64 value
    WriteMsr,       // u32 index, u64 value
    Callback,       // u64 value
    FirmwareTable,  // u32 provider, u32 id, u32 size -> u32 length, bytes (when they fit)
    Cpuid,          // u32 leaf, u32 subleaf -> 4 x u32
    Tool,           // str cwd, u32 n, n x str -> u32 exit status, str stdout, str stderr
    Status,         // -> u64 since (unix ms), u32 pid, u64 board ms, u32 clients, str last reset,
                    //    str session holder ("" none), u64 its start (unix ms)
    Stop,           // power off: the process ends after the reply
    SessionBegin,   // str holder -> u8 granted; not granted: str holder, u64 its start (unix ms)
    SessionEnd,     // -> (given back, or not held)
    Advance,        // u32 ms: a virtual clock moves on by ms (always posted; a real one stays)
};

enum class HelloAnswer : uint8_t { Refused = 0, Accepted = 1, OtherDirectory = 2 };

// Set in the Op byte of a request whose answer the client knows (an unmap
// of its own live mapping, a free of its own block, the callback's trace):
// the board carries it out and sends no reply.
constexpr uint8_t kNoReply = 0x80;
// Set in the Op byte of a port access: the board puts the reply in the
// client's reply record in board.ram (where Hello's reply says) instead of
// on the stream, and the client, which waits for it, reads it from its view
// of the file: an access costs one message, not a round trip (a SMI's
// register block and every port value fit). Record: u32 sequence (the
// number of replies put there so far, stored last, with release order),
// u32 length, the reply's body.
constexpr uint8_t kReplyInRecord = 0x40;
constexpr uint8_t kOpFlags = kNoReply | kReplyInRecord;
constexpr uint64_t kReplyRecordSize = 0x1000;
constexpr uint32_t kReplyRecordBody = uint32_t(kReplyRecordSize - 8);

enum class MapKind : uint8_t { Direct = 1, Mirrored = 2 };

// Which file a RAM region of Hello's reply is in, and how a client maps it.
enum class RamFile : uint8_t { Ram = 0, RamReadOnly = 1, FlashReadOnly = 2 };
constexpr const char* kFlashFile = "flash.bin";  // the part's state file (sim::SpiFlash::kStateFile)

class Writer {
public:
    std::vector<uint8_t> bytes;
    Writer() { bytes.resize(4); }  // room for the length
    void reset() { bytes.resize(4); }
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void str(const std::string& s) {
        u32(uint32_t(s.size()));
        put(s.data(), s.size());
    }
    void put(const void* p, size_t n) {
        size_t at = bytes.size();
        bytes.resize(at + n);
        if (n) std::memcpy(bytes.data() + at, p, n);
    }
    // The frame, its length filled in.
    const std::vector<uint8_t>& frame() {
        uint32_t n = uint32_t(bytes.size() - 4);
        std::memcpy(bytes.data(), &n, 4);
        return bytes;
    }
};

// Reads a frame's body; a read past the end sets ok false and yields zeros.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool ok = true;
    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    const uint8_t* take(size_t n) {
        if (n > n_ - at_) {
            ok = false;
            at_ = n_;
            return nullptr;
        }
        const uint8_t* q = p_ + at_;
        at_ += n;
        return q;
    }
    std::string str() {
        uint32_t n = u32();
        const uint8_t* q = take(n);
        return q ? std::string(reinterpret_cast<const char*>(q), n) : std::string();
    }
    size_t left() const { return n_ - at_; }

private:
    template <typename T>
    T get() {
        T v{};
        if (const uint8_t* q = take(sizeof v)) std::memcpy(&v, q, sizeof v);
        return v;
    }
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

// DIR/board.endpoint.
struct Endpoint {
    std::string state;  // "running", "failed" or "stopped"
    std::string start, token, socket, error;
    uint32_t pid = 0;
    uint16_t port = 0;
    uint64_t since = 0;  // running: power-on
    uint64_t at = 0;     // failed, stopped: when

    std::string text() const;
    static std::optional<Endpoint> parse(const std::string& text);
};

inline std::string Endpoint::text() const {
    std::string t = "state " + state + "\nstart " + start + "\npid " + std::to_string(pid) + "\n";
    if (state == "running") {
        t += "port " + std::to_string(port) + "\n";
        if (!socket.empty()) t += "socket " + socket + "\n";
        t += "token " + token + "\nsince " + std::to_string(since) + "\n";
    } else {
        if (state == "failed") t += "error " + error + "\n";
        t += "at " + std::to_string(at) + "\n";
    }
    return t;
}

inline std::optional<Endpoint> Endpoint::parse(const std::string& text) {
    Endpoint e;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string key = line.substr(0, space), value = line.substr(space + 1);
        auto number = [&](uint64_t& out) {
            out = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                out = out * 10 + uint64_t(c - '0');
            }
            return !value.empty();
        };
        uint64_t n = 0;
        if (key == "state") e.state = value;
        else if (key == "start") e.start = value;
        else if (key == "token") e.token = value;
        else if (key == "socket") e.socket = value;
        else if (key == "error") e.error = value;
        else if (key == "pid" && number(n)) e.pid = uint32_t(n);
        else if (key == "port" && number(n) && n < 65536) e.port = uint16_t(n);
        else if (key == "since" && number(n)) e.since = n;
        else if (key == "at" && number(n)) e.at = n;
    }
    if (e.state == "running" && (e.port == 0 || e.token.size() != kTokenDigits)) return std::nullopt;
    if (e.state != "running" && e.state != "failed" && e.state != "stopped") return std::nullopt;
    return e;
}

}  // namespace sim::wire
