/*
 * Builds the processor's register words from a profile and serves them as MSRs, together with
 * CPUID leaf 6. cpuConfig checks the JSON values, the constructor packs them into registers, and
 * attach installs handlers that send guest accesses through readMsr and writeMsr. The turbo bit of
 * the leaf depends on miscEnable_, so code that changes that register must call
 * publishThermalPowerLeaf afterwards. reset rebuilds the writable registers from the kept config_,
 * so the constructor and reset have to agree.
 */
#include "sim/devices/cpu.h"

#include "sim/bus/memory.h"
#include "sim/profile.h"

namespace sim {

namespace {

constexpr uint64_t kFlexRatioWritable = 0x1FF00;  // flex ratio 15:8, enable 16
constexpr uint64_t kRingRatioFields = 0x7F7F;     // maximum 6:0, minimum 14:8

// IA32_MISC_ENABLE at reset besides the turbo bit: fast strings, automatic
// thermal control, performance monitoring, Enhanced SpeedStep, MONITOR/MWAIT.
constexpr uint64_t kMiscEnableReset = 0x0000000000850089;

// CPUID leaf 6 besides bit 1 of EAX: digital thermal sensor, ARAT, power
// limit and clock modulation notification, package thermal management, HWP
// and its companions, HDC; EBX two interrupt thresholds; ECX hardware
// coordination feedback and energy-performance bias.
constexpr uint32_t kLeaf6Eax = 0x0000EFF5;
constexpr uint32_t kLeaf6Ebx = 0x00000002;
constexpr uint32_t kLeaf6Ecx = 0x00000009;

}  // namespace

// Values are checked against the width of their register field before they are narrowed, so a
// profile value of 300 for an 8-bit ratio throws instead of turning into 44.
CpuConfig cpuConfig(const nlohmann::json& profile, const std::string& source) {
    CpuConfig c;
    auto number = [&](const char* field, uint64_t max) {
        uint64_t v = profileNumber(profile, "cpu", field);
        if (v > max) throw ProfileError(source + ": field 'cpu." + field + "': must lie in 0-" + std::to_string(max));
        return v;
    };
    auto flag = [&](const char* field) { return profileFlag(profile, "cpu", field); };
    c.unlocked = flag("unlocked");
    c.programmableRatioLimits = flag("programmableRatioLimits");
    c.maxNonTurboRatio = uint8_t(number("maxNonTurboRatio", 0xFF));
    c.maxEfficiencyRatio = uint8_t(number("maxEfficiencyRatio", 0xFF));
    c.flexRatio = uint8_t(number("flexRatio", 0xFF));
    c.turboBoost = flag("turboBoost");
    c.turboDisabled = flag("turboDisabled");
    // All 64 bits are ratio bytes, so the full range is accepted and the limit check cannot fire
    // here.
    c.turboRatioLimits = number("turboRatioLimits", UINT64_MAX);
    c.efficientTurboRatioLimits = number("efficientTurboRatioLimits", UINT64_MAX);
    c.ringRatioLimit = uint32_t(number("ringRatioLimit", kRingRatioFields));
    // The range check alone is not enough: 0x0080 lies below 0x7F7F but sets bit 7, which belongs
    // to neither ratio field.
    if (c.ringRatioLimit & ~kRingRatioFields)
        throw ProfileError(source + ": field 'cpu.ringRatioLimit': only bits 6:0 and 14:8 exist");
    c.integratedGraphics = flag("integratedGraphics");
    c.graphicsRatio = uint8_t(number("graphicsRatio", 0xFF));
    c.graphicsDefaultRatio = uint8_t(number("graphicsDefaultRatio", 0xFF));
    // Parsed even without integrated graphics, so the profile needs a complete graphics domain
    // entry in either case.
    c.ocMailbox = ocMailboxConfig(profile, source);
    // Without integrated graphics the mailbox has no graphics domain.
    if (!c.integratedGraphics) c.ocMailbox.domains[1].present = false;
    return c;
}

// Ratios are widened to 64 bits before shifting, since a shift by 40 does not fit an int. With
// ratios 30 and 8 and programmable limits, platformInfo_ becomes 0x1E00 | 0x10000000 |
// 0x80000000000 = 0x80010001E00.
Cpu::Cpu(const CpuConfig& c, FaultPlan& faults)
    : config_(c),
      turboBoost_(c.turboBoost),
      platformInfo_(uint64_t(c.maxNonTurboRatio) << 8 | (c.programmableRatioLimits ? kRatioLimitsProgrammable : 0) |
                    uint64_t(c.maxEfficiencyRatio) << 40),
      flexRatio_(uint64_t(c.flexRatio) << 8 | (c.unlocked ? kAllOverclockingBins : 0)),
      miscEnable_(kMiscEnableReset | (c.turboDisabled ? kTurboDisable : 0)),
      turboRatioLimits_(c.turboRatioLimits),
      efficientTurboRatioLimits_(c.efficientTurboRatioLimits),
      ringRatioLimit_(c.ringRatioLimit),
      ocMailbox_(c.ocMailbox, faults) {
    // The pointer stays null on a processor without graphics, so its users test it first.
    if (c.integratedGraphics) graphicsRatio_ = std::make_unique<GraphicsRatio>(c.graphicsRatio, c.graphicsDefaultRatio);
}

// Uses the same expressions as the constructor. platformInfo_ and turboBoost_ are left out because
// no write path changes them; a new writable register has to be added here as well.
void Cpu::reset() {
    flexRatio_ = uint64_t(config_.flexRatio) << 8 | (config_.unlocked ? kAllOverclockingBins : 0);
    miscEnable_ = kMiscEnableReset | (config_.turboDisabled ? kTurboDisable : 0);
    turboRatioLimits_ = config_.turboRatioLimits;
    efficientTurboRatioLimits_ = config_.efficientTurboRatioLimits;
    ringRatioLimit_ = config_.ringRatioLimit;
    pkgCStateConfig_ = kDeepestPackageCState;
    ocMailbox_.reset();
    if (graphicsRatio_) graphicsRatio_->reset();
    // Comes after miscEnable_ is restored, because a guest may have flipped the turbo disable bit
    // and the published leaf would otherwise keep the old answer.
    publishThermalPowerLeaf();
}

// The handlers capture this, so the Cpu must stay at its address for as long as msrs can call
// them.
void Cpu::attach(MsrSpace& msrs, PhysMemory& memory) {
    // Must be set before publishThermalPowerLeaf below, which does nothing while the pointer is
    // null.
    msrs_ = &msrs;
    // The index is captured by value, as the loop variable no longer exists when a handler runs.
    for (uint32_t index : {kMsrPlatformInfo, kMsrFlexRatio, kMsrMiscEnable, kMsrTurboRatioLimit,
                           kMsrEfficientTurboRatioLimit, kMsrRingRatioLimit, kMsrPkgCStateConfig})
        msrs.handle(index, MsrHandler{[this, index] { return readMsr(index); },
                                      [this, index](uint64_t v) { return writeMsr(index, v); }});
    ocMailbox_.attach(msrs);
    publishThermalPowerLeaf();
    if (graphicsRatio_)
        memory.addMmio(GraphicsRatio::kBase, GraphicsRatio::kSize, graphicsRatio_.get(), "graphics ratio (MCHBAR)");
}

std::optional<uint64_t> Cpu::readMsr(uint32_t index) const {
    switch (index) {
        case kMsrPlatformInfo: return platformInfo_;
        case kMsrFlexRatio: return flexRatio_;
        case kMsrMiscEnable: return miscEnable_;
        case kMsrTurboRatioLimit: return turboRatioLimits_;
        case kMsrEfficientTurboRatioLimit: return efficientTurboRatioLimits_;
        case kMsrRingRatioLimit: return ringRatioLimit_;
        case kMsrPkgCStateConfig: return pkgCStateConfig_;
        default: return std::nullopt;
    }
}

bool Cpu::writeMsr(uint32_t index, uint64_t value) {
    switch (index) {
        case kMsrFlexRatio:
            // Bits outside the mask keep their old value, so the overclocking bins survive a
            // write. Writing 0x11400 sets ratio 0x14 (20) and the enable bit.
            flexRatio_ = (flexRatio_ & ~kFlexRatioWritable) | (value & kFlexRatioWritable);
            return true;
        case kMsrMiscEnable:
            miscEnable_ = value;
            // Turbo availability follows bit 38, so the leaf is refreshed on each write to this
            // register.
            publishThermalPowerLeaf();
            return true;
        case kMsrTurboRatioLimit:
        case kMsrEfficientTurboRatioLimit:
            // Both limit registers hang on the same platform bit; without it the write faults and
            // the old limits stay.
            if (!(platformInfo_ & kRatioLimitsProgrammable)) return false;
            (index == kMsrTurboRatioLimit ? turboRatioLimits_ : efficientTurboRatioLimits_) = value;
            return true;
        case kMsrRingRatioLimit:
            // Reserved bits are refused before anything is stored, so a faulting write leaves the
            // register as it was.
            if (value & ~kRingRatioFields) return false;
            ringRatioLimit_ = value;
            return true;
        case kMsrPkgCStateConfig:
            pkgCStateConfig_ = value;
            return true;
        default:  // MSR_PLATFORM_INFO is read-only
            return false;
    }
}

// Turbo shows as available only if the processor has it and software has not disabled it: EAX is
// then 0xEFF5 | 2 = 0xEFF7, otherwise 0xEFF5.
CpuidRegs Cpu::thermalPowerLeaf() const {
    const bool turbo = turboBoost_ && !(miscEnable_ & kTurboDisable);
    return CpuidRegs{kLeaf6Eax | (turbo ? kTurboAvailable : 0), kLeaf6Ebx, kLeaf6Ecx, 0};
}

// The null test lets reset run before attach; attach publishes the leaf itself.
void Cpu::publishThermalPowerLeaf() {
    if (msrs_) msrs_->setCpuid(kThermalPowerLeaf, 0, thermalPowerLeaf());
}

}  // namespace sim
