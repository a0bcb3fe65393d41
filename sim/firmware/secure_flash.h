// The firmware's signed-update (secure-flash) service, SMIs on port 0xB2
// with the record's physical address in EBX (low) and ECX (high):
//   0x1E report policy   SecureFlashPolicy: bytes 0 and 1 non-zero = signed update in force
//   0x1D load a chunk    CapsuleLoadRecord (17 bytes): u64 chunk address, u32 offset,
//                        u32 size (<= 64 KiB), u8 status (0 = accepted)
//   0x1F update method   FlashMethodRecord (34 bytes): u8 method 2/4, u32 sections 7,
//                        u32 image size at 21, u8 status at 29 (0 = accepted)
// The capsule is received chunk by chunk, in order, into firmware memory;
// the method request checks the header and size, then the signature over
// the image against the trust anchor kept in the board's state
// (trust_anchor.json). Only a capsule that passed is accepted, and the
// verdict holds until the next chunk arrives.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/firmware/capsule.h"

namespace sim {

struct SmiContext;
class PhysMemory;
class StateDir;

class SecureFlashService {
public:
    static constexpr uint8_t kSmiLoadChunk = 0x1D;
    static constexpr uint8_t kSmiReportPolicy = 0x1E;
    static constexpr uint8_t kSmiSetMethod = 0x1F;
    static constexpr const char* kTrustAnchorFile = "trust_anchor.json";

    SecureFlashService(PhysMemory& memory, StateDir& state, bool signedUpdate);

    void handle(SmiContext& smi);

    bool signedUpdate() const { return signedUpdate_; }
    // A capsule passed verification and its update method was accepted.
    bool updateAuthorised() const { return authorised_; }
    uint8_t acceptedMethod() const { return method_; }
    uint32_t bytesReceived() const { return received_; }
    uint64_t verifications() const { return verifications_; }
    // The 24 MiB image of the capsule that passed; empty unless authorised.
    std::span<const uint8_t> verifiedImage() const;

    const std::optional<capsule::TrustAnchor>& trustAnchor() const { return anchor_; }
    // Installs the anchor and keeps it in the state directory.
    void setTrustAnchor(const capsule::TrustAnchor& anchor);

    // A development build of the firmware (tests of the library's side):
    // every well-formed method request is accepted, whatever capsule was
    // received, and no signature is verified; chunks are acknowledged and
    // not kept.
    void acceptEveryMethod(bool on);
    bool acceptsEveryMethod() const { return acceptAll_; }

    // A reset: the service's state lives in SMRAM, which the firmware
    // initialises anew, so a capsule received or verified before it is gone
    // (an updater starts over). The trust anchor is kept in the flash.
    void reset();

private:
    void loadChunk(uint64_t record);
    void reportPolicy(uint64_t record);
    void setMethod(uint64_t record);

    PhysMemory& memory_;
    StateDir& state_;
    bool signedUpdate_;
    std::optional<capsule::TrustAnchor> anchor_;
    bool acceptAll_ = false;
    std::vector<uint8_t> capsule_;  // allocated when the first capsule arrives
    uint32_t received_ = 0;
    std::optional<bool> verdict_;  // signature result for the capsule as received
    bool authorised_ = false;
    uint8_t method_ = 0;
    uint64_t verifications_ = 0;
};

}  // namespace sim
