/*
 * Compares a running board with a second one, built in memory from the same profile and left as it
 * came out of reset. The tables list what to read: registers, overclocking domains and SMBus
 * controllers, each with a label for the output. liveDifferences walks the tables and then the
 * Super I/O and PCH pad ranges, reading the same place on both boards. Each pair of values goes to
 * one Differences object, which drops equal pairs and formats the rest, so the lines come out in
 * the order of the walk.
 */
#include "tools/vboard/live_state.h"

#include <cinttypes>
#include <cstdio>
#include <functional>

#include "sim/board.h"

namespace vboard {

namespace {

// The processor's registers the items program (plain read/write state).
struct MsrRow {
    uint32_t index;
    const char* name;
};
constexpr MsrRow kMsrs[] = {
    {sim::Cpu::kMsrFlexRatio, "flex ratio"},
    {sim::Cpu::kMsrMiscEnable, "misc enable (turbo)"},
    {sim::Cpu::kMsrTurboRatioLimit, "P-core turbo ratio limits"},
    {sim::Cpu::kMsrEfficientTurboRatioLimit, "E-core turbo ratio limits"},
    {sim::Cpu::kMsrRingRatioLimit, "ring ratio limit"},
    {sim::PackagePower::kMsrPowerLimit, "package power limits (PL1/PL2)"},
};

struct DomainRow {
    uint8_t id;
    const char* name;
};
constexpr DomainRow kOcDomains[] = {{0, "cores"}, {1, "graphics"}, {2, "ring"}, {4, "system agent"}, {5, "L2"}};

// The function pointer picks one controller out of whichever board it is given, so a single row
// reads both the reset and the live board.
struct SmbusDeviceRow {
    const char* name;
    const sim::SmbusRegisterFile& (*device)(sim::Board&);
};
const SmbusDeviceRow kSmbusDevices[] = {
    {"regulator controller (SMBus 0x20)", [](sim::Board& b) -> const sim::SmbusRegisterFile& { return b.vr(); }},
    {"rail controller (SMBus 0x10)", [](sim::Board& b) -> const sim::SmbusRegisterFile& { return b.railController(); }},
};

// Index registers point at other registers; where they were left is no setting.
constexpr uint8_t kSioDeviceSelect = 0x07;

class Differences {
public:
    // Digits is the minimum width of both hex values, zero-padded so they line up: 8 and 10 with
    // digits 2 print as "reset 0x08  now 0x0A". Text beyond the 256-byte buffer is cut off by
    // snprintf, not written past it.
    void add(const std::string& what, uint64_t reset, uint64_t now, int digits) {
        if (reset == now) return;
        char line[256];
        std::snprintf(line, sizeof line, "live       %-52s reset 0x%0*" PRIX64 "  now 0x%0*" PRIX64, what.c_str(), digits,
                      reset, digits, now);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// Pads to at least the given digits and never cuts: hex(0x1A, 3) gives "0x01A". An unsigned of
// eight hex digits still fits the buffer.
std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

}  // namespace

std::vector<std::string> liveDifferences(sim::Board& live) {
    // The same board as it comes out of reset (in memory: nothing written).
    sim::Board reset(live.profile(), "", sim::BoardOptions{});
    Differences d;

    for (const MsrRow& m : kMsrs) {
        // An MSR that either board does not hold is passed over, since there is no pair to
        // compare.
        auto a = reset.msrs().peek(m.index), b = live.msrs().peek(m.index);
        if (a && b) d.add(std::string(m.name) + " (MSR " + hex(m.index, 3) + ")", *a, *b, 16);
    }

    auto& ocReset = reset.cpu().ocMailbox();
    auto& ocLive = live.cpu().ocMailbox();
    // The ids are not consecutive, so they come from the table and not from a loop counter.
    // Presence is judged on the reset board, which shares the live board's profile.
    for (const DomainRow& row : kOcDomains) {
        const auto &a = ocReset.domain(row.id), &b = ocLive.domain(row.id);
        if (!a.present) continue;
        const std::string at = std::string("overclocking, ") + row.name + ": ";
        d.add(at + "maximum ratio", a.maxOcRatio, b.maxOcRatio, 2);
        d.add(at + "voltage target mode", a.voltageTargetMode, b.voltageTargetMode, 1);
        d.add(at + "voltage target (1/1024 V)", a.voltageTarget, b.voltageTarget, 3);
        d.add(at + "voltage offset (1/1024 V)", a.voltageOffset, b.voltageOffset, 3);
    }
    d.add("overclocking, FIVR configuration", ocReset.fivrConfig(), ocLive.fivrConfig(), 8);
    d.add("overclocking, AVX ratio offset word", ocReset.avxOffsetWord(), ocLive.avxOffsetWord(), 8);

    // Registers below kActivation are global, so they are read once, through device 0. The ones
    // from kActivation up are read per device in the next loop.
    for (unsigned reg = 0; reg < sim::SuperIo::kActivation; ++reg)
        if (reg != kSioDeviceSelect)
            d.add("Super I/O global register " + hex(reg, 2), reset.superio().configRegister(0, uint8_t(reg)),
              live.superio().configRegister(0, uint8_t(reg)), 2);
    // The counters are unsigned, not uint8_t: an 8-bit counter would wrap from 0xFF to 0 and never
    // reach 0x100. The casts at the calls therefore lose nothing.
    for (unsigned dev = 0; dev < sim::SuperIo::kLogicalDevices; ++dev)
        for (unsigned reg = sim::SuperIo::kActivation; reg < 0x100; ++reg)
            d.add("Super I/O device " + hex(dev, 2) + " register " + hex(reg, 2),
                  reset.superio().configRegister(uint8_t(dev), uint8_t(reg)),
                  live.superio().configRegister(uint8_t(dev), uint8_t(reg)), 2);
    // The bank select register is left out for the same reason as the device select: it says where
    // the last access pointed.
    for (unsigned bank = 0; bank < sim::SuperIo::kBanks; ++bank)
        for (unsigned reg = 0; reg < 0x100; ++reg)
            if (reg != sim::SuperIo::kBankSelect)
                d.add("Super I/O monitor bank " + std::to_string(bank) + " register " + hex(reg, 2),
                  reset.superio().hwmRegister(uint8_t(bank), uint8_t(reg)),
                  live.superio().hwmRegister(uint8_t(bank), uint8_t(reg)), 2);

    for (const SmbusDeviceRow& row : kSmbusDevices) {
        const auto &a = row.device(reset), &b = row.device(live);
        if (!a.present()) continue;
        for (unsigned reg = 0; reg < 0x100; ++reg)
            d.add(std::string(row.name) + " register " + hex(reg, 2), a.reg(uint8_t(reg)), b.reg(uint8_t(reg)), 2);
    }

    for (uint32_t group = 0; group < sim::PchGpio::kGroupCount; ++group)
        for (uint32_t index = 0; index < sim::PchGpio::kGroups[group].padCount; ++index) {
            // Group in the upper 16 bits, pad index in the lower: group 2, index 5 gives 0x20005.
            const uint32_t pad = group << 16 | index;
            d.add("PCH pad " + std::to_string(group) + "/" + std::to_string(index) + " DW0", reset.pchGpio().dw0(pad),
                  live.pchGpio().dw0(pad), 8);
        }
    return d.lines;
}

}  // namespace vboard
