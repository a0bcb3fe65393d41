// The processor's overclocking mailbox in MSR 0x150.
//
// Driver face, one 64-bit register:
//   write  bits 31:0 request data, 39:32 command, 47:40 domain, 55:48
//          parameter 2, 63 run/busy. A write with bit 63 set starts the
//          command; a write without it only loads the register. Writes while
//          the mailbox is busy are dropped.
//   read   while busy: the command as written (bit 63 set, command byte in
//          39:32); when done: bit 63 clear, completion code in 39:32, reply
//          data in 31:0.
//
// Commands, executed against the state of the addressed domain (0 cores,
// 1 graphics, 2 ring, 4 system agent, 5 L2):
//   0x01  capabilities: reply 7:0 maximum ratio, 8 ratio overclocking,
//         9 voltage overrides, 10 voltage offsets
//   0x10  read voltage/frequency settings: reply 7:0 maximum overclocking
//         ratio, 19:8 voltage target (1/1024 V), 20 target mode, 31:21
//         voltage offset (1/1024 V, 11-bit two's complement)
//   0x11  write them, same layout in the request data; refused when it
//         changes something the domain's capabilities do not allow or asks
//         for a ratio above the domain's maximum
//   0x14  read the FIVR configuration word (domain 0)
//   0x15  write it (domain 0)
//   0x1A  read the AVX ratio offset word (domain 0; offset in bits 9:5). It
//         is a read: request data are ignored. The processor takes the
//         offset from the firmware while it boots.
// An unknown command or domain, or a non-zero parameter 2, answers a
// non-zero completion code and changes nothing.
//
// Environment face: the domains' state, the FIVR and AVX words, and the
// fault plan (commands that stay busy for a number of polls, a mailbox held
// busy by another agent, replies whose read-backs are unstable).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class FaultPlan;
class MsrSpace;

struct OcDomainState {
    bool present = false;     // the domain answers the mailbox
    // Capabilities (command 0x01).
    uint8_t maxRatio = 0;
    bool ratioOverclocking = false;
    bool voltageOverrides = false;
    bool voltageOffsets = false;
    // Voltage/frequency settings (commands 0x10/0x11), as the register holds them.
    uint8_t maxOcRatio = 0;
    uint8_t voltageTargetMode = 0;  // 0 or 1
    uint16_t voltageTarget = 0;     // 12 bits, 1/1024 V; 0 = none
    uint16_t voltageOffset = 0;     // 11-bit two's complement, 1/1024 V
};

struct OcMailboxConfig {
    static constexpr size_t kDomains = 6;  // domain IDs 0-5; 3 is absent
    std::array<OcDomainState, kDomains> domains{};
    uint32_t fivrConfig = 0;
    uint32_t avxOffsetWord = 0;
};

// The "cpu.ocMailbox" section of a (merged) profile; throws ProfileError
// naming the field when a value does not fit its register field.
OcMailboxConfig ocMailboxConfig(const nlohmann::json& profile, const std::string& source);

class OcMailbox {
public:
    static constexpr uint32_t kMsr = 0x150;
    static constexpr uint64_t kRunBusy = 1ull << 63;

    // Commands.
    static constexpr uint8_t kGetCapabilities = 0x01;
    static constexpr uint8_t kGetVfSettings = 0x10;
    static constexpr uint8_t kSetVfSettings = 0x11;
    static constexpr uint8_t kGetFivrConfig = 0x14;
    static constexpr uint8_t kSetFivrConfig = 0x15;
    static constexpr uint8_t kGetAvxRatioOffset = 0x1A;

    // Completion codes.
    static constexpr uint8_t kSuccess = 0x00;
    static constexpr uint8_t kInvalidCommand = 0x01;
    static constexpr uint8_t kInvalidDomain = 0x02;
    static constexpr uint8_t kRatioAboveMaximum = 0x03;
    static constexpr uint8_t kNotSupported = 0x05;

    OcMailbox(const OcMailboxConfig& config, FaultPlan& faults);

    // Serves MSR 0x150 in msrs.
    void attach(MsrSpace& msrs);

    // Driver face (what attach installs).
    uint64_t readMsr();
    bool writeMsr(uint64_t value);

    // Environment face.
    // A reset: the domains, FIVR and AVX words back to their reset values,
    // no command pending.
    void reset();
    OcDomainState& domain(uint8_t id) { return domains_.at(id); }
    const OcDomainState& domain(uint8_t id) const { return domains_.at(id); }
    uint32_t fivrConfig() const { return fivrConfig_; }
    uint32_t avxOffsetWord() const { return avxOffsetWord_; }
    void setAvxOffsetWord(uint32_t word) { avxOffsetWord_ = word; }
    // Commands executed since reset (each write that started one and ran).
    uint64_t commandsExecuted() const { return executed_; }
    // The register as the next read would show it, without counting a poll.
    uint64_t registerValue() const { return register_; }

private:
    void execute();
    bool validDomain(uint8_t id, uint8_t param2) const;
    uint32_t packVf(const OcDomainState& d) const;
    uint8_t setVf(OcDomainState& d, uint32_t data);

    FaultPlan& faults_;
    OcMailboxConfig config_;
    std::array<OcDomainState, OcMailboxConfig::kDomains> domains_;
    uint32_t fivrConfig_;
    uint32_t avxOffsetWord_;
    uint64_t register_ = 0;
    bool pending_ = false;      // a command was written and has not run yet
    uint64_t busyReads_ = 0;    // reads it still shows busy
    uint32_t unstable_ = 0;     // halves of the reply that flicker (bit 0 data, bit 1 upper)
    uint64_t readsSinceDone_ = 0;
    uint64_t executed_ = 0;
};

}  // namespace sim
