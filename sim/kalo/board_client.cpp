/*
 * Connects a program to the process that runs the virtual board of a directory, starting that
 * process if asked, and turns each hardware operation into a request to it. open() polls the
 * endpoint file until hello() has shaken hands; after that a request is built in the shared out_
 * buffer by begin() and sent by call(), callForRecord() or post(). Replies come back over the
 * connection, or for port accesses through a record in the shared RAM file. RAM is mapped from the
 * board's files where possible and mirrored otherwise. The first failure to send or to get a reply
 * drops connection_, and later requests then fail at once.
 */
#include "sim/kalo/board_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace sim {

namespace {
constexpr uint32_t kConnectMs = 1000;
constexpr uint32_t kStartPollMs = 2;
// How long callForRecord() busy-waits before it falls back to the slower wait on the connection.
constexpr auto kRecordSpin = std::chrono::microseconds(200);
}  // namespace

// Each round reads the endpoint file, tries the board it names, and starts one at most once.
// Returns a connected client, or null with the reason in error. notRunning is set only when there
// is no usable board and starting was not allowed; silentPid only when a live board did not
// answer.
std::unique_ptr<BoardClient> BoardClient::open(const std::string& dirIn, bool startIfStopped, std::string& error,
                                               bool* notRunning, uint32_t replyMs, uint32_t* silentPid) {
    if (notRunning) *notRunning = false;
    // Made absolute first, because the path is handed to a board process that runs in another
    // working directory.
    const std::string dir = hostos::absolutePath(dirIn);
    bool virtualClock = false;
    // Checked before the directory is made, so a bad clock setting leaves nothing behind on disk.
    if (startIfStopped && !startsOnVirtualClock(virtualClock, error)) return nullptr;
    if (startIfStopped && !hostos::ensureDirectory(dir, error)) return nullptr;
    std::unique_ptr<BoardClient> c(new BoardClient());
    c->replyMs_ = replyMs;
    c->dir_ = dir;
    c->ramFile_ = hostos::joinPath(dir, wire::kRamFile);
    const std::string endpointFile = hostos::joinPath(dir, wire::kEndpointFile);
    // Identifies this start in the endpoint file, so a failure written there can be matched to the
    // board started below and not to an earlier one.
    const std::string startId = hostos::randomHex(16);
    uint64_t requestedAt = 0;
    bool started = false;
    std::string unreachable;  // why the last running board did not answer
    const uint64_t deadline = hostos::monotonicMs() + kStartMs;
    for (;;) {
        std::string text;
        switch (hostos::readFile(endpointFile, text, error)) {
            case hostos::ReadResult::Failed: return nullptr;
            // A missing file is not an error: no board has announced itself yet, and the round
            // goes on to the start below.
            case hostos::ReadResult::Missing: text.clear(); break;
            case hostos::ReadResult::Ok: break;
        }
        std::optional<wire::Endpoint> e = text.empty() ? std::nullopt : wire::Endpoint::parse(text);
        if (e && e->state == "running") {
            switch (c->hello(dir, *e, error)) {
                case Hello::Connected: return c;
                case Hello::Refused: return nullptr;
                case Hello::Unreachable: unreachable = error; break;  // a board that is gone
                case Hello::Stale: break;                              // or starting anew
                case Hello::OtherDirectory: break;  // this directory's own board is not running
                case Hello::Silent:
                    // It holds the directory: no other board can start there.
                    if (silentPid) *silentPid = e->pid;
                    return nullptr;
            }
        } else if (e && e->state == "failed" && started && (e->start == startId || e->at >= requestedAt)) {
            // A "failed" endpoint counts only after this call has started a board, and only if it
            // carries this start id or was written at or after the request. A failure left by an
            // earlier run is skipped, and the loop keeps polling.
            error = "the board of " + dir + " did not start: " + e->error;
            return nullptr;
        }
        // Reached when the endpoint was absent, not running, unreachable, stale or of another
        // directory. Without permission to start a board, one look decides; there is no polling.
        if (!startIfStopped) {
            error = "the board of " + dir + " is not running";
            if (notRunning) *notRunning = true;
            return nullptr;
        }
        if (!started) {
            const std::string program = hostos::boardProgram();
            // Wall-clock time, because it is compared with a time another process writes in the
            // endpoint. The deadline uses the monotonic clock, which a clock change cannot move.
            requestedAt = hostos::unixMs();
            const uint64_t now = hostos::monotonicMs();
            std::vector<std::string> args = {"run", hostos::nativePath(dir), "--detach", "--start-id", startId,
                                             "--requested-at", std::to_string(requestedAt)};
            if (virtualClock) args.push_back("--virtual-clock");
            // The start gets only what is left of the overall deadline, or 0 if that has passed,
            // which keeps the unsigned difference from wrapping.
            if (!hostos::startProgram(program, args,
                                      uint32_t(deadline > now ? deadline - now : 0), error)) {
                // The board's own words, when it could put them in the endpoint.
                std::string again, ignored;
                if (hostos::readFile(endpointFile, again, ignored) == hostos::ReadResult::Ok) {
                    auto failed = wire::Endpoint::parse(again);
                    if (failed && failed->state == "failed" && (failed->start == startId || failed->at >= requestedAt))
                        error = "the board of " + dir + " did not start: " + failed->error;
                }
                return nullptr;
            }
            started = true;
        }
        // Tested after the endpoint was read, so a board that comes up just before the deadline is
        // still found. A board that was named but could not be reached gives the better reason and
        // wins over the general timeout text.
        if (hostos::monotonicMs() > deadline) {
            error = !unreachable.empty() ? unreachable
                                         : "the board of " + dir + " did not start within " +
                                               std::to_string(kStartMs / 1000) + " s (" + hostos::boardProgram() +
                                               "; see " + hostos::joinPath(dir, wire::kLogFile) + ")";
            return nullptr;
        }
        hostos::sleepMs(kStartPollMs);
    }
}

BoardClient::~BoardClient() = default;

// Unset, empty or "real" selects real time and "virtual" the virtual clock. Any other value is
// refused with a message rather than read as real time.
bool BoardClient::startsOnVirtualClock(bool& virtualClock, std::string& error) {
    const std::string clock = hostos::environment(kClockVariable);
    virtualClock = clock == "virtual";
    if (clock.empty() || clock == "real" || virtualClock) return true;
    error = std::string(kClockVariable) + "=" + clock + ": the board's clock is real or virtual";
    return false;
}

// Connects to one endpoint and exchanges the Hello message. The result tells open() whether to
// return the client, give up (Refused, Silent) or go on looking (Unreachable, Stale,
// OtherDirectory). The reply is read from the connection, since the reply record is not mapped
// until the end of this method.
BoardClient::Hello BoardClient::hello(const std::string& dir, const wire::Endpoint& e, std::string& error) {
    std::string why;
    std::unique_ptr<hostos::Connection> link;
    // Native clients take the local socket; $VBOARD_LOCAL_SOCKET=0 makes
    // them use TCP as Wine's clients must (benchmarks compare the two).
    if (!e.socket.empty() && hostos::environment("VBOARD_LOCAL_SOCKET") != "0")
        link = hostos::Connection::local(hostos::joinPath(dir, e.socket), replyMs_, why);
    // Also the fallback when the local socket exists but cannot be connected.
    if (!link) link = hostos::Connection::tcp(e.port, replyMs_, why);
    if (!link) {
        error = "cannot reach the board of " + dir + ": " + why;
        return Hello::Unreachable;
    }
    connection_ = std::move(link);
    wire::Writer& w = begin(wire::Op::Hello);
    w.u32(wire::kMagic);
    w.u32(wire::kVersion);
    w.str(e.token);
    w.u32(0);
    // A relative trace path is this program's, not the board's (which runs in /).
    std::string trace = hostos::environment("VBOARD_TRACE");
    w.str(trace.empty() ? trace : hostos::nativePath(hostos::absolutePath(trace)));
    w.str(hostos::nativePath(dir));
    auto r = call();
    if (!r) {
        // Silent needs both a timeout and a live process. A closed connection, or a timeout with
        // the process gone, counts as Unreachable, which lets open() start a new board.
        const bool silent = timedOut_ && e.pid && hostos::processExists(e.pid);
        error = silent ? "the board of " + dir + " (pid " + std::to_string(e.pid) + ") runs but did not answer within " +
                             std::to_string(replyMs_ / 1000) + " s"
                       : "the board of " + dir + " did not answer: " + lost_;
        // lose() keeps the first reason it is given, so this attempt's reason is cleared before
        // open() may try again.
        lost_.clear();
        timedOut_ = false;
        return silent ? Hello::Silent : Hello::Unreachable;
    }
    const auto answer = wire::HelloAnswer(r->u8());
    const std::string message = r->str();
    const std::string start = r->str();
    if (answer != wire::HelloAnswer::Accepted) {
        connection_.reset();
        if (answer == wire::HelloAnswer::OtherDirectory) return Hello::OtherDirectory;
        // The answering board has another start id than the endpoint file named, so its refusal
        // says nothing about the board being looked for.
        if (start != e.start) return Hello::Stale;  // another board took over the port
        error = "the board of " + dir + " refused this program: " + message;
        return Hello::Refused;
    }
    identity_ = r->str();
    // Process id and start time together name one run of the board: a reused pid with another
    // start time gives a different string.
    powerOn_ = std::to_string(e.pid) + "@" + std::to_string(e.since);
    // The two clocks are read together as a pair; tickCount() adds the local time passed since
    // then to the board's time and needs no request.
    boardMsAtHello_ = r->u64();
    localMsAtHello_ = hostos::monotonicMs();
    firmwareTables_ = r->u8() != 0;
    traced_ = r->u8() != 0;
    virtualClock_ = r->u8() != 0;
    virtualMs_ = boardMsAtHello_;
#if defined(_WIN32)
    lastRequestMs_ = localMsAtHello_;
#endif
    uint32_t n = r->u32();
    // Ends at the first short read, so a wrong count in a truncated reply cannot keep the loop
    // going. The partial region is of no use to anyone, as the check below refuses the board.
    for (uint32_t i = 0; i < n && r->ok; ++i) {
        Region g;
        g.phys = r->u64();
        g.size = r->u64();
        g.fileOffset = r->u64();
        g.file = wire::RamFile(r->u8());
        regions_.push_back(std::move(g));
    }
    const uint64_t recordOffset = r->u64();
    if (!r->ok) {
        connection_.reset();
        error = "the board of " + dir + " answered in a form this library does not know";
        return Hello::Refused;
    }
    // Must succeed before the client is handed out: callForRecord() reads through this view
    // without testing it.
    recordView_ = hostos::FileView::open(ramFile_, recordOffset, wire::kReplyRecordSize, false, error);
    if (!recordView_) {
        connection_.reset();
        error = "the board of " + dir + ": " + error;
        return Hello::Refused;
    }
    if (!message.empty()) std::fprintf(stderr, "KALO: %s\n", message.c_str());
    return Hello::Connected;
}

// Drops the connection and keeps the first reason, so a later consequence of the same failure does
// not hide the cause.
void BoardClient::lose(const std::string& why) {
    connection_.reset();
    if (lost_.empty()) lost_ = why;
}

void BoardClient::loseGone() { lose("the board of " + dir_ + " is gone (connection closed)"); }

void BoardClient::loseLate() {
    lose("the board of " + dir_ + " did not answer within " + std::to_string(replyMs_ / 1000) + " s");
}

// Starts a new request in the one output buffer, discarding the previous one. The returned
// reference is that buffer, so a request must be sent before the next begin().
wire::Writer& BoardClient::begin(wire::Op op) {
    out_.reset();
    out_.u8(uint8_t(op));
    return out_;
}

// Sends the virtual time that has passed here ahead of the request, so the board's clock has moved
// on before it serves that request.
void BoardClient::prependAdvance() {
#if defined(_WIN32)
    // A Windows program waits on the system's tick count and Sleep, not on
    // this library's: its board moves by the real time between requests.
    const uint64_t now = hostos::monotonicMs();
    unsentMs_ += now - lastRequestMs_;
    lastRequestMs_ = now;
#endif
    if (!unsentMs_) return;
    // One message: the Advance frames go in front of the request's.
    uint8_t advance[4 + 1 + 4 + 4 + 1 + 4];
    size_t length = 0;
    // The buffer holds two 9-byte frames: a 4-byte length of 5, the op byte and 4 bytes of
    // milliseconds. For 5000000000 ms the first carries 4294967295 and the second 705032705.
    // Anything beyond two frames stays in unsentMs_ for the next request.
    while (unsentMs_ && length + 9 <= sizeof advance) {
        const uint32_t ms = uint32_t(std::min<uint64_t>(unsentMs_, UINT32_MAX));
        const uint32_t body = 5;
        std::memcpy(advance + length, &body, 4);
        advance[length + 4] = uint8_t(wire::Op::Advance) | wire::kNoReply;
        std::memcpy(advance + length + 5, &ms, 4);
        length += 9;
        unsentMs_ -= ms;
    }
    out_.bytes.insert(out_.bytes.begin(), advance, advance + length);
}

bool BoardClient::send() {
    if (!connection_) return false;
    out_.frame();
    // Comes after the request is framed, because each Advance frame brings its own length and must
    // not be counted in the request's.
    if (virtualClock_) prependAdvance();
    const auto& frame = out_.bytes;
    if (connection_->sendAll(frame.data(), frame.size())) return true;
    loseGone();
    return false;
}

// Sends without waiting for an answer. A failed send shows only in connection_ being null
// afterwards, which is what unmap() and free() test.
void BoardClient::post() {
    // Byte 4 is the op, behind the 4-byte length. The flag has to be set before send(), which may
    // put Advance frames in front and shift the request.
    out_.bytes[4] |= wire::kNoReply;
    send();
}

// The deadline is fixed before sending, so time spent in a slow send counts against the reply. The
// Reader points into in_ and is valid only until the next reply is read.
std::optional<wire::Reader> BoardClient::call() {
    const uint64_t deadline = hostos::monotonicMs() + replyMs_;
    if (!send()) return std::nullopt;
    return nextReply(deadline);
}

// Like call(), but the reply arrives in shared memory: a reply counter at 0, the body length at 4
// and the body at 8. The Reader looks straight into that record, so it must be used up before the
// next port access.
std::optional<wire::Reader> BoardClient::callForRecord() {
    const uint64_t deadline = hostos::monotonicMs() + replyMs_;
    out_.bytes[4] |= wire::kReplyInRecord;
    if (!send()) return std::nullopt;
    const uint8_t* record = recordView_->data();
    const uint32_t want = recordReplies_ + 1;
    // The board's counter reaching the next number marks the reply as complete. The acquire load
    // keeps the reads of length and body from being moved ahead of it; without that, parts of the
    // previous reply could be seen.
    auto arrived = [&] { return __atomic_load_n(reinterpret_cast<const uint32_t*>(record), __ATOMIC_ACQUIRE) == want; };
    // The board answers a port access within microseconds: watch the record
    // for a moment, then (a SMI that erases flash, a reboot's POST) look
    // every millisecond, and at the connection, which tells a board gone.
    bool done = arrived();
    const auto spinUntil = std::chrono::steady_clock::now() + kRecordSpin;
    while (!done && std::chrono::steady_clock::now() < spinUntil) {
        __builtin_ia32_pause();
        done = arrived();
    }
    while (!done && !(done = arrived())) {
        if (!connection_->open(1)) {
            loseGone();
            return std::nullopt;
        }
        // Looks at the record once more when time is up, so a reply that came in during the last
        // wait is not thrown away.
        if (hostos::monotonicMs() >= deadline && !(done = arrived())) {
            loseLate();
            return std::nullopt;
        }
    }
    recordReplies_ = want;
    uint32_t length = 0;
    std::memcpy(&length, record + 4, 4);
    // Checked before the Reader is made, as a larger length would let it read past the record.
    if (length > wire::kReplyRecordBody) {
        lose("the board of " + dir_ + " sent a malformed reply");
        return std::nullopt;
    }
    return wire::Reader(record + 8, length);
}

std::optional<wire::Reader> BoardClient::nextReply(uint64_t deadline) {
    // Drop the previous reply, then read until one whole frame is in.
    size_t used = inFrame_ ? 4 + inFrame_ : 0;
    // A frame stays in in_ while its Reader is in use and is removed only here. With a 10-byte
    // body and 20 bytes held, 14 are dropped and the 6 that follow move to the front.
    if (used) {
        std::memmove(in_.data(), in_.data() + used, inHave_ - used);
        inHave_ -= used;
        inFrame_ = 0;
    }
    if (in_.size() < 0x10000) in_.resize(0x10000);
    for (;;) {
        if (inHave_ >= 4) {
            uint32_t n;
            std::memcpy(&n, in_.data(), 4);
            // Bounds the length before the buffer is grown to it, so a corrupt prefix cannot cause
            // a huge allocation.
            if (n > wire::kMaxFrame) {
                lose("the board of " + dir_ + " sent a malformed reply");
                return std::nullopt;
            }
            if (inHave_ >= 4 + size_t(n)) {
                inFrame_ = n;
                return wire::Reader(in_.data() + 4, n);
            }
            if (in_.size() < 4 + size_t(n)) in_.resize(4 + size_t(n));
        }
        // There is always room to receive: the buffer holds at least 4 + n bytes and fewer than
        // that have arrived. A result of 0 therefore means timeout or closed connection, not a
        // full buffer.
        size_t got = connection_->receive(in_.data() + inHave_, in_.size() - inHave_, deadline);
        if (got == 0) {
            // Whatever the board does now, this process is done with it:
            // its later calls fail at once.
            timedOut_ = hostos::monotonicMs() >= deadline;
            if (timedOut_) loseLate();
            else loseGone();
            return std::nullopt;
        }
        inHave_ += got;
    }
}

// value is written only on success; on failure the caller's variable keeps what it had.
bool BoardClient::portIn(uint16_t port, uint8_t size, uint32_t& value) {
    wire::Writer& w = begin(wire::Op::PortIn);
    w.u16(port);
    w.u8(size);
    auto r = callForRecord();
    if (!r || r->u8() != 1) return false;
    uint32_t v = r->u32();
    if (!r->ok) return false;
    value = v;
    return true;
}

bool BoardClient::portOut(uint16_t port, uint32_t value, uint8_t size, SmiRegisters* regs) {
    wire::Writer& w = begin(wire::Op::PortOut);
    w.u16(port);
    w.u32(value);
    w.u8(size);
    w.u8(regs ? 1 : 0);
    // The request has a fixed form: seven register words go out even without regs, as zeros, and
    // the flag before them tells the board whether they count.
    for (size_t i = 0; i < 7; ++i) w.u32(regs ? (*regs)[i] : 0);
    auto r = callForRecord();
    if (!r) return false;
    bool ok = r->u8() == 1;
    if (regs)
        for (size_t i = 0; i < 7; ++i) (*regs)[i] = r->u32();
    return ok && r->ok;
}

// Opens the file behind a region on first use and keeps the view, so later mappings of the same
// region share it. The index comes from the board and is checked against the regions announced in
// Hello.
uint8_t* BoardClient::regionView(uint32_t region, std::string& error) {
    if (region >= regions_.size()) {
        error = "no such RAM region";
        return nullptr;
    }
    Region& g = regions_[region];
    if (!g.view) {
        const bool flash = g.file == wire::RamFile::FlashReadOnly;
        g.view = hostos::FileView::open(flash ? hostos::joinPath(dir_, wire::kFlashFile) : ramFile_, g.fileOffset, g.size,
                                        g.file == wire::RamFile::Ram, error);
    }
    return g.view ? g.view->data() : nullptr;
}

// The board answers either with a place in a shared region, where writes act directly, or with a
// copy of the bytes. A copy is kept twice, as the window the caller writes to and as a snapshot
// that unmap() compares it with.
uint8_t* BoardClient::map(uint64_t phys, uint32_t size, uint64_t& handle) {
    wire::Writer& w = begin(wire::Op::Map);
    w.u64(phys);
    w.u32(size);
    auto r = call();
    if (!r || r->u8() != 1) return nullptr;
    const uint64_t h = r->u64();
    const auto kind = wire::MapKind(r->u8());
    Mapping m;
    if (kind == wire::MapKind::Direct) {
        uint32_t region = r->u32();
        uint64_t offset = r->u64();
        std::string why;
        uint8_t* base = r->ok ? regionView(region, why) : nullptr;
        // The whole range must lie inside the region; a range that runs over its end counts as a
        // failed mapping.
        m.linear = base && offset + size <= regions_[region].size ? base + offset : nullptr;
    } else {
        const uint8_t* bytes = r->take(size);
        m.linear = nullptr;
        try {
            if (bytes) {
                m.window.assign(bytes, bytes + size);
                m.snapshot = m.window;
                m.linear = m.window.data();
            }
        } catch (const std::bad_alloc&) {
            m.window.clear();
            m.snapshot.clear();
        }
    }
    if (!r->ok || !m.linear) {
        // The board made a mapping this process cannot show: give it back.
        wire::Writer& u = begin(wire::Op::Unmap);
        u.u64(h);
        u.u8(1);
        u.u32(0);
        call();
        return nullptr;
    }
    uint8_t* linear = m.linear;
    // Moving the mapping keeps the vector's heap buffer, so the pointer into the window stays
    // valid. A copy would leave it pointing at freed memory.
    mappings_.emplace(h, std::move(m));
    handle = h;
    return linear;
}

// For a mirrored window this is the moment its writes reach the board; until then they exist only
// in this process. The caller's pointer into the window is dead afterwards.
bool BoardClient::unmap(uint64_t handle, uint8_t* linear) {
    auto it = mappings_.find(handle);
    const bool matches = it != mappings_.end() && it->second.linear == linear;
    wire::Writer& w = begin(wire::Op::Unmap);
    w.u64(handle);
    w.u8(matches ? 1 : 0);
    // Runs of the bytes this process changed in a mirrored window.
    size_t countAt = w.bytes.size();
    w.u32(0);
    uint32_t runs = 0;
    if (matches && !it->second.window.empty()) {
        const auto& win = it->second.window;
        const auto& snap = it->second.snapshot;
        size_t i = 0, n = win.size();
        while (i < n) {
            if (win[i] == snap[i]) {
                ++i;
                continue;
            }
            // Extends the run to the first unchanged byte. If bytes 3, 4 and 9 differ, the runs
            // are (3, 2) and (9, 1), and the count is 2. Unchanged bytes are not sent, so they
            // cannot overwrite what the board has since put there.
            size_t j = i;
            while (j < n && win[j] != snap[j]) ++j;
            w.u32(uint32_t(i));
            w.u32(uint32_t(j - i));
            w.put(win.data() + i, j - i);
            ++runs;
            i = j;
        }
    }
    std::memcpy(w.bytes.data() + countAt, &runs, 4);
    if (!matches) {
        // The board fails it (and traces the failed unmap).
        auto r = call();
        return r && r->u8() == 1;
    }
    // The board's answer is known: this process's own live mapping always
    // unmaps. The request goes out without waiting; later calls see its
    // effects, since the board serves a client's requests in order.
    mappings_.erase(it);
    post();
    return connection_ != nullptr;
}

// Returns the physical address, or 0 on failure. The handle is remembered so that free() knows the
// block as this process's own.
uint64_t BoardClient::allocate(uint32_t size, uint64_t& handle) {
    wire::Writer& w = begin(wire::Op::Allocate);
    w.u32(size);
    auto r = call();
    if (!r || r->u8() != 1) return 0;
    uint64_t phys = r->u64();
    uint64_t h = r->u64();
    if (!r->ok) return 0;
    allocations_.insert(h);
    handle = h;
    return phys;
}

bool BoardClient::free(uint64_t handle) {
    wire::Writer& w = begin(wire::Op::Free);
    w.u64(handle);
    // Erasing also forgets the handle, so a second free of the same block takes the slower path
    // below and reports the board's own answer.
    if (allocations_.erase(handle)) {
        post();  // this process's own block: it is freed
        return connection_ != nullptr;
    }
    auto r = call();
    return r && r->u8() == 1;
}

bool BoardClient::readMsr(uint32_t index, uint64_t& value) {
    wire::Writer& w = begin(wire::Op::ReadMsr);
    w.u32(index);
    auto r = call();
    if (!r || r->u8() != 1) return false;
    uint64_t v = r->u64();
    if (!r->ok) return false;
    value = v;
    return true;
}

bool BoardClient::writeMsr(uint32_t index, uint64_t value) {
    wire::Writer& w = begin(wire::Op::WriteMsr);
    w.u32(index);
    w.u64(value);
    auto r = call();
    return r && r->u8() == 1;
}

void BoardClient::callback(uint64_t value) {
    // The callback is an event of the trace only: with no trace to take it,
    // nothing needs to go to the board.
    if (!traced_) return;
    wire::Writer& w = begin(wire::Op::Callback);
    w.u64(value);
    post();
}

uint32_t BoardClient::firmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) {
    wire::Writer& w = begin(wire::Op::FirmwareTable);
    w.u32(provider);
    w.u32(id);
    // Without a buffer the request asks for size 0, which is how a caller learns the table's
    // length.
    w.u32(buffer ? size : 0);
    auto r = call();
    if (!r || r->u8() != 1) return 0;
    uint32_t length = r->u32();
    // A table larger than the buffer is not copied, but its length is still returned, so the
    // caller can retry with enough room.
    if (buffer && length <= size && length) {
        const uint8_t* bytes = r->take(length);
        if (!bytes) return 0;
        std::memcpy(buffer, bytes, length);
    }
    return r->ok ? length : 0;
}

void BoardClient::cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    wire::Writer& w = begin(wire::Op::Cpuid);
    w.u32(leaf);
    w.u32(subleaf);
    auto r = call();
    bool ok = r && r->u8() == 1;
    // A failed request gives four zero registers, as there is no other way to report it.
    for (int i = 0; i < 4; ++i) regs[i] = ok ? r->u32() : 0;
}

// Returns the low 32 bits of the board's milliseconds, so it wraps after about 49.7 days. In real
// time, a board at 5000 ms at the handshake reads 5300 here 300 ms later.
uint32_t BoardClient::tickCount() {
    if (!virtualClock_) return uint32_t(boardMsAtHello_ + (hostos::monotonicMs() - localMsAtHello_));
    // As the board in a process: each read moves the clock on by 1 ms, so
    // a loop that waits for the tick count to pass a mark always ends.
    const uint64_t now = virtualMs_++;
    ++unsentMs_;
    return uint32_t(now);
}

void BoardClient::sleep(uint32_t ms) {
    if (!virtualClock_) return hostos::sleepMs(ms);
    // On the virtual clock nothing waits: the time is only added up and reaches the board with the
    // next request. A sleep of 0 counts as 1 ms, so a loop of such sleeps still makes time pass.
    const uint32_t moved = ms ? ms : 1;
    virtualMs_ += moved;
    unsentMs_ += moved;
}

std::optional<BoardClient::Status> BoardClient::status() {
    begin(wire::Op::Status);
    auto r = call();
    if (!r || r->u8() != 1) return std::nullopt;
    Status s;
    s.sinceUnixMs = r->u64();
    s.pid = r->u32();
    s.boardMs = r->u64();
    s.clients = r->u32();
    s.lastReset = r->str();
    s.sessionHolder = r->str();
    s.sessionSinceUnixMs = r->u64();
    if (!r->ok) return std::nullopt;
    return s;
}

// Answers from what the handshake delivered, without a request, so it notices a lost board only
// after another call has failed.
bool BoardClient::identity(std::string& id) {
    if (!connection_) return false;
    id = identity_;
    return true;
}

Driver::Session BoardClient::sessionBegin(const std::string& holder, std::string& busyHolder, uint64_t& busySince) {
    wire::Writer& w = begin(wire::Op::SessionBegin);
    // Cut to the protocol's limit; a longer holder text is shortened, not refused.
    w.str(holder.substr(0, wire::kMaxHolderText));
    auto r = call();
    if (!r || r->u8() != 1) return Session::Unreachable;
    // The holder and time are read in either case, as they follow the grant byte in the reply;
    // they tell the caller who has the session when it is busy.
    const bool granted = r->u8() == 1;
    busyHolder = r->str();
    busySince = r->u64();
    if (!r->ok) return Session::Unreachable;
    return granted ? Session::Granted : Session::Busy;
}

bool BoardClient::sessionEnd() {
    begin(wire::Op::SessionEnd);
    auto r = call();
    return r && r->u8() == 1;
}

// Runs under the same reply limit as any other request: a command that takes longer than replyMs_
// costs the connection as well as the result. nullopt means no result came back, while a command
// that failed is reported through exitStatus.
std::optional<BoardClient::ToolResult> BoardClient::tool(const std::string& cwd, const std::vector<std::string>& args) {
    wire::Writer& w = begin(wire::Op::Tool);
    w.str(cwd);
    w.u32(uint32_t(args.size()));
    for (const auto& a : args) w.str(a);
    auto r = call();
    if (!r || r->u8() != 1) return std::nullopt;
    ToolResult t;
    t.exitStatus = int(r->u32());
    t.out = r->str();
    t.err = r->str();
    if (!r->ok) return std::nullopt;
    return t;
}

bool BoardClient::stop() {
    begin(wire::Op::Stop);
    auto r = call();
    bool ok = r && r->u8() == 1;
    // Dropped whatever the answer was, so this client can make no further requests after stop().
    connection_.reset();
    return ok;
}

}  // namespace sim
