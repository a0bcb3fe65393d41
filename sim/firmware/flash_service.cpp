/*
 * Carries out the flash SMIs and wires the flash part, CMOS and update services into a board. A
 * request runs from handle(), which copies its parameter block out of memory, through eraseBound()
 * or writeBound(), which consult the signed-update service, to the SpiFlash, and its status byte
 * is written back last. Erases and writes need an earlier begin request. Armed faults take a
 * second path: reloadArmedFaults() hands those in faults.json to the flash, and the flash's
 * callbacks have saveArmedFaults() store what is left. Two FromState flags keep these apart from
 * faults set directly on the flash.
 */
#include "sim/firmware/flash_service.h"

#include <algorithm>
#include <cstring>

#include "sim/board.h"
#include "sim/bytes.h"
#include "sim/firmware/flash_map.h"
#include "sim/firmware/image.h"

namespace sim {
namespace {

constexpr uint32_t kParamBlockSize = 17;
// Four little-endian words at 0, 4, 8 and 12, then the status byte at 16, which gives the block
// its 17 bytes.
constexpr uint32_t kParamBuffer = 0, kParamSicf = 4, kParamOffset = 8, kParamLength = 12, kParamStatus = 16;
constexpr uint8_t kOk = 0, kFailed = 1;
// Eight bytes with the terminating NUL, which the request's text must therefore carry too.
constexpr char kClearNv[8] = "ClearNV";

}  // namespace

FlashService::FlashService(PhysMemory& memory, SpiFlash& flash, const SecureFlashService& secure, Trace& trace,
                           Clock& clock)
    : memory_(memory), flash_(flash), secure_(secure), trace_(trace), clock_(clock) {}

namespace {
// Tests half-open ranges for overlap. An operation at 0x86F000 of 0x1000 bytes ends at 0x870000,
// where FV_EVENT_LOG starts, and does not touch it; one byte more would. The sums are 64-bit
// because offset and length come from the caller and could wrap in 32 bits.
bool touchesBoardRegion(uint32_t offset, uint32_t length) {
    for (const auto& r : flash_map::kBuildLayout)
        if (!r.updatable && uint64_t(offset) < uint64_t(r.offset) + r.size && uint64_t(offset) + length > r.offset)
            return true;
    return false;
}
}  // namespace

// Under signed update nothing is erased or written before a capsule was
// verified and its update method accepted.
bool FlashService::eraseBound(uint32_t offset, uint32_t length) const {
    // An erase carries no data to compare with the image, so authorisation and the board's own
    // regions are the whole test here. The contents are checked when the sectors are written
    // again.
    return !secure_.signedUpdate() || (secure_.updateAuthorised() && !touchesBoardRegion(offset, length));
}

// Decides whether a write may reach the flash, cheapest test first: the update's state and the
// regions, then a comparison of the whole block with the verified image, and a byte-by-byte pass
// only when the two differ.
bool FlashService::writeBound(uint32_t offset, std::span<const uint8_t> data) {
    if (!secure_.signedUpdate()) return true;
    const uint32_t length = uint32_t(data.size());
    if (!secure_.updateAuthorised() || touchesBoardRegion(offset, length)) return false;
    // A development build verified nothing and kept no image to bind to.
    if (secure_.acceptsEveryMethod()) return true;
    auto image = secure_.verifiedImage();
    // Also refuses when no image is held, since an empty one is shorter than any write that
    // handle() lets through. The comparisons below rely on this bound.
    if (image.size() < uint64_t(offset) + length) return false;
    ++boundComparisons_;
    boundBytes_ += length;
    if (std::memcmp(image.data() + offset, data.data(), length) == 0) return true;
    // The exempt ranges depend on the verified image, so they are kept under the number of its
    // verification and worked out again once a later capsule has been verified. They are needed
    // only after a mismatch, so a write that matches throughout never computes them.
    if (exempt_.verification != secure_.verifications()) {
        exempt_.verification = secure_.verifications();
        exempt_.ranges.clear();
        auto store = flash_map::sicfStore();
        exempt_.ranges.push_back({store.offset, store.size});
        // An image without a fitting BSA_ record gets no exemption for it, and its bytes must then
        // match like the rest.
        if (auto bsa = flash_map::bsaPayload(image)) exempt_.ranges.push_back({bsa->offset, bsa->size});
        if (auto us = flash_map::findRegion(image, "FV_US_MAIN"))
            exempt_.ranges.push_back({us->offset + flash_map::kFvSignatureOffset, 4});
    }
    // One write may mix exempt and bound bytes, so each differing byte must lie in an exempt range
    // by itself. With FV_US_MAIN at 0xA90000 its signature is at 0xA90028 to 0xA9002B: a block
    // differing only there passes, while a further difference at 0xA9002C fails it.
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] == image[offset + i]) continue;
        const uint32_t at = offset + i;
        // Testing at >= r.first first keeps the unsigned subtraction from wrapping, and comparing
        // the distance avoids adding offset and size.
        bool free = std::any_of(exempt_.ranges.begin(), exempt_.ranges.end(),
                                [at](const auto& r) { return at >= r.first && at - r.first < r.second; });
        if (!free) return false;
    }
    return true;
}

// Only counts and traces the refusal. The caller leaves the flash alone and its status at kFailed.
void FlashService::refuse(const char* what, uint32_t offset, uint32_t length) {
    ++refusals_;
    TraceEvent e;
    e.kind = TraceKind::Flash;
    e.time_ms = clock_.now_ms();
    e.address = offset;
    e.size = length;
    e.note = what;
    trace_.record(std::move(e));
}

void FlashService::handle(SmiContext& smi) {
    const uint64_t block = smi.regs[1];
    switch (smi.code) {
        // Begin and end return before the parameter block is read, so they need no valid address
        // in the register and write no status.
        case kSmiBegin: enabled_ = true; return;
        case kSmiEnd: enabled_ = false; return;
        default: break;
    }
    uint8_t p[kParamBlockSize];
    memory_.read(block, p);
    const uint32_t buffer = loadLe32(p + kParamBuffer), sicf = loadLe32(p + kParamSicf),
                   offset = loadLe32(p + kParamOffset), length = loadLe32(p + kParamLength);
    // Starts as failed, so a path that does not reach its success branch, such as a request made
    // while writes are disabled, reports failure without further code.
    uint8_t status = kFailed;
    if (smi.code == kSmiClearNv) {
        uint8_t text[sizeof kClearNv];
        memory_.read(buffer, text);
        if (std::equal(text, text + sizeof text, reinterpret_cast<const uint8_t*>(kClearNv))) {
            ++clearNvRequests_;  // honoured at the next boot
            status = kOk;
        }
    } else if (smi.code == kSmiErase) {
        // Only a bound check that fails while writes are enabled counts as a refusal. With writes
        // disabled the request just fails, leaving no trace event.
        if (enabled_ && !eraseBound(offset, length)) {
            refuse("refused-erase", offset, length);
        } else if (enabled_ && flash_.erase(offset, length)) {
            memory_.changed(FlashSubsystem::kWindowBase + offset, length);  // the window reads the new contents
            ++erases_;
            status = kOk;
        }
    } else if (smi.code == kSmiWrite) {
        // The SICF word limits the write to the SICF store.
        const auto store = flash_map::sicfStore();
        // The 64-bit sum keeps a large length from wrapping back into the store. For a store at
        // 0x864000 of 0x4000 bytes, a write at 0x867000 may be at most 0x1000 bytes long.
        bool inStore = uint64_t(offset) >= store.offset && uint64_t(offset) + length <= uint64_t(store.offset) + store.size;
        // The length is limited before it sizes the span over scratch_, which holds
        // kDataBufferSize bytes. A SICF word other than 0 or kSicfWriteWord fails the request; 0
        // sets no store limit.
        if (enabled_ && length != 0 && length <= kDataBufferSize && (sicf != kSicfWriteWord || inStore) &&
            (sicf == 0 || sicf == kSicfWriteWord)) {
            scratch_.resize(kDataBufferSize);  // once: the data buffer's size
            const std::span<uint8_t> data(scratch_.data(), length);
            // The data is copied out of memory once, and both the check and the programming use
            // this copy, so the bytes written are the bytes compared.
            memory_.read(buffer, data);
            if (!writeBound(offset, data)) {
                refuse("refused-write", offset, length);
            } else if (flash_.program(offset, data)) {
                memory_.changed(FlashSubsystem::kWindowBase + offset, length);
                ++writes_;
                status = kOk;
            }
        }
    } else {
        // A code this service does not know leaves the caller's status byte unchanged.
        return;
    }
    memory_.write(block + kParamStatus, std::span<const uint8_t>(&status, 1));
}

namespace {

constexpr const char* kProgramFaultsKey = "flashProgram";
constexpr const char* kEraseFaultsKey = "flashErase";

// Adds the entries under key to out; a missing key adds nothing, and a sector listed twice keeps
// its last count. A malformed entry throws and names the expected form.
void readSectorFaults(const nlohmann::json& j, const char* key, const std::string& where, SpiFlash::SectorFaults& out) {
    if (!j.contains(key)) return;
    const auto& list = j[key];
    const std::string expected = std::string(key) + " must be a list of {\"at\": sector offset, \"times\": N > 0}";
    if (!list.is_array()) throw StateError(where + ": " + expected);
    for (const auto& f : list) {
        // The order matters: the type tests come before get(), which would otherwise throw a JSON
        // error instead of StateError. The offset must be the start of a sector within the part,
        // and the count must fit the int it is stored in.
        if (!f.is_object() || !f.contains("at") || !f.contains("times") || !f["at"].is_number_unsigned() ||
            !f["times"].is_number_unsigned() || f["at"].get<uint64_t>() >= SpiFlash::kSize ||
            f["at"].get<uint64_t>() % SpiFlash::kSectorSize != 0 || f["times"].get<uint64_t>() == 0 ||
            f["times"].get<uint64_t>() > uint64_t(INT32_MAX))
            throw StateError(where + ": " + expected);
        out[f["at"].get<uint32_t>()] = f["times"].get<int>();
    }
}

// The inverse of readSectorFaults(). Counts that have reached zero are left out, because the
// reader rejects a count of 0.
nlohmann::json sectorFaultsJson(const SpiFlash::SectorFaults& faults) {
    nlohmann::json list = nlohmann::json::array();
    for (auto [at, times] : faults)
        if (times > 0) list.push_back({{"at", at}, {"times", times}});
    return list;
}

std::string armedFaultsText(const ArmedFaults& faults) {
    nlohmann::json j = nlohmann::json::object();
    // The nested braces build an object, so a cut after 3 operations is written as {"powerCut":
    // {"afterFlashOps": 3}}.
    if (faults.powerCutAfter) j["powerCut"] = {{"afterFlashOps", *faults.powerCutAfter}};
    if (!faults.programFails.empty()) j[kProgramFaultsKey] = sectorFaultsJson(faults.programFails);
    if (!faults.eraseFails.empty()) j[kEraseFaultsKey] = sectorFaultsJson(faults.eraseFails);
    return j.dump() + "\n";
}

}  // namespace

ArmedFaults readArmedFaults(const StateDir& state) {
    ArmedFaults faults;
    // No file means nothing is armed, which is not an error.
    auto text = state.read(FlashSubsystem::kFaultsFile);
    if (!text) return faults;
    const std::string where = state.describe(FlashSubsystem::kFaultsFile);
    // Parsing with exceptions off yields a discarded value for bad text, so the error below can
    // name the file.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw StateError(where + ": not a JSON object");
    if (j.contains("powerCut")) {
        const auto& cut = j["powerCut"];
        if (!cut.is_object() || !cut.contains("afterFlashOps") || !cut["afterFlashOps"].is_number_unsigned())
            throw StateError(where + ": powerCut.afterFlashOps must be a number >= 0");
        faults.powerCutAfter = cut["afterFlashOps"].get<uint64_t>();
    }
    readSectorFaults(j, kProgramFaultsKey, where, faults.programFails);
    readSectorFaults(j, kEraseFaultsKey, where, faults.eraseFails);
    return faults;
}

void writeArmedFaults(StateDir& state, const ArmedFaults& faults) {
    if (state.persistent() && faults.empty()) {
        std::error_code ec;
        // Removing a file that is not there sets no error, so disarming twice is harmless.
        std::filesystem::remove(state.path() / FlashSubsystem::kFaultsFile, ec);
        if (ec) throw StateError(state.describe(FlashSubsystem::kFaultsFile) + ": cannot remove: " + ec.message());
        return;
    }
    state.write(FlashSubsystem::kFaultsFile, armedFaultsText(faults));
}

void writeArmedPowerCut(StateDir& state, std::optional<uint64_t> afterOps) {
    // Arming a cut reads the file first, to keep its sector faults. Disarming starts from an empty
    // set and never reads it, so it works on a malformed file too.
    ArmedFaults faults = afterOps ? readArmedFaults(state) : ArmedFaults{};
    faults.powerCutAfter = afterOps;
    writeArmedFaults(state, faults);
}

void FlashSubsystem::reloadArmedFaults() {
    if (state_.persistent()) {
        std::optional<std::filesystem::file_time_type> stamp;
        std::error_code ec;
        auto t = std::filesystem::last_write_time(state_.path() / kFaultsFile, ec);
        if (!ec) stamp = t;
        // A missing file is an empty stamp, so a file that appears, changes or disappears differs
        // from the last one seen and is read again.
        if (faultsRead_ && stamp == faultsSeen_) return;
        faultsSeen_ = stamp;
    } else if (faultsRead_) {
        return;  // in memory: armed through the board's own API only
    }
    faultsRead_ = true;
    const ArmedFaults armed = readArmedFaults(state_);
    // Faults armed by the board's own API (tests) stay until the file says otherwise.
    if (armed.powerCutAfter || cutFromState_) flash_->cutPowerAfter(armed.powerCutAfter);
    cutFromState_ = armed.powerCutAfter.has_value();
    const bool sectorFaults = !armed.programFails.empty() || !armed.eraseFails.empty();
    if (sectorFaults || sectorFaultsFromState_) flash_->setSectorFaults(armed.programFails, armed.eraseFails);
    sectorFaultsFromState_ = sectorFaults;
}

void FlashSubsystem::saveArmedFaults() {
    ArmedFaults faults;
    // Takes the remaining count from the flash, not the one first read. A cut already spent gives
    // nullopt here, which also clears the flag below.
    if (cutFromState_) faults.powerCutAfter = flash_->cutPlanned();
    if (sectorFaultsFromState_) {
        faults.programFails = flash_->programFaults();
        faults.eraseFails = flash_->eraseFaults();
    }
    cutFromState_ = faults.powerCutAfter.has_value();
    sectorFaultsFromState_ = !faults.programFails.empty() || !faults.eraseFails.empty();
    if (!state_.persistent()) {
        state_.write(kFaultsFile, armedFaultsText(faults));
        return;
    }
    // Counting down is on the flash's path: replaced whole, not synced.
    const auto path = state_.path() / kFaultsFile;
    if (faults.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        faultsSeen_.reset();
        return;
    }
    writeFileAtomically(path, armedFaultsText(faults), false);
    std::error_code ec;
    auto t = std::filesystem::last_write_time(path, ec);
    // Remembering the stamp of its own write keeps the next reloadArmedFaults() from taking it for
    // a change made outside.
    faultsSeen_ = ec ? std::optional<std::filesystem::file_time_type>() : t;
}

void FlashSubsystem::armPowerCut(std::optional<uint64_t> afterOps) {
    flash_->cutPowerAfter(afterOps);
    // The flag is set before saving because saveArmedFaults() stores a cut only when it is marked
    // as kept in the state.
    cutFromState_ = afterOps.has_value();
    saveArmedFaults();
}

const std::vector<uint8_t>& defaultFlashImage() {
    static const std::vector<uint8_t> image = image::build(image::ImageSpec{});
    return image;
}

FlashSubsystem::FlashSubsystem(Board& board) : state_(board.state()), trace_(board.trace()), clock_(board.clock()) {
    const auto& profile = board.profile();
    constexpr const char* kWindowName = "SPI flash (memory-mapped reads)";
    // A new board's part comes programmed with the factory image.
    if (board.state().persistent()) {
        // The part is its file where the file exists. Otherwise the image
        // is built (only for a board whose flash.bin does not exist yet) and
        // the file is written with the part's first change.
        const auto stateFile = board.state().path() / SpiFlash::kStateFile;
        // A null result means there is no file to map. The image is then passed as a function, so
        // it is built only if it is needed.
        flash_ = SpiFlash::mapStateFile(stateFile);
        if (flash_)
            board.memory().addDeviceRam(kWindowBase, SpiFlash::kSize, flash_->storage(),
                                        flash_->driverView(), kWindowName);
        else
            flash_ = std::make_unique<SpiFlash>(board.memory().addRam(kWindowBase, SpiFlash::kSize, kWindowName),
                                                stateFile, [] { return std::span<const uint8_t>(defaultFlashImage()); });
    } else {
        // In memory: every such board starts from one copy of the factory
        // image and copies only what it changes.
        static const RamImage factory(defaultFlashImage());
        flash_ = std::make_unique<SpiFlash>(board.memory().addRam(kWindowBase, factory, kWindowName));
    }

    cmos_ = std::make_unique<Cmos>(board.state());
    board.ports().attach(Cmos::kIndexPort, Cmos::kDataPort, cmos_.get(), "CMOS (RTC RAM)");

    secure_ = std::make_unique<SecureFlashService>(board.memory(), board.state(),
                                                   profileFlag(profile, "flash", "signedUpdate"));
    // Holds references to the flash and the secure-flash service, so both must exist first.
    service_ = std::make_unique<FlashService>(board.memory(), *flash_, *secure_, board.trace(), board.clock());
    variables_ = std::make_unique<VariableService>(board.memory(), board.variables());
    // The callbacks and SMI handlers capture this, so the subsystem must stay at its address while
    // the board can call them.
    flash_->onPowerCut([this](uint32_t offset, uint32_t length) {
        cmos_->powerOff();
        variables_->powerOff();
        TraceEvent e;
        e.kind = TraceKind::Flash;
        e.time_ms = clock_.now_ms();
        e.address = offset;
        e.size = length;
        e.note = "power-cut";
        trace_.record(std::move(e));
        if (cutFromState_) saveArmedFaults();  // spent
    });
    flash_->beforeOperation([this] { reloadArmedFaults(); });
    // The count passed in is ignored, since saveArmedFaults() asks the flash for it.
    flash_->onCountdown([this](uint64_t) {
        if (cutFromState_) saveArmedFaults();
    });
    flash_->onSectorFault([this] {
        if (sectorFaultsFromState_) saveArmedFaults();
    });
    reloadArmedFaults();

    if (profileFlag(profile, "flash", "secureFlashSmi"))
        for (uint8_t code : {SecureFlashService::kSmiLoadChunk, SecureFlashService::kSmiReportPolicy,
                             SecureFlashService::kSmiSetMethod})
            board.addSmiHandler(code, [this](SmiContext& smi) { secure_->handle(smi); });
    if (profileFlag(profile, "flash", "flashSmi"))
        for (uint8_t code = FlashService::kSmiBegin; code <= FlashService::kSmiEnd; ++code)
            board.addSmiHandler(code, [this](SmiContext& smi) { service_->handle(smi); });
    if (profileFlag(profile, "flash", "variableSmi"))
        board.addSmiHandler(VariableService::kSmiCode, [this](SmiContext& smi) { variables_->handle(smi); });

    // The profile gives microseconds, and the conversion to double comes first so that fractions
    // survive: 1500 becomes 1.5 ms. The page time below stays in microseconds.
    sectorEraseMs_ = double(profileNumber(profile, "flash", "sectorEraseUs")) / 1000.0;
    pageProgramUs_ = double(profileNumber(profile, "flash", "pageProgramUs"));
}

}  // namespace sim
