/*
 * Emulates the Super I/O chip on its I/O ports and computes its monitor readings from a small
 * thermal and fan model. Port accesses go through inByte() and outByte() to the configuration
 * space or the hardware monitor, where readings take precedence over stored bytes. A reading comes
 * from raw(), which brings the model up to the clock, then takes a pinned value or converts the
 * model state in liveRaw(). The fan setters advance the model before changing anything, so elapsed
 * time is simulated under the old settings. reset() restores registers and fan settings from
 * initial_, while temperatures and speeds carry on.
 */
#include "sim/devices/superio.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "sim/clock.h"
#include "sim/profile.h"

namespace sim {

namespace {

// Where each reading sits: the flat window offset equals its register in the
// bank given; fans take two registers, high byte first.
struct ReadingSpec {
    const char* key;  // name in the profile's "pinned" section
    uint8_t bank;
    uint8_t reg;
    bool wide;  // 16-bit fan count
};
// Indexed by SioReading, so the rows must keep the order of that enum. Register numbers must also
// stay distinct across both banks, low bytes of fans included, because windowByte() looks them up
// without a bank.
constexpr ReadingSpec kReadings[kSioReadingCount] = {
    {"cpu", 0, 0x71, false},         {"cpuPackage", 0, 0x52, false}, {"motherboard", 0, 0x10, false},
    {"cpuFan", 0, 0x3C, true},       {"chassisFan1", 0, 0x3A, true}, {"chassisFan2", 0, 0x40, true},
    {"chassisFan3", 0, 0x42, true},  {"pump", 0, 0x44, true},        {"vcore", 3, 0x00, false},
    {"12v", 3, 0x04, false},         {"5v", 3, 0x01, false},         {"3v3", 3, 0x03, false},
    {"dram", 3, 0x0A, false},
};
// Readings are classified by position alone: temperatures 0-2, fans 3-7, rails from 8 on.
// Subtracting these bounds turns a reading into an index for the per-fan and per-rail arrays.
constexpr size_t kFirstFan = size_t(SioReading::CpuFan);
constexpr size_t kFirstRail = size_t(SioReading::Vcore);
constexpr const char* kFanKeys[kSioFanCount] = {"cpuFan", "chassisFan1", "chassisFan2", "chassisFan3", "pump"};

// How the board wires the rails to the voltage inputs: a divider of rHigh
// over rLow in front of the pin (none when both are 0).
struct RailWiring {
    uint32_t rHigh;
    uint32_t rLow;
};
// Rows follow the rail order of SioReading. For example 12096 mV on +12V reaches the pin as 12096
// * 1000 / 12000 = 1008 mV, which at 8 mV a count reads 126.
constexpr RailWiring kRailWiring[kSioReadingCount - kFirstRail] = {
    {100, 909},    // VCORE
    {11000, 1000}, // +12V
    {12000, 3000}, // +5V
    {0, 0},        // 3VCC
    {0, 0},        // DRAM
};

// Inputs behind the chip's internal halving divider count 16 mV, the rest 8.
constexpr uint32_t InputLsbMv(uint8_t reg) {
    return reg == 0x02 || reg == 0x03 || (reg >= 0x07 && reg <= 0x0B) ? 16 : 8;
}

// The GPIO groups: logical device, enable bit in its register 0x30, and the
// direction register; the data register follows it.
struct GpioGroup {
    uint8_t device;
    uint8_t enableMask;
    uint8_t directionReg;
};
// The row number is the group number. Several groups share one logical device and differ there
// only in enable bit and registers, so a change to one group's enable bit must preserve the
// others.
constexpr GpioGroup kGpioGroupTable[SuperIo::kGpioGroups] = {
    {0x08, 0x02, 0xE0}, {0x08, 0x80, 0xF0}, {0x09, 0x01, 0xE0}, {0x09, 0x02, 0xE4}, {0x09, 0x04, 0xF0},
    {0x09, 0x08, 0xF4}, {0x07, 0x01, 0xF4}, {0x07, 0x02, 0xE0}, {0x07, 0x04, 0xE4}, {0x07, 0x08, 0xE8},
};

// The group whose data register is (device, reg), or -1.
int GpioGroupOfData(uint8_t device, uint8_t reg) {
    for (unsigned g = 0; g < SuperIo::kGpioGroups; ++g)
        if (kGpioGroupTable[g].device == device && kGpioGroupTable[g].directionReg + 1 == reg) return int(g);
    return -1;
}

// The bounds check for the GPIO accessors that take a group or pin number: a group of 10 or more
// throws before any register is touched.
const GpioGroup& GroupAt(unsigned group) {
    if (group >= SuperIo::kGpioGroups) throw std::out_of_range("Super I/O GPIO group " + std::to_string(group));
    return kGpioGroupTable[group];
}

// Global register 0x2C bit 3: pins 26 and 27 (group 2, bits 6 and 7) carry
// the fan controller's second control pair instead of GPIO.
constexpr uint8_t kPinMuxRegister = 0x2C;
constexpr uint8_t kPinMuxFanPair = 0x08;
constexpr unsigned kPinMuxGroup = 2;
constexpr uint8_t kPinMuxPins = 0xC0;

// Below this share of 12 V a fan on a DC-driven header does not turn.
constexpr double kDcStallPercent = 25.0;

bool IsTemperature(size_t i) { return i < kFirstFan; }
bool IsFan(size_t i) { return i >= kFirstFan && i < kFirstRail; }

// Reads the "superio" section, checking each value against what it feeds.
class SectionReader {
public:
    // Keeps references to the profile and the source name, so both must outlive the reader. A
    // profile without a "superio" section throws here.
    SectionReader(const nlohmann::json& profile, const std::string& source)
        : root_(profile.at("superio")), source_(source) {}

    // The upper bound is inclusive, and it is tested on the 64-bit value before narrowing, so a
    // large number is rejected instead of wrapping into range.
    uint32_t number(std::initializer_list<const char*> path, uint64_t max) const {
        const nlohmann::json& v = at(path);
        uint64_t n = profileNumber(v);
        if (n > max) fail(path, "must lie in 0-" + std::to_string(max));
        return uint32_t(n);
    }
    bool flag(std::initializer_list<const char*> path) const { return at(path).get<bool>(); }
    // Joins the path with dots, so {"rails", "12v"} is reported as field 'superio.rails.12v'.
    [[noreturn]] void fail(std::initializer_list<const char*> path, const std::string& why) const {
        std::string field = "superio";
        for (const char* p : path) field += std::string(".") + p;
        throw ProfileError(source_ + ": field '" + field + "': " + why);
    }

private:
    // Walks down one key at a time; a missing key throws the JSON library's own exception, not the
    // ProfileError that fail() raises.
    const nlohmann::json& at(std::initializer_list<const char*> path) const {
        const nlohmann::json* v = &root_;
        for (const char* p : path) v = &v->at(p);
        return *v;
    }
    const nlohmann::json& root_;
    const std::string& source_;
};

}  // namespace

SuperIoConfig superIoConfig(const nlohmann::json& profile, const std::string& source) {
    SectionReader r(profile, source);
    SuperIoConfig c;
    c.chipId = uint16_t(r.number({"chipId"}, 0xFFFF));
    for (unsigned g = 0; g < SuperIo::kGpioGroups; ++g) {
        // A named string, because the path holds only the pointer from c_str() and the text must
        // live until number() returns.
        const std::string key = std::to_string(g);
        c.gpioInputs[g] = uint8_t(r.number({"gpioInputs", key.c_str()}, 0xFF));
    }
    c.ambientC = r.number({"thermal", "ambientC"}, 100);
    c.thermalLagMs = r.number({"thermal", "lagMs"}, 3600000);
    c.rippleTenthsC = r.number({"thermal", "rippleTenthsC"}, 100);
    c.ripplePeriodMs = r.number({"thermal", "ripplePeriodMs"}, 3600000);
    // The order is that of the temperature readings, since temperatureTarget() indexes this array
    // by reading.
    c.milliCPerWatt = {r.number({"thermal", "cpuMilliCPerWatt"}, 10000),
                       r.number({"thermal", "cpuPackageMilliCPerWatt"}, 10000),
                       r.number({"thermal", "motherboardMilliCPerWatt"}, 10000)};
    c.curveLowC = r.number({"fanCurve", "lowC"}, 127);
    c.curveHighC = r.number({"fanCurve", "highC"}, 127);
    // dutyTarget() ramps the duty between the two temperatures, which needs a span of at least one
    // degree.
    if (c.curveHighC <= c.curveLowC) r.fail({"fanCurve", "highC"}, "must be above lowC");
    c.curveMinDutyPercent = r.number({"fanCurve", "minDutyPercent"}, 100);
    c.spinLagMs = r.number({"fanCurve", "spinLagMs"}, 3600000);
    for (size_t f = 0; f < kSioFanCount; ++f) {
        c.fans[f].maxRpm = r.number({"fans", kFanKeys[f], "maxRpm"}, 0xFFFF);
        c.fans[f].followCurve = r.flag({"fans", kFanKeys[f], "followCurve"});
        c.fans[f].dutyPercent = r.number({"fans", kFanKeys[f], "dutyPercent"}, 100);
        c.fans[f].pwmInput = r.flag({"fans", kFanKeys[f], "pwmInput"});
    }
    c.vcoreIdleMv = r.number({"rails", "vcoreIdleMv"}, 2000);
    c.vcoreMaxMv = r.number({"rails", "vcoreMaxMv"}, 2000);
    // liveRaw() subtracts idle from maximum in unsigned arithmetic, so a smaller maximum would
    // wrap to a huge voltage.
    if (c.vcoreMaxMv < c.vcoreIdleMv) r.fail({"rails", "vcoreMaxMv"}, "must not be below vcoreIdleMv");
    c.vcoreFullWatts = r.number({"rails", "vcoreFullWatts"}, 4095);
    // The power is divided by this value to find the load share.
    if (c.vcoreFullWatts == 0) r.fail({"rails", "vcoreFullWatts"}, "must not be 0");
    c.rail12vMv = r.number({"rails", "12v"}, 20000);
    c.rail5vMv = r.number({"rails", "5v"}, 10000);
    // 4080 mV is the most an undivided 16 mV input can show: 255 counts * 16.
    c.rail3v3Mv = r.number({"rails", "3v3"}, 4080);
    c.dramMv = r.number({"rails", "dram"}, 4080);
    for (size_t i = 0; i < kSioReadingCount; ++i) {
        // "raw" is looked up only when "pin" is true, so an unpinned entry may leave it out.
        if (!r.flag({"pinned", kReadings[i].key, "pin"})) continue;
        c.pinned[i] = uint16_t(r.number({"pinned", kReadings[i].key, "raw"}, kReadings[i].wide ? 0xFFFF : 0xFF));
    }
    return c;
}

// config_ is the working copy that setters change; initial_ stays as built. The board's pin levels
// are loaded here and not in reset(), so later resets leave them alone.
SuperIo::SuperIo(Clock& clock, const SuperIoConfig& config) : clock_(clock), config_(config), initial_(config) {
    gpioInputs_ = config.gpioInputs;
    reset();
}

void SuperIo::reset(bool powerRemoved) {
    // A timer left on the clock would still fire for the timeout programmed before the reset.
    if (watchdogTimer_) clock_.cancel(*watchdogTimer_);
    watchdogTimer_.reset();
    if (modelStarted_) advanceModel();  // the fans ran under the old registers until now
    configMode_ = keyHalf_ = false;
    index_ = device_ = 0;
    global_ = {};
    // The ID is split high byte first: 0xD42B gives 0xD4 in register 0x20 and 0x2B in 0x21.
    global_[kChipIdHigh] = uint8_t(initial_.chipId >> 8);
    global_[kChipIdLow] = uint8_t(initial_.chipId);
    devices_ = {};
    for (const GpioGroup& g : kGpioGroupTable) devices_[g.device][g.directionReg] = 0xFF;  // all inputs
    devices_[kLedDevice][kLedS0] = devices_[kLedDevice][kLedS5] = kLedLit | kLedPattern;
    hwmIndex_ = 0;
    bankSelect_ = kBankSelectReset;
    banks_ = {};
    // Drops low bytes still waiting from an unfinished fan read, so the first low-byte read after
    // a reset is live.
    latchedLow_ = {};
    watchdog_.boardReset(powerRemoved);
    // Only the fan settings go back to the profile. Rail voltages and pinned readings in config_
    // keep what was set since.
    config_.fans = initial_.fans;
    resetFanSources();
}

void SuperIo::attach(PortSpace& ports) {
    ports.attach(kConfigIndexPort, kConfigDataPort, this, "Super I/O configuration");
    ports.attach(kHwmIndexPort, kHwmDataPort, this, "Super I/O hardware monitor");
    ports.attach(kWindowBase, kWindowLast, this, "Super I/O monitor window");
}

// --- driver face --------------------------------------------------------------

uint8_t SuperIo::inByte(IoPort port) {
    switch (port) {
    case kConfigIndexPort: return configMode_ ? index_ : 0xFF;
    case kConfigDataPort: return configMode_ ? configRead() : 0xFF;
    case kHwmIndexPort: return hwmIndex_;
    // Only the low four bits choose the bank, which also keeps the index within the sixteen stored
    // banks.
    case kHwmDataPort: return hwmRead(bankSelect_ & 0x0F, hwmIndex_);
    // The port's offset in the window is the register number: 0x0A3C asks for register 0x3C, the
    // high byte of the CPU fan.
    default: return windowByte(uint8_t(port - kWindowBase)).value_or(0xFF);
    }
}

void SuperIo::outByte(IoPort port, uint8_t value) {
    switch (port) {
    case kConfigIndexPort:
        if (configMode_) {
            // The exit key is tested first, so 0xAA can never be selected as an index.
            if (value == kExitKey) configMode_ = false;
            else index_ = value;
        } else {
            // The key must arrive twice in a row; anything else starts over.
            configMode_ = keyHalf_ && value == kEntryKey;
            // Relies on configMode_ having just been updated. The first 0x87 sets keyHalf_, the
            // second enters the mode and clears it. After 0x87, 0x12 the half is lost, and a
            // following 0x87 counts as a first one again.
            keyHalf_ = !configMode_ && value == kEntryKey;
        }
        return;
    case kConfigDataPort:
        if (configMode_) configWrite(value);
        return;
    case kHwmIndexPort: hwmIndex_ = value; return;
    case kHwmDataPort: hwmWrite(bankSelect_ & 0x0F, hwmIndex_, value); return;
    default: return;  // the window is read-only
    }
}

// The order of the tests matters: indexes below 0x30 ignore the selected device, and the device
// number is checked before it indexes devices_. Watchdog and GPIO data registers are answered
// before the plain stored byte.
uint8_t SuperIo::configRead() {
    if (index_ == kDeviceSelect) return device_;
    if (index_ < kActivation) return global_[index_];
    if (device_ >= kLogicalDevices) return 0xFF;
    if (auto v = watchdogRead(device_, index_)) return *v;
    int group = GpioGroupOfData(device_, index_);
    if (group >= 0) {
        uint8_t dir = gpioDirection(unsigned(group));
        // Merges bit by bit: with direction 0xF0, latch 0x3A and board levels 0x5C, the low half
        // comes from the latch and the high half from the board, giving 0x5A. The group's enable
        // bit plays no part here.
        return uint8_t((gpioLatch(unsigned(group)) & ~dir) | (gpioInputs_[size_t(group)] & dir));
    }
    return devices_[device_][index_];
}

// Any device number can be selected, even one that does not exist; the range is checked when a
// per-device register is used. The watchdog is offered each per-device write first, and only what
// it declines is stored.
void SuperIo::configWrite(uint8_t value) {
    if (index_ == kDeviceSelect) device_ = value;
    else if (index_ == kChipIdHigh || index_ == kChipIdLow) return;
    else if (index_ < kActivation) {
        global_[index_] = value;
        globalRegisterWritten(index_);
    } else if (device_ < kLogicalDevices && !watchdogWrite(device_, index_, value, false))
        devices_[device_][index_] = value;
}

// The bank select is tested before the bank is looked at, so it shows through in all of them.
// Readings come next and hide whatever banks_ holds at the same place.
uint8_t SuperIo::hwmRead(uint8_t bank, uint8_t reg) {
    if (reg == kBankSelect) return bankSelect_;
    if (auto b = readingByte(bank, reg)) return *b;
    return banks_[bank][reg];
}

void SuperIo::hwmWrite(uint8_t bank, uint8_t reg, uint8_t value) {
    if (reg == kBankSelect) {
        bankSelect_ = value;
    } else if (!readingByte(bank, reg)) {
        // The byte is stored before the fan-source code is told of the write.
        banks_[bank][reg] = value;
        fanSourceRegisterWritten(bank, reg, false);
    }
}

// Returns one byte of a reading. With a fan at 1500 RPM (0x05DC) the high byte reads 0x05 and
// latches 0xDC; the next low-byte read returns 0xDC even if the speed has moved on to 0x0604, and
// frees the latch. A low byte read without a latch is live. Index/data port and window share the
// latches.
uint8_t SuperIo::readingRegisterByte(size_t i, bool lowByte) {
    if (!kReadings[i].wide) return uint8_t(raw(SioReading(i)));
    std::optional<uint8_t>& latch = latchedLow_[i - kFirstFan];
    if (lowByte && latch) {
        uint8_t low = *latch;
        latch.reset();
        return low;
    }
    uint16_t count = raw(SioReading(i));
    if (lowByte) return uint8_t(count);
    latch = uint8_t(count);
    return uint8_t(count >> 8);
}

std::optional<uint8_t> SuperIo::readingByte(uint8_t bank, uint8_t reg) {
    for (size_t i = 0; i < kSioReadingCount; ++i) {
        const ReadingSpec& s = kReadings[i];
        if (s.bank != bank) continue;
        // For one-byte readings the last argument has no effect.
        if (reg == s.reg) return readingRegisterByte(i, false);
        if (s.wide && reg == s.reg + 1) return readingRegisterByte(i, true);
    }
    return std::nullopt;
}

// The same search without the bank, so readings of bank 0 and bank 3 appear side by side in one
// page.
std::optional<uint8_t> SuperIo::windowByte(uint8_t reg) {
    for (size_t i = 0; i < kSioReadingCount; ++i) {
        const ReadingSpec& s = kReadings[i];
        if (reg == s.reg) return readingRegisterByte(i, false);
        if (s.wide && reg == s.reg + 1) return readingRegisterByte(i, true);
    }
    return std::nullopt;
}

// --- environment face: GPIO and registers ---------------------------------------

void SuperIo::setGpioInputs(unsigned group, uint8_t levels) { gpioInputs_.at(group) = levels; }
// Pin 73 means group 7, bit 3, mask 0x08; the last digit must be 0-7.
void SuperIo::setGpioPin(uint8_t pin, bool output, bool level) {
    const GpioGroup& g = GroupAt(pin / 10);
    const uint8_t bit = uint8_t(1u << (pin % 10));
    // Sets the bit without clearing others, as groups on the same logical device are enabled
    // through this register too.
    devices_[g.device][kActivation] |= g.enableMask;
    uint8_t& direction = devices_[g.device][g.directionReg];
    uint8_t& data = devices_[g.device][g.directionReg + 1];
    direction = output ? uint8_t(direction & ~bit) : uint8_t(direction | bit);
    // For an input the latch keeps its old value, which is driven again if the direction register
    // later makes the pin an output.
    if (output) data = level ? uint8_t(data | bit) : uint8_t(data & ~bit);
}
uint8_t SuperIo::gpioInputs(unsigned group) const { return gpioInputs_.at(group); }
uint8_t SuperIo::gpioDirection(unsigned group) const {
    const GpioGroup& g = GroupAt(group);
    return devices_[g.device][g.directionReg];
}
uint8_t SuperIo::gpioLatch(unsigned group) const {
    const GpioGroup& g = GroupAt(group);
    return devices_[g.device][g.directionReg + 1];
}
bool SuperIo::gpioGroupEnabled(unsigned group) const {
    const GpioGroup& g = GroupAt(group);
    return (devices_[g.device][kActivation] & g.enableMask) != 0;
}
uint8_t SuperIo::gpioPins(unsigned group) const {
    // The enable check also validates the group and throws on a bad one, so the plain indexing
    // here and below stays in range.
    if (!gpioGroupEnabled(group)) return gpioInputs_[group];
    uint8_t driven = uint8_t(~gpioDirection(group));  // outputs: the latch drives them
    // Takes pins 26 and 27 out of the driven set, so they show the board's level even when
    // configured as outputs.
    if (group == kPinMuxGroup && (global_[kPinMuxRegister] & kPinMuxFanPair)) driven &= uint8_t(~kPinMuxPins);
    return uint8_t((gpioLatch(group) & driven) | (gpioInputs_[group] & ~driven));
}

// Works outside configuration mode and for any device, not just the selected one. A GPIO data
// register returns its latch here, without the input levels that configRead() mixes in.
uint8_t SuperIo::configRegister(uint8_t device, uint8_t reg) const {
    if (reg == kDeviceSelect) return device_;
    if (reg < kActivation) return global_[reg];
    if (auto v = watchdogPeek(device, reg)) return *v;
    return device < kLogicalDevices ? devices_[device][reg] : 0xFF;
}
// Unlike the driver's write, this one can change the chip ID bytes; they return to the profile's
// value on reset.
void SuperIo::setConfigRegister(uint8_t device, uint8_t reg, uint8_t value) {
    if (reg == kDeviceSelect) device_ = value;
    else if (reg < kActivation) {
        global_[reg] = value;
        globalRegisterWritten(reg);
    } else if (device < kLogicalDevices && !watchdogWrite(device, reg, value, true))
        devices_[device][reg] = value;
}
// Returns the stored byte even at a reading's address, where a driver would see the live value;
// use raw() for that.
uint8_t SuperIo::hwmRegister(uint8_t bank, uint8_t reg) const {
    return reg == kBankSelect ? bankSelect_ : banks_[bank & 0x0F][reg];
}
void SuperIo::setHwmRegister(uint8_t bank, uint8_t reg, uint8_t value) {
    if (reg == kBankSelect) {
        bankSelect_ = value;
    } else {
        banks_[bank & 0x0F][reg] = value;
        fanSourceRegisterWritten(bank & 0x0F, reg, true);
    }
}

// --- environment face: readings --------------------------------------------------

uint16_t SuperIo::raw(SioReading reading) {
    size_t i = size_t(reading);
    // The model advances even when the reading is pinned, so it never falls behind while a pin
    // hides it.
    advanceModel();
    if (config_.pinned[i]) return *config_.pinned[i];
    return liveRaw(i, modelAtMs_);
}

void SuperIo::pin(SioReading reading, uint16_t raw) {
    size_t i = size_t(reading);
    // One-byte readings keep only the low byte: 0x1FF is pinned as 0xFF.
    config_.pinned[i] = kReadings[i].wide ? raw : uint16_t(raw & 0xFF);
}
void SuperIo::unpin(SioReading reading) { config_.pinned[size_t(reading)].reset(); }

// Ignores any pin and returns the model's value, or 0 for a reading that is not a temperature. The
// ripple is added on top and never stored, so it does not feed back into the lag.
double SuperIo::temperatureC(SioReading reading) {
    size_t i = size_t(reading);
    advanceModel();
    return IsTemperature(i) ? tempC_[i] + ripple(i, modelAtMs_) : 0.0;
}
double SuperIo::fanRpm(SioReading reading) {
    size_t i = size_t(reading);
    advanceModel();
    return IsFan(i) ? rpm_[i - kFirstFan] : 0.0;
}
// The duty asked for, not the speed reached: a stalled fan or a header in DC mode does not change
// it.
double SuperIo::fanDutyPercent(SioReading reading) {
    size_t i = size_t(reading);
    advanceModel();
    return IsFan(i) ? dutyTarget(i - kFirstFan, drivingTemperatureC(i - kFirstFan)) : 0.0;
}
void SuperIo::setFanDuty(SioReading fan, uint32_t percent) {
    size_t i = size_t(fan);
    if (!IsFan(i)) return;
    advanceModel();
    config_.fans[i - kFirstFan].followCurve = false;
    config_.fans[i - kFirstFan].dutyPercent = std::min<uint32_t>(percent, 100);
}
void SuperIo::followFanCurve(SioReading fan) {
    size_t i = size_t(fan);
    if (!IsFan(i)) return;
    advanceModel();
    config_.fans[i - kFirstFan].followCurve = true;
}
void SuperIo::stallFan(SioReading fan, bool stalled) {
    size_t i = size_t(fan);
    if (!IsFan(i)) return;
    advanceModel();
    stalled_[i - kFirstFan] = stalled;
    // Stopping skips the spin-down lag. Once released, the fan climbs from 0 towards its target
    // with the usual lag.
    if (stalled) rpm_[i - kFirstFan] = 0;
}
bool SuperIo::fanStalled(SioReading fan) const {
    size_t i = size_t(fan);
    return IsFan(i) && stalled_[i - kFirstFan];
}
// Returns nullptr for a reading that is not a fan, so callers must check before using it as a
// string.
const char* SuperIo::fanKey(SioReading fan) {
    size_t i = size_t(fan);
    return IsFan(i) ? kFanKeys[i - kFirstFan] : nullptr;
}
std::optional<SioReading> SuperIo::fanOfKey(const std::string& key) {
    for (size_t f = 0; f < kSioFanCount; ++f)
        if (key == kFanKeys[f]) return SioReading(kFirstFan + f);
    return std::nullopt;
}

// Rails have no lag, so the model need not be advanced first. A fixed VCORE is kept apart from
// config_, outranks both the regulator hook and the power model, and survives reset(). Readings
// that are not rails are ignored.
void SuperIo::setRailMillivolts(SioReading rail, uint32_t mv) {
    switch (rail) {
    case SioReading::Vcore: vcoreFixedMv_ = mv; break;
    case SioReading::Rail12V: config_.rail12vMv = mv; break;
    case SioReading::Rail5V: config_.rail5vMv = mv; break;
    case SioReading::Rail3V3: config_.rail3v3Mv = mv; break;
    case SioReading::Dram: config_.dramMv = mv; break;
    default: break;
    }
}

// --- the model ------------------------------------------------------------------

double SuperIo::powerWatts() const { return packagePowerMilliwatts ? packagePowerMilliwatts() / 1000.0 : 0.0; }

// With 30 degrees ambient and 450 milli-degrees per watt, 100 W settles at 30 + 0.45 * 100 = 75
// degrees.
double SuperIo::temperatureTarget(size_t t, double watts) const {
    return config_.ambientC + config_.milliCPerWatt[t] / 1000.0 * watts;
}

// With a curve from 40 to 85 degrees and a minimum of 30 %, 62.5 degrees is halfway and gives 30 +
// 70 * 0.5 = 65 %. An infinite temperature passes the upper test and gives full duty.
double SuperIo::dutyTarget(size_t fan, double cpuC) const {
    const SuperIoConfig::Fan& f = config_.fans[fan];
    if (!f.followCurve) return f.dutyPercent;
    const double low = config_.curveLowC, high = config_.curveHighC, min = config_.curveMinDutyPercent;
    if (cpuC <= low) return min;
    if (cpuC >= high) return 100.0;
    return min + (100.0 - min) * (cpuC - low) / (high - low);
}

bool SuperIo::fanFitted(SioReading fan) const {
    const size_t i = size_t(fan);
    return IsFan(i) && config_.fans[i - kFirstFan].maxRpm != 0;
}
bool SuperIo::fanHasPwmInput(SioReading fan) const {
    const size_t i = size_t(fan);
    return IsFan(i) && config_.fans[i - kFirstFan].pwmInput;
}

double SuperIo::speedShare(size_t fan, double dutyPercent) const {
    // With no hook set the header counts as PWM.
    const bool pwm = !headerDrivesPwm || headerDrivesPwm(SioReading(kFirstFan + fan));
    if (pwm) return config_.fans[fan].pwmInput ? dutyPercent / 100.0 : 1.0;  // a three-wire fan sees 12 V
    // In DC mode both kinds of fan behave alike: 20 % gives standstill, 25 % gives a quarter of
    // full speed.
    return dutyPercent < kDcStallPercent ? 0.0 : dutyPercent / 100.0;
}

double SuperIo::rpmTarget(size_t fan) const {
    if (stalled_[fan]) return 0;
    return config_.fans[fan].maxRpm * speedShare(fan, dutyTarget(fan, drivingTemperatureC(fan)));
}

// Each temperature channel ripples with its own phase, a third of a period apart.
double SuperIo::ripple(size_t t, uint64_t atMs) const {
    // Also keeps a zero period away from the modulo and the division below.
    if (config_.ripplePeriodMs == 0 || config_.rippleTenthsC == 0) return 0.0;
    const double phase = 2.0 * std::numbers::pi * (double(atMs % config_.ripplePeriodMs) / config_.ripplePeriodMs +
                                                   double(t) / kSioTemperatureCount);
    // The amplitude is in tenths: 5 swings half a degree either way.
    return config_.rippleTenthsC / 10.0 * std::sin(phase);
}

void SuperIo::settleModel(uint64_t atMs) {
    const double watts = powerWatts();
    // Temperatures come before fan speeds, because the fan targets depend on the temperatures that
    // drive their curves.
    for (size_t t = 0; t < kSioTemperatureCount; ++t) tempC_[t] = temperatureTarget(t, watts);
    for (size_t f = 0; f < kSioFanCount; ++f) rpm_[f] = rpmTarget(f);
    modelAtMs_ = atMs;
}

// Advances exactly one step; the caller must pass modelAtMs_ + kModelStepMs, as the decay factor
// is fixed to that length.
void SuperIo::stepModel(uint64_t atMs) {
    auto approach = [](double& v, double target, uint32_t lagMs) {
        // Exact first-order decay over one step: with a 3000 ms lag, 100 ms closes about 3.3 % of
        // the gap. A lag of 0 jumps to the target and avoids the division.
        v = lagMs == 0 ? target : v + (target - v) * (1.0 - std::exp(-double(kModelStepMs) / lagMs));
    };
    const double watts = powerWatts();
    for (size_t t = 0; t < kSioTemperatureCount; ++t)
        approach(tempC_[t], temperatureTarget(t, watts), config_.thermalLagMs);
    for (size_t f = 0; f < kSioFanCount; ++f)
        approach(rpm_[f], rpmTarget(f), config_.spinLagMs);
    modelAtMs_ = atMs;
}

// The board has been running since before the first reading: the model starts
// settled. Between two readings it sees the power of the later one. After a
// gap of twenty time constants it is settled again, so it jumps there.
void SuperIo::advanceModel() {
    const uint64_t now = clock_.now_ms();
    // Rounds down to the step grid: at 1234 ms the model stands at 1200 ms.
    const uint64_t grid = now - now % kModelStepMs;
    // With lags of 20000 and 3000 ms the limit is 400000 ms, so catching up never takes more than
    // 4000 steps. The step length in the list keeps the limit above 0 when both lags are 0.
    const uint64_t settled = 20ull * std::max<uint64_t>({config_.thermalLagMs, config_.spinLagMs, kModelStepMs});
    if (!modelStarted_ || grid - modelAtMs_ > settled) {
        modelStarted_ = true;
        settleModel(grid);
        return;
    }
    while (modelAtMs_ < grid) stepModel(modelAtMs_ + kModelStepMs);
}

// Converts state that raw() has already advanced; it does not advance the model itself.
uint16_t SuperIo::liveRaw(size_t i, uint64_t atMs) {
    if (IsTemperature(i)) {
        long c = std::lround(tempC_[i] + ripple(i, atMs));
        // Stored in two's complement, so -5 degrees reads as 0xFB; values beyond the signed byte
        // stick at its ends.
        return uint16_t(uint8_t(int8_t(std::clamp<long>(c, -128, 127))));
    }
    if (IsFan(i)) return uint16_t(std::clamp<long>(std::lround(rpm_[i - kFirstFan]), 0, 0xFFFF));
    uint32_t railMv = 0;
    switch (SioReading(i)) {
    case SioReading::Vcore: {
        if (vcoreFixedMv_) {
            railMv = *vcoreFixedMv_;
        } else if (vcoreMillivolts) {
            railMv = vcoreMillivolts();
        } else {
            // Capped at full load: 100 W of 200 gives 0.5, so rails of 850 and 1350 mV yield 1100
            // mV.
            const double share = std::min(powerWatts() / config_.vcoreFullWatts, 1.0);
            railMv = uint32_t(std::lround(config_.vcoreIdleMv + (config_.vcoreMaxMv - config_.vcoreIdleMv) * share));
        }
        break;
    }
    case SioReading::Rail12V: railMv = config_.rail12vMv; break;
    case SioReading::Rail5V: railMv = config_.rail5vMv; break;
    case SioReading::Rail3V3: railMv = config_.rail3v3Mv; break;
    default: railMv = config_.dramMv; break;
    }
    const RailWiring& w = kRailWiring[i - kFirstRail];
    // The zero test avoids dividing by zero on directly wired inputs.
    const double pinMv = w.rHigh == 0 && w.rLow == 0 ? railMv : double(railMv) * w.rLow / (w.rHigh + w.rLow);
    // Rounds to the nearest count and saturates at 255. VCORE at 1100 mV is about 991 mV at the
    // pin, which reads 124.
    return uint16_t(std::clamp<long>(std::lround(pinMv / InputLsbMv(kReadings[i].reg)), 0, 0xFF));
}

}  // namespace sim
