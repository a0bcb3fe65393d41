/*
 * Runs the overclocking mailbox as a small state machine around register_, which holds the request
 * first and the reply later. writeMsr loads a command and marks it pending; execute runs it either
 * at once or from readMsr, after the planned number of busy polls. Reads therefore change state
 * and cannot be repeated freely. The domains' settings, the FIVR word and the AVX word are the
 * state that commands act on, and the fault plan decides on delays, foreign holds and unstable
 * replies.
 */
#include "sim/devices/cpu_oc_mailbox.h"

#include "sim/bus/msr.h"
#include "sim/faults.h"
#include "sim/profile.h"

namespace sim {

namespace {

// The profile's names of the mailbox domains.
struct DomainName {
    uint8_t id;
    const char* key;
};
// The id is both the domain number in a request and the index into the domains array. Number 3 has
// no entry, so its present flag stays false and commands to it answer kInvalidDomain.
constexpr DomainName kDomainNames[] = {
    {0, "cores"}, {1, "graphics"}, {2, "ring"}, {4, "systemAgent"}, {5, "l2"},
};

// Voltage/frequency settings word (commands 0x10/0x11).
constexpr uint32_t kVfRatioMask = 0xFF;
constexpr unsigned kVfTargetShift = 8;
constexpr uint32_t kVfTargetMask = 0xFFF;
constexpr unsigned kVfModeShift = 20;
constexpr unsigned kVfOffsetShift = 21;
constexpr uint32_t kVfOffsetMask = 0x7FF;

// Reply halves that an unstable read-back disturbs: the whole data dword, and
// in the upper dword only bits 55:40, which carry nothing on a reply (the
// busy bit and the completion code stay readable).
constexpr uint64_t kDisturbData = 0xFFFFFFFFull;
// Covers register bits 55:40 and so misses bits 39:32 and bit 63.
constexpr uint64_t kDisturbUpper = 0x00FFFF00ull << 32;

}  // namespace

// Every named domain must be in the profile with all its fields, since at() throws for a missing
// key.
OcMailboxConfig ocMailboxConfig(const nlohmann::json& profile, const std::string& source) {
    OcMailboxConfig c;
    const nlohmann::json& box = profile.at("cpu").at("ocMailbox");
    // The path carries the domain prefix, such as "ring.", so that the error names the exact
    // field; it is empty for package-wide words.
    auto number = [&](const nlohmann::json& section, const std::string& path, const char* field, uint64_t max) {
        uint64_t v = profileNumber(section.at(field));
        if (v > max)
            throw ProfileError(source + ": field 'cpu.ocMailbox." + path + field + "': must lie in 0-" +
                               std::to_string(max));
        return v;
    };
    c.fivrConfig = uint32_t(number(box, "", "fivrConfig", 0xFFFFFFFF));
    c.avxOffsetWord = uint32_t(number(box, "", "avxOffsetWord", 0xFFFFFFFF));
    for (const DomainName& name : kDomainNames) {
        const nlohmann::json& d = box.at(name.key);
        const std::string path = std::string(name.key) + ".";
        OcDomainState& s = c.domains[name.id];
        s.present = true;
        s.maxRatio = uint8_t(number(d, path, "maxRatio", 0xFF));
        s.ratioOverclocking = d.at("ratioOverclocking").get<bool>();
        s.voltageOverrides = d.at("voltageOverrides").get<bool>();
        s.voltageOffsets = d.at("voltageOffsets").get<bool>();
        s.maxOcRatio = uint8_t(number(d, path, "maxOcRatio", 0xFF));
        s.voltageTargetMode = uint8_t(number(d, path, "voltageTargetMode", 1));
        s.voltageTarget = uint16_t(number(d, path, "voltageTarget", kVfTargetMask));
        s.voltageOffset = uint16_t(number(d, path, "voltageOffset", kVfOffsetMask));
    }
    return c;
}

OcMailbox::OcMailbox(const OcMailboxConfig& config, FaultPlan& faults)
    : faults_(faults),
      config_(config),
      domains_(config.domains),
      fivrConfig_(config.fivrConfig),
      avxOffsetWord_(config.avxOffsetWord) {}

// A command still pending is dropped without running, and an unstable reply ends with it.
void OcMailbox::reset() {
    domains_ = config_.domains;
    fivrConfig_ = config_.fivrConfig;
    avxOffsetWord_ = config_.avxOffsetWord;
    register_ = 0;
    pending_ = false;
    busyReads_ = 0;
    unstable_ = 0;
    readsSinceDone_ = 0;
}

void OcMailbox::attach(MsrSpace& msrs) {
    msrs.handle(kMsr, MsrHandler{[this]() -> std::optional<uint64_t> { return readMsr(); },
                                 [this](uint64_t v) { return writeMsr(v); }});
}

// With a latency of 2, the first two reads return the command with bit 63 set, and the third runs
// it and returns the reply. A read taken by the fault plan's hold returns early and does not count
// against that latency.
uint64_t OcMailbox::readMsr() {
    // Another agent's command in progress.
    if (faults_.takeOcMailboxHeldRead()) return register_ | kRunBusy;
    if (pending_) {
        if (busyReads_ > 0) {
            --busyReads_;
            return register_;
        }
        // The command takes effect only here, so changed settings are not visible in the domain
        // state while polls still show busy.
        execute();
    }
    uint64_t value = register_;
    // Unstable reply: reads after completion alternate between the reply and
    // the reply with the disturbed halves inverted, beginning with the reply.
    if (unstable_ && (readsSinceDone_++ & 1)) {
        // The two bits are independent: 3 inverts both parts. The change is made to the local
        // copy, so register_ keeps the true reply for the next even read.
        if (unstable_ & 1) value ^= kDisturbData;
        if (unstable_ & 2) value ^= kDisturbUpper;
    }
    return value;
}

// Returns true on every path, so a write to the mailbox never faults; a dropped write looks like
// an accepted one to the driver.
bool OcMailbox::writeMsr(uint64_t value) {
    if (pending_ || faults_.ocMailboxHeld()) return true;  // busy: the write is dropped
    register_ = value;
    // A new register value ends the flicker of the previous reply, even when no command is
    // started.
    unstable_ = 0;
    if (!(value & kRunBusy)) return true;
    pending_ = true;
    busyReads_ = faults_.takeOcMailboxLatency();
    // With no latency the command completes inside the write, and the first read already shows the
    // reply.
    if (busyReads_ == 0) execute();
    return true;
}

// The bounds test has to come before the array access, because the id is a raw byte from the
// request.
bool OcMailbox::validDomain(uint8_t id, uint8_t param2) const {
    return param2 == 0 && id < domains_.size() && domains_[id].present;
}

// Inverse of the unpacking in setVf. A ratio of 52 with offset -50 (0x7CE in 11 bits) and no
// target packs to 0xF9C00034.
uint32_t OcMailbox::packVf(const OcDomainState& d) const {
    return uint32_t(d.maxOcRatio) | uint32_t(d.voltageTarget & kVfTargetMask) << kVfTargetShift |
           uint32_t(d.voltageTargetMode & 1) << kVfModeShift | uint32_t(d.voltageOffset & kVfOffsetMask)
                                                                   << kVfOffsetShift;
}

// All checks come before the first assignment, so a refused request leaves the domain untouched. A
// field without its capability is accepted if it repeats the current value, which lets a driver
// read the word, change one field and write it back.
uint8_t OcMailbox::setVf(OcDomainState& d, uint32_t data) {
    const uint8_t ratio = uint8_t(data & kVfRatioMask);
    const uint16_t target = uint16_t((data >> kVfTargetShift) & kVfTargetMask);
    const uint8_t mode = uint8_t((data >> kVfModeShift) & 1);
    const uint16_t offset = uint16_t((data >> kVfOffsetShift) & kVfOffsetMask);
    if (ratio != d.maxOcRatio && !d.ratioOverclocking) return kNotSupported;
    // Needed only with ratio overclocking; without it the line above has already forced the ratio
    // to equal the current one.
    if (d.ratioOverclocking && ratio > d.maxRatio) return kRatioAboveMaximum;
    if ((target != d.voltageTarget || mode != d.voltageTargetMode) && !d.voltageOverrides) return kNotSupported;
    if (offset != d.voltageOffset && !d.voltageOffsets) return kNotSupported;
    d.maxOcRatio = ratio;
    d.voltageTarget = target;
    d.voltageTargetMode = mode;
    d.voltageOffset = offset;
    return kSuccess;
}

// Request fields are copied out first, since register_ is overwritten with the reply at the end.
void OcMailbox::execute() {
    const uint32_t data = uint32_t(register_);
    const uint8_t command = uint8_t(register_ >> 32);
    const uint8_t domainId = uint8_t(register_ >> 40);
    const uint8_t param2 = uint8_t(register_ >> 48);
    uint8_t code = kSuccess;
    uint32_t reply = 0;
    switch (command) {
        case kGetCapabilities:
        case kGetVfSettings:
        case kSetVfSettings: {
            if (!validDomain(domainId, param2)) {
                code = kInvalidDomain;
                break;
            }
            OcDomainState& d = domains_[domainId];
            if (command == kGetCapabilities)
                reply = uint32_t(d.maxRatio) | uint32_t(d.ratioOverclocking) << 8 | uint32_t(d.voltageOverrides) << 9 |
                        uint32_t(d.voltageOffsets) << 10;
            else if (command == kGetVfSettings)
                reply = packVf(d);
            else
                code = setVf(d, data);
            break;
        }
        case kGetFivrConfig:
        case kSetFivrConfig:
        case kGetAvxRatioOffset:
            // Package-wide settings: addressed as domain 0.
            if (domainId != 0 || param2 != 0) {
                code = kInvalidDomain;
                break;
            }
            // Reading or writing the FIVR word moves all 32 bits as they are; a write replies with
            // data 0.
            if (command == kGetFivrConfig) reply = fivrConfig_;
            else if (command == kSetFivrConfig) fivrConfig_ = data;
            else reply = avxOffsetWord_;
            break;
        default:
            code = kInvalidCommand;
            break;
    }
    // Replaces the whole register, which also clears the busy bit. An unknown command leaves
    // 0x100000000: code 1 and no data.
    register_ = uint64_t(code) << 32 | reply;
    pending_ = false;
    busyReads_ = 0;
    ++executed_;
    // Asked for after each executed command, failed ones included.
    unstable_ = faults_.takeOcMailboxUnstable();
    // Restarting the count makes the first read after completion show the undisturbed reply.
    readsSinceDone_ = 0;
}

}  // namespace sim
