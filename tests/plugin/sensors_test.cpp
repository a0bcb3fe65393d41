// The hardware-monitor items of group 0x06 against the board's Super I/O:
// their descriptors and the construction-time adjustments from firmware
// variables, the three scaling rules on raw window bytes, the global lock
// around every reading, and the driver calls one reading costs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/items/monitor/sensors.h"
#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;
using sim::SioReading;
using sim::TraceKind;

// Scaling tests pin a raw reading on the simulated Super I/O and compare what the item returns:
// tenths of a degree, RPM or millivolts. Descriptor tests hand their variable bytes to the
// PluginProcess constructor, because limits and flags are adjusted while the items are built. The
// lock tests work from the board's trace, which is cleared just before the reading under test so
// that it holds that reading alone.
constexpr ItemId kCpu = 0x06030012, kPackage = 0x06030015, kBoard = 0x06030020;
constexpr ItemId kCpuFan = 0x06040013, kChassis1 = 0x06040051, kChassis2 = 0x06040059, kChassis3 = 0x0604005D,
                 kPump = 0x0604005E;
constexpr ItemId kVcore = 0x06020011, k12V = 0x06020080, k5V = 0x06020081, k3V3 = 0x06020082, kDram = 0x06020083;

// Takes a map from variable name to its bytes and puts it under the profile key that boards are
// built from.
json Variables(json vars) { return {{"variables", std::move(vars)}}; }

// Keeps the ids in the order of the triples, so comparing with a plain list checks order as well
// as membership.
std::vector<ItemId> RegisteredInGroup(const PluginProcess& p, uint8_t group) {
    std::vector<ItemId> ids;
    for (const MoraxTriple& t : p.triples()) {
        ItemInfo i{};
        t.info(&i);
        if (i.id >> 24 == group) ids.push_back(i.id);
    }
    return ids;
}

TEST(Sensors, GroupRegistersItsFourteenItemsInOrder) {
    PluginProcess p;
    const std::vector<ItemId> expected = {0x060600A0, kCpu,    kPackage, kBoard, kCpuFan, kChassis1, kChassis2,
                                          kChassis3,  kPump,   kVcore,   k12V,   k5V,     k3V3,      kDram};
    EXPECT_EQ(RegisteredInGroup(p, 0x06), expected);
    EXPECT_EQ(p.get(0x060600A0).value, 3u);

    ItemInfo i = p.info(k12V);
    EXPECT_STREQ(i.label, "+12V");
    EXPECT_EQ(i.flags, ITEM_FLAG_READ_ONLY);
    EXPECT_EQ(i.minimum, 10800u);
    // The count includes both ends: 13200 - 10800 + 1 = 2401 steps of 1 mV.
    EXPECT_EQ(i.count, 2401u);
    EXPECT_EQ(i.upperLimit, 13200u);
    EXPECT_STREQ(p.info(kPump).label, "AIO Pump");
    EXPECT_EQ(p.info(kPump).count, 7201u);
    // One temperature, one fan and one voltage: each refuses a set even with the apply operation.
    for (ItemId id : {kCpu, kCpuFan, kVcore}) {
        ItemStatus s = p.set(id, 5, OPERATION_APPLY);
        EXPECT_EQ(s.status, STATUS_UNSUPPORTED) << std::hex << id;
    }
}

// The byte is in whole degrees and the descriptor in tenths, so 95 becomes a default of 950, with
// the upper limit 300 above it. The count reaches the default, not the upper limit: 950 - 350 + 1
// = 601.
TEST(Sensors, CpuLimitsFollowCpuTempMaxLimit) {
    PluginProcess p(Variables({{"CpuTempMaxLimit", {{"bytes", {{"0", 95}}}}}}));
    ItemInfo i = p.info(kCpu);
    EXPECT_EQ(i.defaultValue, 950u);
    EXPECT_EQ(i.upperLimit, 1250u);
    EXPECT_EQ(i.count, 601u);
    EXPECT_EQ(i.minimum, 350u);
    EXPECT_EQ(i.lowerLimit, 350u);
    // The other channels keep their table values.
    EXPECT_EQ(p.info(kPackage).defaultValue, 1500u);
    EXPECT_EQ(p.info(kPackage).upperLimit, 1800u);
}

// Header n keeps its index at byte 28 * n + 7, so header 4 uses byte 119. Index 0 gives a minimum
// of 0, and the others give (index + 1) * 100: 5 becomes 600 RPM and 0x3F becomes 6400.
TEST(Sensors, FanMinimumFollowsTheLowerSpeedLimitIndex) {
    // Records of fan headers 0-4 at 28-byte strides, index at byte 7.
    PluginProcess p(Variables(
        {{"OrvaAiroSetupData", {{"bytes", {{"7", 0}, {"35", 1}, {"63", 5}, {"91", 2}, {"119", 0x3F}}}}}}));
    EXPECT_EQ(p.info(kCpuFan).minimum, 0u);
    EXPECT_EQ(p.info(kChassis1).minimum, 200u);
    EXPECT_EQ(p.info(kChassis2).minimum, 600u);
    EXPECT_EQ(p.info(kChassis3).minimum, 300u);
    EXPECT_EQ(p.info(kPump).minimum, 6400u);
    for (ItemId id : {kCpuFan, kChassis1, kPump}) {
        // The count does not follow the new minimum: the CPU fan now starts at 0 but still has
        // 7001 steps.
        EXPECT_EQ(p.info(id).count, id == kPump ? 7201u : 7001u);  // count and limits unchanged
        EXPECT_EQ(p.info(id).upperLimit, 7200u);
    }
}

// Byte 14 belongs to chassis fan 1 and byte 22 to chassis fan 2. A value of 2 disables the fan,
// while 0, 1 and 3 leave it enabled.
TEST(Sensors, AbsentFanHeadersAreDisabled) {
    struct Case {
        uint8_t at14, at22;
        bool chassis1Disabled, chassis2Disabled;
    };
    for (const Case& c : {Case{2, 1, true, false}, Case{1, 2, false, true}, Case{3, 0, false, false}}) {
        PluginProcess p(Variables({{"OrvaHwmDeviceStatus", {{"bytes", {{"14", c.at14}, {"22", c.at22}}}}}}));
        EXPECT_EQ((p.info(kChassis1).flags & ITEM_FLAG_DISABLED) != 0, c.chassis1Disabled) << int(c.at14);
        EXPECT_EQ((p.info(kChassis2).flags & ITEM_FLAG_DISABLED) != 0, c.chassis2Disabled) << int(c.at22);
        EXPECT_EQ(p.info(kCpuFan).flags, ITEM_FLAG_READ_ONLY);
        EXPECT_EQ(p.info(kChassis3).flags, ITEM_FLAG_READ_ONLY);
        // Disabling adds a flag and keeps the read-only one, so the flags must be tested by bit
        // here.
        EXPECT_NE(p.info(kChassis1).flags & ITEM_FLAG_READ_ONLY, 0u);
    }
}

// --- the scaling rules -------------------------------------------------------------

struct RuleCase {
    const char* what;
    ItemId id;
    SioReading reading;
    // Sixteen bits wide because a fan count fills two window bytes; temperatures and voltages use
    // one.
    uint16_t raw;
    int32_t expected;
};

// Temperatures are signed bytes times ten, so 0x80 is -128 and gives -1280, except that 0xC1 to
// 0xC7 give the fault value -3000; 0xC0 and 0xC8 test both edges. Fan counts up to 164 read as 0.
// VCORE 0x97 is 151 * 8 = 1208 mV at the pin, and 1208 * 1009 / 909 = 1340 remainder 812, which
// rounds up to 1341.
const RuleCase kRuleCases[] = {
    {"0x2D is 45.0 C", kCpu, SioReading::CpuTemp, 0x2D, 450},
    {"0x00 is 0", kBoard, SioReading::BoardTemp, 0x00, 0},
    {"0x7F is the highest", kPackage, SioReading::PackageTemp, 0x7F, 1270},
    {"0x80 is the lowest", kPackage, SioReading::PackageTemp, 0x80, -1280},
    {"0xC0 is still a temperature", kCpu, SioReading::CpuTemp, 0xC0, -640},
    {"0xC1 is a fault", kCpu, SioReading::CpuTemp, 0xC1, -3000},
    {"0xC4 is a fault", kBoard, SioReading::BoardTemp, 0xC4, -3000},
    {"0xC7 is a fault", kPackage, SioReading::PackageTemp, 0xC7, -3000},
    {"0xC8 is a temperature again", kCpu, SioReading::CpuTemp, 0xC8, -560},
    {"0xFF is -1.0 C", kBoard, SioReading::BoardTemp, 0xFF, -10},
    {"164 RPM is noise", kCpuFan, SioReading::CpuFan, 0x00A4, 0},
    {"165 RPM counts", kChassis1, SioReading::Chassis1Fan, 0x00A5, 165},
    {"1500 RPM", kChassis2, SioReading::Chassis2Fan, 0x05DC, 1500},
    {"the high byte alone", kChassis3, SioReading::Chassis3Fan, 0x0100, 256},
    {"the full count", kPump, SioReading::PumpFan, 0xFFFF, 65535},
    {"+12V 0x7D", k12V, SioReading::Rail12V, 0x7D, 12000},
    {"+5V 0x69", k5V, SioReading::Rail5V, 0x69, 4200},
    {"VCORE 0x96: remainder 12 rounds down", kVcore, SioReading::Vcore, 0x96, 1332},
    {"VCORE 0x97: remainder 812 rounds up", kVcore, SioReading::Vcore, 0x97, 1341},
    {"+3.3V 0xCF at 16 mV", k3V3, SioReading::Rail3V3, 0xCF, 3312},
    {"DRAM 0x4B at 16 mV", kDram, SioReading::Dram, 0x4B, 1200},
    {"VCORE 0", kVcore, SioReading::Vcore, 0x00, 0},
};

TEST(Sensors, RawWindowBytesScaleByTheirRule) {
    PluginProcess p;
    for (const RuleCase& c : kRuleCases) {
        // Each pin replaces the raw value under the running plugin, so one process serves all the
        // cases and the items have to read afresh.
        sim::board().superio().pin(c.reading, c.raw);
        ItemStatus s = p.get(c.id);
        // Holds for the fault rows too: a failed sensor shows in the value -3000, not in the
        // status.
        EXPECT_EQ(s.status, STATUS_OK) << c.what;
        // The status field is unsigned, so readings below zero need the cast to compare as
        // negative numbers.
        EXPECT_EQ(int32_t(s.value), c.expected) << c.what;
    }
}

// The divider's rounding where the remainder meets half the lower resistor,
// and the offset, on the rule itself.
TEST(Sensors, VoltageRuleRoundsAtHalfTheLowerResistor) {
    struct Case {
        // The register picks the input step: 0x03 and 0x10 count in 16 mV, and 0x00, 0x04 and 0x05
        // in 8 mV.
        uint8_t reg, raw;
        // The pin voltage is multiplied by (rHigh + rLow) / rLow, and the offset takes off offset
        // * rHigh / rLow. With rLow at 0 the divider step is skipped, which also avoids dividing
        // by zero.
        uint32_t offset, rHigh, rLow, expected;
    };
    const Case cases[] = {
        {0x00, 221, 0, 100, 909, 1963},  // 1783912 / 909 = 1962 r 454, and 454 >= 909 / 2
        {0x00, 0x96, 0, 100, 909, 1332},  // r 12
        {0x04, 5, 0, 3, 16, 48},          // 760 / 16 = 47 r 8: 8 >= 8
        {0x04, 5, 11, 3, 16, 45},         // 47 - 33 / 16 = 45, r (760 - 33) % 16 = 7
        {0x03, 10, 0, 0, 0, 160},         // no divider, a 16 mV input
        {0x10, 10, 0, 0, 0, 160},
        {0x05, 10, 0, 0, 0, 80},          // an 8 mV input
        {0x04, 10, 0, 5, 0, 80},          // no lower resistor: nothing to undo
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScaleVoltage(c.reg, c.raw, c.offset, c.rHigh, c.rLow), c.expected)
            << int(c.reg) << " " << int(c.raw) << " " << c.rHigh << "/" << c.rLow;
}

// --- the lock --------------------------------------------------------------------

TEST(Sensors, NoReadingWithoutTheGlobalLock) {
    PluginProcess p;
    // Held with no time limit, until the release at the end of the test.
    sim::board().faults().holdGlobalLock(std::nullopt);
    for (ItemId id : {kCpu, kCpuFan, k12V}) {
        sim::board().trace().clear();
        ItemStatus s = p.get(id);
        EXPECT_EQ(s.status, STATUS_FAILED) << std::hex << id;
        EXPECT_EQ(s.value, 0xDEADBEEFu);  // nothing reported
        // Trying for the lock may itself touch ports, so only reads in the window's range 0x0A00
        // to 0x0AFF are ruled out.
        for (const sim::TraceEvent& e : sim::board().trace().events())
            EXPECT_FALSE(e.kind == TraceKind::PortIn && e.address >= 0x0A00 && e.address <= 0x0AFF);
    }
    // The same process reads normally once the lock is free, so the failures came from the lock
    // and left nothing stuck.
    sim::board().firmwareLock().release();
    EXPECT_EQ(p.get(kCpu).status, STATUS_OK);
}

// Lock, window reads, release: nothing else reaches the driver library.
TEST(Sensors, OneReadingIsTheLockAndItsWindowReads) {
    PluginProcess p;
    p.get(kCpu);  // the FACS address is found once and kept
    sim::board().superio().pin(SioReading::CpuFan, 0x05DC);
    sim::board().trace().clear();
    ItemStatus s = p.get(kCpuFan);
    EXPECT_EQ(s.value, 1500u);
    std::vector<std::string> calls;
    // Port reads and maps keep their address. Any other kind of event is listed by name, so an
    // unexpected driver call makes the lists differ.
    for (const sim::TraceEvent& e : sim::board().trace().events()) {
        char text[64];
        if (e.kind == TraceKind::PortIn) snprintf(text, sizeof text, "in 0x%04X", unsigned(e.address));
        else if (e.kind == TraceKind::Map) snprintf(text, sizeof text, "map 0x%X", unsigned(e.address));
        else if (e.kind == TraceKind::Unmap) snprintf(text, sizeof text, "unmap");
        else snprintf(text, sizeof text, "%s", sim::traceKindName(e.kind));
        calls.push_back(text);
    }
    // Taken from the board, so the expected calls hold wherever its tables are placed.
    const uint32_t facs = sim::board().acpiTables().facs;
    char map[32];
    snprintf(map, sizeof map, "map 0x%X", facs);
    // The first map and unmap take the lock and the second pair releases it. Both window bytes of
    // the fan count are read between them, so the two halves come from one locked reading.
    const std::vector<std::string> expected = {"in 0x1800", map, "unmap", "in 0x0A3C", "in 0x0A3D", map, "unmap"};
    EXPECT_EQ(calls, expected);
    // In the ACPI lock word these two bits mean pending and owned.
    EXPECT_EQ(sim::board().globalLockWord() & 3u, 0u);  // released
}

TEST(Sensors, AHostPollingSeesTheBoardMove) {
    // Ripple is set to zero so that the change in load is what moves the temperature.
    PluginProcess p(json{{"superio", {{"thermal", {{"rippleTenthsC", 0}}}}}});
    const int32_t before = int32_t(p.get(kCpu).value);
    sim::board().packagePower().setLoadWatts(sim::board().packagePower().loadWatts() + 40);  // under PL1
    // Two minutes of board time let the temperature settle at the new load.
    sim::board().clock().advance(120000);
    const int32_t after = int32_t(p.get(kCpu).value);
    // 40 W more at 0.45 C per W is 18.0 C, or 180 tenths. The margin of 10 is one degree, the step
    // of the raw reading.
    EXPECT_NEAR(after - before, 180, 10);  // 0.45 C per W, whole degrees
}

}  // namespace
