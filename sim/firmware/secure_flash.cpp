/*
 * Serves the secure-flash SMIs: a caller loads a capsule in chunks, then asks for a flash method,
 * and the answer goes back as a status byte in the caller's own record. loadChunk gathers the
 * bytes, setMethod checks the complete capsule against the trust anchor, and verifiedImage hands
 * out the image once a method is authorised. The running count, the verdict and the authorisation
 * are shared state, and a further chunk, a new anchor or a reset withdraws the last two.
 */
#include "sim/firmware/secure_flash.h"

#include "sim/board.h"
#include "sim/bytes.h"

namespace sim {
namespace {

constexpr uint32_t kChunkMax = 0x10000;
constexpr uint32_t kLoadRecordSize = 17, kLoadStatus = 16;
constexpr uint32_t kMethodRecordSize = 34, kMethodImageSize = 21, kMethodStatus = 29;
constexpr uint8_t kMethodBoot = 2, kMethodRuntime = 4;
constexpr uint32_t kSectionMask = 7;
constexpr uint8_t kAccepted = 0, kRejected = 1;

// The record's address is split over two registers, the low half in regs[1] and the high half in
// regs[2].
uint64_t recordAddress(const SmiContext& smi) { return uint64_t(smi.regs[1]) | uint64_t(smi.regs[2]) << 32; }

}  // namespace

SecureFlashService::SecureFlashService(PhysMemory& memory, StateDir& state, bool signedUpdate)
    : memory_(memory), state_(state), signedUpdate_(signedUpdate) {
    // Without an anchor file the service still starts, but signature checks then come out
    // negative. A file that does not parse stops construction.
    if (auto text = state_.read(kTrustAnchorFile)) {
        anchor_ = capsule::trustAnchorFromJson(*text);
        if (!anchor_) throw StateError(state_.describe(kTrustAnchorFile) + ": not a trust anchor");
    }
}

void SecureFlashService::setTrustAnchor(const capsule::TrustAnchor& anchor) {
    state_.write(kTrustAnchorFile, capsule::toJson(anchor));
    anchor_ = anchor;
    verdict_.reset();
    authorised_ = false;
}

// The size test matters when acceptAll_ is on, because chunks are then not stored and the capsule
// may be empty. The span points into capsule_, so a reset leaves it dangling.
std::span<const uint8_t> SecureFlashService::verifiedImage() const {
    if (!authorised_ || capsule_.size() != capsule::kFileSize) return {};
    return std::span<const uint8_t>(capsule_).subspan(capsule::kHeaderSize, capsule::kImageSize);
}

void SecureFlashService::acceptEveryMethod(bool on) {
    acceptAll_ = on;
    verdict_.reset();
    authorised_ = false;
}

void SecureFlashService::reset() {
    capsule_ = {};
    received_ = 0;
    verdict_.reset();
    authorised_ = false;
    method_ = 0;
}

void SecureFlashService::handle(SmiContext& smi) {
    uint64_t record = recordAddress(smi);
    switch (smi.code) {
        case kSmiLoadChunk: loadChunk(record); break;
        case kSmiReportPolicy: reportPolicy(record); break;
        case kSmiSetMethod: setMethod(record); break;
        default: break;
    }
}

void SecureFlashService::reportPolicy(uint64_t record) {
    // Bytes 0-1: signed update in force; 2: policy revision; 3: methods offered.
    uint8_t answer[4] = {uint8_t(signedUpdate_), uint8_t(signedUpdate_), 1, (1 << kMethodBoot) | (1 << kMethodRuntime)};
    memory_.write(record, answer);
}

void SecureFlashService::loadChunk(uint64_t record) {
    uint8_t r[kLoadRecordSize];
    memory_.read(record, r);
    uint64_t chunk = loadLe64(r);
    uint32_t offset = loadLe32(r + 8), size = loadLe32(r + 12);
    uint8_t status = kRejected;
    // Chunks arrive in order; offset 0 starts a new capsule.
    if (offset == 0) received_ = 0;
    // The sum is taken in 64 bits, so a large offset cannot wrap round and pass the size limit.
    if (signedUpdate_ && size != 0 && size <= kChunkMax && offset == received_ &&
        uint64_t(offset) + size <= capsule::kFileSize) {
        if (!acceptAll_) {
            if (capsule_.empty()) capsule_.resize(capsule::kFileSize);  // the first capsule this board gets
            memory_.read(chunk, std::span<uint8_t>(capsule_.data() + offset, size));
        }
        received_ = offset + size;
        status = kAccepted;
    }
    // Runs for a refused chunk too, so a new attempt has to go through setMethod again.
    verdict_.reset();
    authorised_ = false;
    memory_.write(record + kLoadStatus, std::span<const uint8_t>(&status, 1));
}

void SecureFlashService::setMethod(uint64_t record) {
    uint8_t r[kMethodRecordSize];
    memory_.read(record, r);
    uint8_t method = r[0];
    uint32_t sections = loadLe32(r + 1), size = loadLe32(r + kMethodImageSize);
    const bool wellFormed = signedUpdate_ && (method == kMethodBoot || method == kMethodRuntime) &&
                            sections == kSectionMask && size == capsule::kFileSize;
    bool ok = wellFormed && (acceptAll_ || (received_ == size && capsule::headerValid(capsule_)));
    // The verdict is kept, so asking again for the same loaded capsule does not repeat the
    // verification.
    if (ok && !acceptAll_ && !verdict_) {
        ++verifications_;
        verdict_ = anchor_ && capsule::verify(*anchor_, capsule_);
    }
    ok = ok && (acceptAll_ || *verdict_);
    authorised_ = ok;
    method_ = ok ? method : 0;
    uint8_t status = ok ? kAccepted : kRejected;
    memory_.write(record + kMethodStatus, std::span<const uint8_t>(&status, 1));
}

}  // namespace sim
