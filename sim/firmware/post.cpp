/*
 * Carries out one simulated boot. runPost settles the boot choices first, then walks kPostSteps in
 * order: it sends a step's code to port 0x80, lets Post do the step's work and moves the board
 * clock on. Post's handlers read stored setup fields, check them against what the hardware takes
 * and program the devices through the Board. Their outcomes collect as text in the BootRecord,
 * which Post shares by reference with runPost and which the JSON functions turn into a storable
 * form and back. Order within a step matters where two handlers change the same mailbox word.
 */
#include "sim/firmware/post.h"

#include <algorithm>
#include <cstdio>

#include "sim/board.h"
#include "sim/firmware/setup_fields.h"

namespace sim {

// toJson writes these names and fromJson matches against them, so renaming one makes records
// stored under the old name unreadable.
const char* resetCauseName(ResetCause cause) {
    switch (cause) {
        case ResetCause::PowerOn: return "power-on";
        case ResetCause::Reboot: return "reboot";
        case ResetCause::PowerCycle: return "power-cycle";
        case ResetCause::Watchdog: return "watchdog";
    }
    return "?";
}

// The stoppedInSetup flag is stored under the key "setup". These keys and the ones fromJson asks
// for have to change together.
nlohmann::json BootRecord::toJson() const {
    return {{"cause", resetCauseName(cause)}, {"startMs", startMs},       {"endMs", endMs},
            {"fastBoot", fastBoot},           {"setup", stoppedInSetup}, {"postCodes", postCodes},
            {"applied", applied},             {"refused", refused}};
}

std::optional<BootRecord> BootRecord::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    BootRecord r;
    bool known = false;
    // The stored name is compared with the four known ones. A missing cause or a "?" leaves known
    // false, so the record is turned down instead of passing as the default power-on.
    for (ResetCause c : {ResetCause::PowerOn, ResetCause::Reboot, ResetCause::PowerCycle, ResetCause::Watchdog})
        if (j.value("cause", "") == resetCauseName(c)) r.cause = c, known = true;
    if (!known) return std::nullopt;
    // at() throws on a missing key and get() on a type it cannot convert. The catch turns both
    // into nullopt, so a half-filled record does not reach the caller.
    try {
        r.startMs = j.at("startMs").get<uint64_t>();
        r.endMs = j.at("endMs").get<uint64_t>();
        r.fastBoot = j.at("fastBoot").get<bool>();
        r.stoppedInSetup = j.at("setup").get<bool>();
        r.postCodes = j.at("postCodes").get<std::vector<uint8_t>>();
        r.applied = j.at("applied").get<std::vector<std::string>>();
        r.refused = j.at("refused").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return r;
}

namespace {

constexpr IoPort kPostCodePort = 0x80;

std::string Hex(uint64_t v) {
    // The widest value needs "0x", 16 digits and the terminator, 19 bytes in all.
    char s[24];
    std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
    return s;
}
std::string Dec(int64_t v) { return std::to_string(v); }

// The overclocking mailbox's voltage/frequency word.
struct VfWord {
    uint8_t ratio;
    uint16_t targetUnits;  // 1/1024 V, 12 bits
    uint8_t mode;
    uint16_t offsetUnits;  // 11-bit two's complement, 1/1024 V
    // Bits 7:0 hold the ratio, 19:8 the target, 20 the mode and 31:21 the offset. The offset stays
    // raw, without sign extension, and pack puts the same bits back, so a word that nobody changes
    // in between comes out identical.
    static VfWord unpack(uint32_t w) {
        return {uint8_t(w), uint16_t((w >> 8) & 0xFFF), uint8_t((w >> 20) & 1), uint16_t((w >> 21) & 0x7FF)};
    }
    uint32_t pack() const {
        return uint32_t(ratio) | uint32_t(targetUnits & 0xFFF) << 8 | uint32_t(mode & 1) << 20 |
               uint32_t(offsetUnits & 0x7FF) << 21;
    }
};
// Converts millivolts to 1/1024 V, rounded to nearest. A negative value is rounded by its
// magnitude, because integer division truncates toward zero: 1200 mV gives 1229, and -50 mV gives
// -51, which is 0x7CD in the 11-bit offset field.
int32_t Units(int32_t mv) { return mv < 0 ? -((-mv * 1024 + 500) / 1000) : (mv * 1024 + 500) / 1000; }

constexpr uint8_t kGetCapabilities = 0x01, kGetVf = 0x10, kSetVf = 0x11;

// The voltage domains whose records the firmware keeps, in record order,
// with the target range its setup screen offers.
struct VoltageDomain {
    // The mailbox's domain number, which differs from the record index: record 1 is domain 2 and
    // record 3 is domain 5.
    uint8_t id;
    const char* name;
    int32_t targetMinMv, targetMaxMv;
};
constexpr VoltageDomain kVoltageDomains[4] = {
    {0, "core voltage", 250, 1920}, {2, "ring voltage", 250, 1920},
    {4, "system agent voltage", 700, 1400}, {5, "L2 voltage", 700, 1800}};
// 999 mV rounds to 1023 units, the largest positive number an 11-bit two's complement field holds.
// 1000 mV would be 1024 units and read back as a negative offset.
constexpr int32_t kOffsetLimitMv = 999;

// Load-line levels 1-8 and the power-phase rows, as the regulator takes them.
constexpr uint8_t kLoadLineBytes[8] = {0xEE, 0xCC, 0x99, 0x88, 0x66, 0x44, 0x22, 0x00};
struct PhaseRegister {
    uint8_t reg;
    uint8_t keep;  // bits of the register kept; 0: the byte is written whole
    // The bits to set for stored row 1 and row 2, so the index is the stored value minus one.
    uint8_t row[2];
};
// With keep 0xDF, register 0x1D loses bit 5 and gets it back from the row: row 1 leaves it clear,
// row 2 sets it. Where keep is 0, as for register 0x01, the old value drops out and the row is the
// whole new byte.
constexpr PhaseRegister kPhaseRows[] = {
    {0x1D, 0xDF, {0x00, 0x20}}, {0x1E, 0xEF, {0x00, 0x10}}, {0x01, 0, {0x00, 0x33}}, {0x02, 0, {0x00, 0x33}},
    {0x03, 0, {0x00, 0x19}},    {0x04, 0, {0x00, 0x00}},    {0x05, 0x8F, {0x00, 0x00}}, {0x06, 0, {0x00, 0x00}},
    {0x0B, 0, {0x33, 0x33}},    {0x0C, 0, {0x33, 0x33}},
};

// Rails the rail controller trims: stored index + 1, the default index, the count.
struct TrimmedRail {
    const setup::Field* field;
    uint8_t reg;
    // The default index is the one boardRails writes as a trim of zero. Valid indexes run from 0
    // to count - 1.
    uint32_t defaultIndex, count;
};
constexpr TrimmedRail kTrimmedRails[] = {
    {&setup::kDramVoltage, 0x03, 40, 161},
    {&setup::kCpuInputVoltage, 0x01, 30, 61},
    {&setup::kPllVoltage, 0x02, 25, 101},
};
// Rails a PCH pad raises while it drives high: stored 1 base, 2 raised.
struct SwitchedRail {
    const setup::Field* field;
    uint32_t pad;
};
constexpr SwitchedRail kSwitchedRails[] = {
    {&setup::kCpuSmallRail, 0x08000014},
    {&setup::kPchCoreRail, 0x08000013},
    {&setup::kPch105Rail, 0x08000015},
    {&setup::kPch18Rail, 0x08110015},
};

// The fan records in order, with the fan numbers that index the detect bytes.
constexpr uint8_t kFanNumbers[kSioFanCount] = {0, 1, 3, 4, 5};
// The range check in fans() relies on kFanPwm being the largest mode.
constexpr uint8_t kFanAuto = 0, kFanDc = 1, kFanPwm = 2;

// The LED controller's bits for a stored mode 0-3: lit, pattern.
constexpr uint8_t kLedBits[4] = {SuperIo::kLedLit | SuperIo::kLedPattern, 0, SuperIo::kLedLit, SuperIo::kLedPattern};

// Holds references to the board and the record, so both must outlive it. A value that fails its
// check goes to the refused list and ends the work on that setting, while POST itself carries on
// with the next one.
class Post {
public:
    Post(Board& board, BootRecord& record) : b_(board), r_(record) {}

    // The cause picks the field: a power-on or power cycle uses the after-G3 choice, a reboot or
    // watchdog reset the ordinary one. A missing field, or a value other than 1, gives a full
    // boot.
    bool fastBoot() {
        const bool g3 = r_.cause == ResetCause::PowerOn || r_.cause == ResetCause::PowerCycle;
        return field(g3 ? setup::kBootModeAfterG3 : setup::kFastBoot).value_or(0) == 1;
    }

    // OsIndications bit 0: this boot stops in setup; the firmware clears it.
    bool setupRequested() {
        std::optional<uint32_t> ind = field(setup::kOsIndications);
        if (!ind || !(*ind & 1)) return false;
        // Clears bit 0 and writes the other indication bits back as they were. Without this the
        // next boot would stop in setup again.
        setup::write(b_.variables(), setup::kOsIndications, *ind & ~1u);
        return true;
    }

    // Codes without a case have no settings to program; runPost still announces them and lets
    // their time pass. In step 0x60 the voltages come after the core ratios: both change the word
    // of domain 0, and each reads it back first, so the ratio survives the voltage change.
    void run(uint8_t code) {
        switch (code) {
            case 0x10: clocks(); break;
            case 0x60: coreRatios(true), coreRatios(false), ringRatio(), graphicsRatio(), avxOffset(), voltages(); break;
            case 0x61: speedStep(), cStates(), powerLimits(); break;
            case 0x70: regulator(), boardRails(); break;
            case 0x90: fans(), leds(); break;
            default: break;
        }
    }

private:
    // Gives nullopt when the field cannot be read. Callers that add value_or(0) treat that like a
    // stored 0, which for most settings means the hardware keeps what it has.
    std::optional<uint32_t> field(const setup::Field& f, unsigned index = 0) {
        return setup::read(b_.variables(), f, index);
    }
    void applied(const std::string& what, const std::string& value) { r_.applied.push_back(what + ": " + value); }
    void refused(const std::string& what, const std::string& value, const std::string& why) {
        r_.refused.push_back(what + ": " + value + ": " + why);
    }

    // One overclocking-mailbox command as the firmware runs it; the
    // completion code, or nullopt when the mailbox stayed busy.
    std::optional<uint8_t> mailbox(uint8_t command, uint8_t domain, uint32_t data, uint32_t* reply = nullptr) {
        OcMailbox& box = b_.cpu().ocMailbox();
        constexpr int kPolls = 1000;
        // Reads the register up to kPolls times until the run/busy bit clears, leaving the last
        // value in v. After a command that value carries both the reply data and the completion
        // code.
        auto idle = [&box](uint64_t& v) {
            for (int i = 0; i < kPolls; ++i)
                if (!((v = box.readMsr()) & OcMailbox::kRunBusy)) return true;
            return false;
        };
        uint64_t v = 0;
        // Waits for an earlier command to finish before writing, since the same register carries
        // command and answer.
        if (!idle(v)) return std::nullopt;
        // The domain starts at bit 40, the command at bit 32 and the data fills the low half.
        // Reading the word of domain 2 with command 0x10 thus sends 0x021000000000 plus the
        // run/busy bit.
        box.writeMsr(OcMailbox::kRunBusy | uint64_t(domain) << 40 | uint64_t(command) << 32 | data);
        if (!idle(v)) return std::nullopt;
        if (reply) *reply = uint32_t(v);
        // The completion code comes back in bits 39:32, the place the command byte had.
        return uint8_t(v >> 32);
    }
    std::optional<uint32_t> capabilities(uint8_t domain) {
        uint32_t reply = 0;
        // An empty optional also compares unequal to 0, so a mailbox that stayed busy and a
        // command that failed both end as nullopt. In the reply, callers take the low byte as the
        // highest ratio and bit 8 as leave to overclock.
        if (mailbox(kGetCapabilities, domain, 0, &reply) != 0) return std::nullopt;
        return reply;
    }
    // Read-modify-write of a domain's voltage/frequency word; the completion
    // code (0xFF: no answer).
    template <typename Change>
    uint8_t changeVf(uint8_t domain, Change change) {
        uint32_t word = 0;
        std::optional<uint8_t> code = mailbox(kGetVf, domain, 0, &word);
        // Stops before the write when the read failed, because word would then be no real starting
        // value for the change.
        if (code != 0) return code.value_or(0xFF);
        VfWord vf = VfWord::unpack(word);
        // The callback alters just the fields it cares about; the rest of the word goes back as it
        // was read.
        change(vf);
        return mailbox(kSetVf, domain, vf.pack()).value_or(0xFF);
    }
    // True when bits 19:17 of the register are all set. A processor without the register reads as
    // 0 and so counts as locked.
    bool fullyUnlocked() {
        return ((b_.cpu().readMsr(Cpu::kMsrFlexRatio).value_or(0) >> 17) & 7) == 7;
    }

    void clocks() {
        std::optional<uint32_t> khz = field(setup::kBclk);
        // A stored 0 means no base clock was chosen, so the generator keeps its own.
        if (!khz || *khz == 0) return;
        if (!b_.clockGenerator().setBclkKhz(*khz)) {
            refused("BCLK", Dec(*khz) + " kHz",
                    "outside the clock generator's range " + Dec(ClockGenerator::kMinKhz) + "-" +
                        Dec(ClockGenerator::kMaxKhz) + " kHz");
            return;
        }
        applied("BCLK", Dec(*khz) + " kHz");
    }

    void coreRatios(bool pCores) {
        const char* kind = pCores ? "P-core" : "E-core";
        // Group ratios count only when the control field holds 2; with another value, or none, the
        // register is left untouched.
        if (field(pCores ? setup::kPCoreRatioControl : setup::kECoreRatioControl).value_or(0) != 2) return;
        const uint32_t msr = pCores ? Cpu::kMsrTurboRatioLimit : Cpu::kMsrEfficientTurboRatioLimit;
        const uint64_t fused = b_.cpu().readMsr(msr).value_or(0);
        // An unlocked processor runs up to its core domain's maximum; a locked
        // one no higher than its own limit of the group.
        const bool unlocked = fullyUnlocked();
        const std::optional<uint32_t> caps = unlocked ? capabilities(0) : std::nullopt;
        // Starting from the present register value means that a group with no stored ratio, or
        // with a refused one, keeps its limit.
        uint64_t limits = fused;
        bool any = false;
        for (unsigned g = 0; g < 8; ++g) {
            const uint32_t ratio = field(pCores ? setup::kPCoreRatios : setup::kECoreRatios, g).value_or(0);
            if (ratio == 0) continue;
            // When an unlocked processor does not answer the capability query, its present group
            // limits serve as the maximum instead. Either maximum fits a byte, so a ratio that
            // passes the check below cannot spill into the next group.
            const uint32_t max = caps ? (*caps & 0xFF) : uint32_t((fused >> (8 * g)) & 0xFF);
            const std::string what = std::string(kind) + " group " + Dec(g) + " ratio";
            if (ratio > max) {
                refused(what, Dec(ratio), std::string("above the processor's maximum ") + Dec(max));
                continue;
            }
            // Replaces one byte of the register. For group 2 and ratio 52 it clears bits 23:16 and
            // puts 0x34 there.
            limits = (limits & ~(0xFFull << (8 * g))) | uint64_t(ratio) << (8 * g);
            any = true;
        }
        if (!any) return;
        const std::string what = std::string(kind) + " ratio limits (MSR " + Hex(msr) + ")";
        if (!b_.cpu().writeMsr(msr, limits)) {
            refused(what, Hex(limits), "the processor does not take ratio limits");
            return;
        }
        applied(what, Hex(limits));
        if (!pCores || !unlocked) return;
        // The core domain's maximum overclocking ratio follows the highest
        // ratio of the groups the processor has.
        const unsigned groups = std::min<uint32_t>(field(setup::kPCoreGroups).value_or(8), 8);
        uint8_t highest = 0;
        for (unsigned g = 0; g < groups; ++g) highest = std::max(highest, uint8_t(limits >> (8 * g)));
        if (highest == 0) return;
        const uint8_t code = changeVf(0, [highest](VfWord& vf) { vf.ratio = highest; });
        if (code != 0) refused("core maximum overclocking ratio", Dec(highest), "the processor refused it (" + Hex(code) + ")");
        else applied("core maximum overclocking ratio", Dec(highest));
    }

    void ringRatio() {
        const uint32_t ratio = field(setup::kRingRatio).value_or(0);
        if (ratio == 0) return;
        const uint64_t limit = b_.cpu().readMsr(Cpu::kMsrRingRatioLimit).value_or(0);
        const std::optional<uint32_t> caps = capabilities(2);
        const bool overclocking = caps && (*caps & 0x100);
        const uint32_t max = overclocking ? (*caps & 0xFF) : uint32_t(limit & 0x7F);
        // The second test keeps the ratio within the seven bits the register has for it, even when
        // the capability reply allows more.
        if (ratio > max || ratio > 0x7F) {
            refused("ring ratio", Dec(ratio), "above the processor's maximum " + Dec(max));
            return;
        }
        // Writes the ratio into both bits 6:0 and bits 14:8 and keeps the rest. A ratio of 45
        // (0x2D) gives 0x2D2D in the low half-word.
        const uint64_t value = (limit & ~0x7F7Full) | ratio | uint64_t(ratio) << 8;
        b_.cpu().writeMsr(Cpu::kMsrRingRatioLimit, value);
        if (overclocking) changeVf(2, [ratio](VfWord& vf) { vf.ratio = uint8_t(ratio); });
        applied("ring ratio", Dec(ratio));
    }

    void graphicsRatio() {
        const uint32_t ratio = field(setup::kGraphicsRatio).value_or(0);
        if (ratio == 0) return;
        if (!b_.cpu().graphicsRatio()) {
            refused("graphics ratio", Dec(ratio), "the processor has no integrated graphics");
            return;
        }
        const std::optional<uint32_t> caps = capabilities(1);
        // Without a capability reply the maximum is 0 and the ratio is refused, since the graphics
        // domain has no other limit to fall back on here.
        const uint32_t max = caps ? (*caps & 0xFF) : 0;
        if (!caps || !(*caps & 0x100) || ratio > max) {
            refused("graphics ratio", Dec(ratio), "above the graphics' maximum " + Dec(max));
            return;
        }
        // The domain's maximum is raised first, and the request byte is written further down only
        // if the processor took it.
        const uint8_t code = changeVf(1, [ratio](VfWord& vf) { vf.ratio = uint8_t(ratio); });
        if (code != 0) {
            refused("graphics ratio", Dec(ratio), "the processor refused it (" + Hex(code) + ")");
            return;
        }
        const uint8_t byte = uint8_t(ratio);
        b_.memory().write(GraphicsRatio::kBase + GraphicsRatio::kRequestOffset, std::span<const uint8_t>(&byte, 1));
        applied("graphics ratio", Dec(ratio));
    }

    // The processor takes its AVX ratio offset from the firmware only (the
    // mailbox command the OS has reads it).
    void avxOffset() {
        const uint32_t stored = field(setup::kAvxOffset).value_or(0);
        if (stored == 0) return;
        // The setting is stored as offset + 1, so 0 can mean "not set" while 1 asks for an offset
        // of zero.
        const uint32_t offset = stored - 1;
        if (offset > 30) {
            refused("AVX offset", Dec(offset), "above 30 bins");
            return;
        }
        OcMailbox& box = b_.cpu().ocMailbox();
        // The offset sits in bits 9:5 and the other bits stay. Stored 3 is an offset of 2 bins,
        // written as 0x40.
        box.setAvxOffsetWord((box.avxOffsetWord() & ~(0x1Fu << 5)) | offset << 5);
        applied("AVX offset", Dec(offset));
    }

    void voltages() {
        for (unsigned k = 0; k < 4; ++k) {
            // A control value other than 1 leaves the domain's voltages alone.
            if (field(setup::kVoltageControl, k).value_or(0) != 1) continue;
            const VoltageDomain& d = kVoltageDomains[k];
            // The stored offset is a 16-bit two's complement number, so 0xFFCE must be narrowed to
            // read as -50 mV.
            const int32_t offset = int16_t(field(setup::kVoltageOffset, k).value_or(0));
            const int32_t target = int32_t(field(setup::kVoltageTarget, k).value_or(0));
            const uint32_t mode = field(setup::kVoltageMode, k).value_or(0);
            const std::string value = "offset " + Dec(offset) + " mV, target " + Dec(target) + " mV, mode " + Dec(mode);
            // A target of 0 is exempt from the domain's range, so an offset can be set without a
            // target. The limits also keep the converted numbers inside the word's 11 and 12 bits.
            if (offset < -kOffsetLimitMv || offset > kOffsetLimitMv || (target != 0 && (target < d.targetMinMv ||
                                                                                       target > d.targetMaxMv)) ||
                mode > 1) {
                refused(d.name, value, "outside the regulator's range (offset +-" + Dec(kOffsetLimitMv) + " mV, target " +
                                            Dec(d.targetMinMv) + "-" + Dec(d.targetMaxMv) + " mV, mode 0-1)");
                continue;
            }
            const uint8_t code = changeVf(d.id, [&](VfWord& vf) {
                vf.offsetUnits = uint16_t(Units(offset) & 0x7FF);
                vf.targetUnits = uint16_t(Units(target));
                vf.mode = uint8_t(mode);
            });
            if (code != 0) refused(d.name, value, "the processor refused it (" + Hex(code) + ")");
            else applied(d.name, value);
        }
    }

    // IA32_MISC_ENABLE bit 16: Enhanced SpeedStep.
    void speedStep() {
        std::optional<uint32_t> on = field(setup::kSpeedStep);
        if (!on) return;
        if (*on > 1) {
            refused(setup::kSpeedStep.name, Dec(*on), "not a setting (0 or 1)");
            return;
        }
        constexpr uint64_t kEist = 1ull << 16;
        const uint64_t misc = b_.cpu().readMsr(Cpu::kMsrMiscEnable).value_or(0);
        b_.cpu().writeMsr(Cpu::kMsrMiscEnable, *on ? misc | kEist : misc & ~kEist);
        applied(setup::kSpeedStep.name, *on ? "on" : "off");
    }

    // MSR 0xE2 bits 3:0: the deepest package C-state; C-states off is C0/C1.
    void cStates() {
        std::optional<uint32_t> cs = field(setup::kCStates), limit = field(setup::kPackageCStateLimit);
        if (!cs || !limit) return;
        // 0xFF is accepted in both fields. As the switch it acts like 1, and as the limit it
        // selects the deepest state in the line that picks the code.
        if ((*cs > 1 && *cs != 0xFF) || (*limit > Cpu::kDeepestPackageCState && *limit != 0xFF)) {
            refused("C-states", Dec(*cs) + ", limit " + Dec(*limit), "not a setting");
            return;
        }
        // Switching C-states off wins over the limit: with the switch at 0 the code is 0 whatever
        // limit is stored.
        const uint32_t code = *cs == 0 ? 0 : *limit == 0xFF ? Cpu::kDeepestPackageCState : *limit;
        const uint64_t reg = b_.cpu().readMsr(Cpu::kMsrPkgCStateConfig).value_or(0);
        b_.cpu().writeMsr(Cpu::kMsrPkgCStateConfig, (reg & ~0xFull) | code);
        applied("package C-state limit (MSR 0xE2)", Dec(code));
    }

    // PL1 and PL2 with their enable bits; this board's firmware then locks
    // the register when its profile says so.
    void powerLimits() {
        PackagePower& pkg = b_.packagePower();
        // The low four bits give the power unit as a power of two: the limits count in 1/2^unit W.
        // With a unit of 3, 125 W becomes 1000 units.
        const uint32_t unit = uint32_t(pkg.readMsr(PackagePower::kMsrPowerUnit).value_or(0) & 0xF);
        uint64_t limit = pkg.powerLimitRegister();
        bool changed = false;
        struct Limit {
            const setup::Field* field;
            unsigned shift;
            const char* name;
        };
        for (const Limit& l : {Limit{&setup::kPl1Watts, 0, "PL1"}, Limit{&setup::kPl2Watts, 32, "PL2"}}) {
            const uint32_t watts = field(*l.field).value_or(0);
            if (watts == 0) continue;
            const uint64_t units = uint64_t(watts) << unit;
            // The power field has 15 bits, with the enable bit right above it. At a unit of 3 the
            // largest limit is 4095 W.
            if (units > 0x7FFF) {
                refused(l.name, Dec(watts) + " W", "beyond what the limit field holds (" + Dec(0x7FFF >> unit) + " W)");
                continue;
            }
            // Replaces 16 bits, the power value with its enable bit, and leaves the bits above
            // them. 1000 units become 0x83E8, placed at bit 0 for PL1 and at bit 32 for PL2.
            limit = (limit & ~(0xFFFFull << l.shift)) | (units | 0x8000) << l.shift;
            changed = true;
            applied(l.name, Dec(watts) + " W");
        }
        if (b_.limitsLockedByFirmware()) limit |= 1ull << 63;
        // Both limits and the lock go out in a single write, so the new limits are in the register
        // when the lock takes hold. With no new limit and no lock bit nothing is written.
        if (changed || (limit >> 63)) pkg.writeMsr(PackagePower::kMsrPowerLimit, limit);
        if (limit >> 63) applied("package power limit lock", "set");
    }

    void regulator() {
        VrController& vr = b_.vr();
        // A board without this regulator skips the settings silently and records no refusal.
        if (!vr.present()) return;
        auto loadLine = [&](const setup::Field& f, std::initializer_list<uint8_t> regs) {
            const uint32_t level = field(f).value_or(0);
            if (level == 0) return;
            // Keeps the index into the eight-entry table in range: level 1 writes 0xEE and level 8
            // writes 0x00, to each register in the list.
            if (level > 8) {
                refused(f.name, "level " + Dec(level), "the regulator has levels 1-8");
                return;
            }
            for (uint8_t reg : regs) vr.setReg(reg, kLoadLineBytes[level - 1]);
            applied(f.name, "level " + Dec(level));
        };
        loadLine(setup::kLoadLine, {0x0D, 0x0E});
        loadLine(setup::kGraphicsLoadLine, {0x2E});
        const uint32_t row = field(setup::kPhaseControl).value_or(0);
        if (row > 2) {
            refused(setup::kPhaseControl.name, "row " + Dec(row), "the regulator has rows 1-2");
        } else if (row != 0) {
            // Rows 1 and 2 go through the whole table, mixing the kept bits of each register with
            // the row's bits.
            for (const PhaseRegister& p : kPhaseRows)
                vr.setReg(p.reg, uint8_t((vr.reg(p.reg) & p.keep) | p.row[row - 1]));
            applied(setup::kPhaseControl.name, row == 1 ? "Standard" : "Extreme");
        }
    }

    void boardRails() {
        RailController& rails = b_.railController();
        for (const TrimmedRail& t : kTrimmedRails) {
            const uint32_t stored = field(*t.field).value_or(0);
            if (stored == 0 || !rails.present()) continue;
            const uint32_t index = stored - 1;
            if (index >= t.count) {
                refused(t.field->name, "index " + Dec(index), "outside the regulator's range 0-" + Dec(t.count - 1));
                continue;
            }
            // The register takes a distance from the default, with bit 7 set for steps downward.
            // For the DRAM rail, stored 41 is index 40 and writes 0x00, stored 46 writes 0x05 and
            // stored 36 writes 0x85. The longest distance in the table is 120, so it does not
            // reach bit 7.
            rails.setReg(t.reg, uint8_t(index >= t.defaultIndex ? index - t.defaultIndex : (t.defaultIndex - index) | 0x80));
            applied(t.field->name, "index " + Dec(index));
        }
        PchGpio& gpio = b_.pchGpio();
        for (const SwitchedRail& s : kSwitchedRails) {
            const uint32_t stored = field(*s.field).value_or(0);
            if (stored == 0) continue;
            if (stored > 2) {
                refused(s.field->name, "index " + Dec(stored - 1), "the rail has two levels");
                continue;
            }
            // Clears the level and both disable bits first, so the result does not depend on how
            // the pad was set before.
            const uint32_t dw0 = gpio.dw0(s.pad) & ~(PchGpio::kTxState | PchGpio::kTxDisable | PchGpio::kRxDisable);
            // Raised drives the pad high with its receiver off. Base turns the transmitter off,
            // and the rail falls back because the pad no longer drives it.
            gpio.setDw0(s.pad, stored == 2 ? dw0 | PchGpio::kTxState | PchGpio::kRxDisable : dw0 | PchGpio::kTxDisable);
            applied(s.field->name, stored == 2 ? "raised" : "base");
        }
    }

    void fans() {
        SuperIo& sio = b_.superio();
        for (size_t n = 0; n < kSioFanCount; ++n) {
            const FanHeaders::Header& h = FanHeaders::kHeaders[n];
            std::optional<uint32_t> mode = field(setup::kFanMode, unsigned(n));
            if (!mode) continue;
            const std::string what = std::string(h.name) + " mode";
            if (*mode > kFanPwm) {
                refused(what, Dec(*mode), "not a mode (0 auto, 1 DC, 2 PWM)");
                continue;
            }
            bool dc = *mode == kFanDc;
            if (*mode == kFanAuto) {
                // A fan without a PWM input is driven by voltage; the
                // firmware says what it found.
                dc = sio.fanFitted(h.fan) && !sio.fanHasPwmInput(h.fan);
                const uint32_t detected = dc ? 1 : 0;
                // Writes the detection result only when it differs from the stored one, which
                // spares the variable store a write on an unchanged boot. A missing field also
                // counts as different.
                if (field(setup::kFanDetected, kFanNumbers[n]) != detected)
                    setup::write(b_.variables(), setup::kFanDetected, detected, kFanNumbers[n]);
                if (!dc) continue;  // released lines: the reset state drives PWM
            }
            // This also catches a fan that auto mode found to need voltage control on a header
            // that cannot supply it.
            if (dc && h.supplyPin == FanHeaders::kNoPin) {
                refused(what, "DC", "the header has no DC drive");
                continue;
            }
            // The headers share this register, so just this header's own bit is cleared.
            if (h.lowSpeedBit)
                sio.setConfigRegister(FanHeaders::kLowSpeedDevice, FanHeaders::kLowSpeedRegister,
                                      sio.configRegister(FanHeaders::kLowSpeedDevice, FanHeaders::kLowSpeedRegister) &
                                          ~h.lowSpeedBit);
            if (h.supplyPin != FanHeaders::kNoPin) sio.setGpioPin(h.supplyPin, true, !dc);
            if (h.linearPin != FanHeaders::kNoPin) sio.setGpioPin(h.linearPin, dc, false);
            applied(what, *mode == kFanAuto ? "auto: DC" : dc ? "DC" : "PWM");
        }
    }

    void leds() {
        SuperIo& sio = b_.superio();
        for (auto [f, reg] : {std::pair{&setup::kLedS0, SuperIo::kLedS0}, std::pair{&setup::kLedS5, SuperIo::kLedS5}}) {
            std::optional<uint32_t> mode = field(*f);
            if (!mode) continue;
            // This check also keeps the index into the four-entry kLedBits table in range.
            if (*mode > 3) {
                refused(f->name, Dec(*mode), "not a mode (0-3)");
                continue;
            }
            sio.setConfigRegister(SuperIo::kLedDevice, reg, kLedBits[*mode]);
            applied(f->name, Dec(*mode));
        }
    }

    Board& b_;
    BootRecord& r_;
};

}  // namespace

BootRecord runPost(Board& board, ResetCause cause) {
    BootRecord record;
    record.cause = cause;
    record.startMs = board.clock().now_ms();
    Post post(board, record);
    // Both choices are read once, before the steps run, and hold for the whole POST.
    record.fastBoot = post.fastBoot();
    const bool setup = post.setupRequested();
    for (const PostStep& step : kPostSteps) {
        if (step.code == kPostCodeSetup && !setup) continue;
        const uint32_t ms = record.fastBoot ? step.fastMs : step.fullMs;
        // A fast time of 0 marks a step to leave out. The setup step has 0 in both columns, so it
        // needs the exception to run on a fast boot.
        if (record.fastBoot && ms == 0 && step.code != kPostCodeSetup) continue;
        // The code goes out before the work, so the port shows the step in progress. Without setup
        // a full boot adds up to 8000 ms and a fast one to 1300 ms.
        board.ports().out(kPostCodePort, 1, step.code);
        record.postCodes.push_back(step.code);
        post.run(step.code);
        board.clock().advance(ms);
        if (step.code == kPostCodeSetup) {
            record.stoppedInSetup = true;
            // Setup ends POST here, so the ready-to-boot code is not sent and endMs marks the
            // arrival in setup.
            break;
        }
    }
    record.endMs = board.clock().now_ms();
    return record;
}

}  // namespace sim
