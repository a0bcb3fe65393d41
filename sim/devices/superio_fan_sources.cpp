// The fan controller's temperature sources: which temperature drives each
// fan header's curve.
//
// Each header's hardware-monitor bank (CPU fan 2, chassis fans 1-3 banks 1,
// 8 and 9, pump 10) selects its source in bits 4:0 of register 0x00; with
// bit 0 of register 0x1F set, registers 0x1D and 0x1E select a second and a
// third source and the hottest of them drives the fan. Bits 7:5 of the
// selectors and bits 7:1 of 0x1F are plain storage. Selectors:
//   0x1C CPU temperature, 0x01 motherboard temperature,
//   0x0B the header's external input: bank 0x0C register 0x2F, 0x35, 0x37 or
//        0x39 for the header of bank 1, 8, 9 or 10 (signed degrees C, as the
//        host writes it; the CPU header has none),
//   anything else (0x1F at reset for the second and third): no source.
// A header with no usable source runs at full duty, the chip's fail-safe.
// At reset every header follows the CPU temperature.
//
// Bit 4 of global configuration register 0x28 enables source updates: while
// it is set, a write to a header's 0x00, 0x1D, 0x1E or 0x1F takes effect at
// once; while it is clear the registers take the write but the controller
// keeps the selection it had, and setting the bit again puts every header's
// registers in force. (The environment's writes set the state in force
// directly.)
#include <limits>

#include "sim/devices/superio.h"

namespace sim {

namespace {

constexpr uint8_t kHeaderBanks[kSioFanCount] = {2, 1, 8, 9, 10};  // in SioReading fan order
constexpr uint8_t kPrimarySource = 0x00, kSecondSource = 0x1D, kThirdSource = 0x1E, kSourceMode = 0x1F;
constexpr uint8_t kMultiSource = 0x01;
constexpr uint8_t kSelectorMask = 0x1F;
constexpr uint8_t kSelectCpu = 0x1C, kSelectBoard = 0x01, kSelectExternal = 0x0B, kSelectNone = 0x1F;
constexpr uint8_t kExternalBank = 0x0C;
constexpr uint8_t kSourceRegs[4] = {kPrimarySource, kSecondSource, kThirdSource, kSourceMode};
constexpr uint8_t kUpdateControl = 0x28;  // global configuration register
constexpr uint8_t kUpdateEnable = 0x10;

struct ExternalInput {
    uint8_t headerBank;
    uint8_t reg;
};
constexpr ExternalInput kExternalInputs[] = {{1, 0x2F}, {8, 0x35}, {9, 0x37}, {10, 0x39}};

}  // namespace

void SuperIo::resetFanSources() {
    for (size_t fan = 0; fan < kSioFanCount; ++fan) {
        auto& regs = banks_[kHeaderBanks[fan]];
        regs[kPrimarySource] = kSelectCpu;
        regs[kSecondSource] = kSelectNone;
        regs[kThirdSource] = kSelectNone;
        regs[kSourceMode] = 0;
        for (size_t i = 0; i < 4; ++i) sourcesInForce_[fan][i] = regs[kSourceRegs[i]];
    }
}

void SuperIo::fanSourceRegisterWritten(uint8_t bank, uint8_t reg, bool environment) {
    if (!environment && !(global_[kUpdateControl] & kUpdateEnable)) return;
    for (size_t fan = 0; fan < kSioFanCount; ++fan)
        if (kHeaderBanks[fan] == bank)
            for (size_t i = 0; i < 4; ++i)
                if (kSourceRegs[i] == reg) sourcesInForce_[fan][i] = banks_[bank][reg];
}

void SuperIo::globalRegisterWritten(uint8_t reg) {
    if (reg != kUpdateControl || !(global_[kUpdateControl] & kUpdateEnable)) return;
    for (size_t fan = 0; fan < kSioFanCount; ++fan)
        for (size_t i = 0; i < 4; ++i) sourcesInForce_[fan][i] = banks_[kHeaderBanks[fan]][kSourceRegs[i]];
}

std::optional<double> SuperIo::sourceTemperature(uint8_t headerBank, uint8_t selector) const {
    switch (selector & kSelectorMask) {
        case kSelectCpu: return tempC_[size_t(SioReading::CpuTemp)];
        case kSelectBoard: return tempC_[size_t(SioReading::BoardTemp)];
        case kSelectExternal:
            for (const ExternalInput& e : kExternalInputs)
                if (e.headerBank == headerBank) return double(int8_t(banks_[kExternalBank][e.reg]));
            return std::nullopt;
        default: return std::nullopt;
    }
}

double SuperIo::drivingTemperatureC(size_t fan) const {
    const uint8_t bank = kHeaderBanks[fan];
    const auto& sel = sourcesInForce_[fan];  // primary, second, third, mode
    std::optional<double> hottest = sourceTemperature(bank, sel[0]);
    if (sel[3] & kMultiSource)
        for (uint8_t s : {sel[1], sel[2]})
            if (std::optional<double> t = sourceTemperature(bank, s); t && (!hottest || *t > *hottest)) hottest = t;
    return hottest.value_or(std::numeric_limits<double>::infinity());
}

double SuperIo::fanSourceTemperatureC(SioReading fan) {
    const size_t i = size_t(fan) - size_t(SioReading::CpuFan);
    if (i >= kSioFanCount) return std::numeric_limits<double>::quiet_NaN();
    advanceModel();
    return drivingTemperatureC(i);
}

}  // namespace sim
