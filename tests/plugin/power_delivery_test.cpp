// Power-delivery items of group 0x0E on the board: the starting selection
// from the OCMR variable, load-line table matches, the power-phase rows
// with their masks, every register access inside the ACPI global lock, and
// the graphics item hidden without integrated graphics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;

constexpr ItemId kLoadLine = 0x0E080020;
constexpr ItemId kPhase = 0x0E080026;
constexpr ItemId kGraphicsLoadLine = 0x0E08002A;
// First port of the SMBus host controller. The lock test counts the 0x20 ports from here, 0xEFA0
// to 0xEFBF, as regulator traffic.
constexpr uint16_t kSmbusBase = 0xEFA0;

const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");

// A board whose OCMR variable and regulator registers are as given.
json Board(json ocmrBytes, json vrRegisters = json::object()) {
    // Both objects are keyed by a hex offset or register number written as text. Values may be
    // numbers or hex strings, as the tests below use both.
    return {{"variables", {{"VARSTORE_OCMR_SETTINGS_NAME", {{"bytes", std::move(ocmrBytes)}}}}},
            {"smbus", {{"vr", {{"registers", std::move(vrRegisters)}}}}}};
}

sim::VrController& Vr() { return sim::board().vr(); }

uint8_t Ocmr(uint32_t offset) {
    uint32_t v = 0;
    sim::board().variables().readField(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, offset, 1, v);
    return uint8_t(v);
}

// Values count from 0 and labels from 1, so value 0 of the load-line item is "Level 1". The
// descriptor offers seven options, although the item also reads and accepts a value 7.
TEST(PowerDelivery, DescriptorsAndOptionLabels) {
    PluginProcess plugin;
    ItemInfo header = plugin.info(0x0E0600A0);
    EXPECT_EQ(header.flags, ITEM_FLAG_DISABLED);
    EXPECT_EQ(plugin.get(0x0E0600A0).value, 3u);
    ItemInfo ll = plugin.info(kLoadLine);
    EXPECT_STREQ(ll.label, "CPU Load-line Calibration");
    ASSERT_EQ(ll.count, 7u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(std::string(ll.options[i]), "Level " + std::to_string(i + 1));
    ItemInfo phase = plugin.info(kPhase);
    EXPECT_STREQ(phase.label, "CPU Power Phase Control");
    ASSERT_EQ(phase.count, 2u);
    EXPECT_STREQ(phase.options[0], "Standard");
    EXPECT_STREQ(phase.options[1], "Extreme");
    ItemInfo gfx = plugin.info(kGraphicsLoadLine);
    EXPECT_STREQ(gfx.label, "CPU Graphics Load-line Calibration");
    EXPECT_EQ(gfx.options, ll.options);  // the same array
}

// One starting state: the byte stored at offset 0x4A3, the contents of registers 0x0D and 0x0E,
// and the value that a get must then report.
struct LoadLineCase {
    const char* what;
    uint8_t stored;
    uint8_t reg0D, reg0E;
    uint32_t value;
};

class LoadLineGet : public ::testing::TestWithParam<LoadLineCase> {};

// A get has two sources. If both registers hold the same table byte, its index is the value;
// otherwise the value falls back to the selection taken from the variable.
TEST_P(LoadLineGet, RegistersThatMatchATableEntryWinOverTheSelection) {
    const LoadLineCase& c = GetParam();
    PluginProcess plugin(Board({{"0x4A3", c.stored}}, {{"0x0D", c.reg0D}, {"0x0E", c.reg0E}}));
    ItemStatus s = plugin.get(kLoadLine);
    EXPECT_EQ(s.status, STATUS_OK) << c.what;
    EXPECT_EQ(s.value, c.value) << c.what;
}

// The stored byte is one-based, so 3 reads as 2, while 0 and 1 both read as 0 and nothing goes
// below zero. In the matching cases the stored byte would give a different value from the
// registers, which shows the source used: with 6 stored, two 0x99 bytes give 2, but 0x99 beside
// 0x88 gives 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadLineGet,
    ::testing::Values(LoadLineCase{"no match: the one-based variable", 3, 0x12, 0x12, 2},
                      LoadLineCase{"both 0x99", 6, 0x99, 0x99, 2},
                      LoadLineCase{"0x99 and 0x88 disagree", 6, 0x99, 0x88, 5},
                      LoadLineCase{"stored 0 is the first option", 0, 0x12, 0x12, 0},
                      LoadLineCase{"stored 1 is the first option", 1, 0x12, 0x12, 0},
                      LoadLineCase{"both 0x00", 1, 0x00, 0x00, 7},
                      LoadLineCase{"both 0xEE", 5, 0xEE, 0xEE, 0}));

TEST(PowerDelivery, GraphicsLoadLineReadsRegister0x2E) {
    // One register decides here, unlike the CPU item's pair. The stored 2 would mean value 1, so
    // the 5 can only come from 0x44.
    PluginProcess plugin(Board({{"0x4B0", 2}}, {{"0x2E", "0x44"}}));
    EXPECT_EQ(plugin.get(kGraphicsLoadLine).value, 5u);
    // 0x13 is in no table entry, so the next get drops back to the stored selection. This also
    // shows that the register is read again at each get.
    Vr().setReg(0x2E, 0x13);
    EXPECT_EQ(plugin.get(kGraphicsLoadLine).value, 1u);
}

TEST(PowerDelivery, LoadLineSetWritesBothRegistersAndNeverTheVariable) {
    PluginProcess plugin;
    // Value 7 lies past the seven labels but is still accepted, and it writes 0x00 to both
    // registers. Value 8 is the first one refused.
    EXPECT_EQ(plugin.set(kLoadLine, 7, 0).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x0D), 0x00);
    EXPECT_EQ(Vr().reg(0x0E), 0x00);
    // The registers are written both with no operation flags and with these two, so a set does not
    // depend on them.
    EXPECT_EQ(plugin.set(kLoadLine, 1, OPERATION_APPLY | OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x0D), 0xCC);
    EXPECT_EQ(Vr().reg(0x0E), 0xCC);
    // The graphics register and the stored byte keep their starting contents: a CPU load-line set
    // touches neither.
    EXPECT_EQ(Vr().reg(0x2E), 0x88);
    EXPECT_EQ(Ocmr(0x4A3), 4);
    EXPECT_EQ(plugin.get(kLoadLine).value, 1u);

    // The write count is taken before the refused values, to show that they are rejected before
    // anything reaches the regulator.
    uint64_t writes = Vr().writes();
    EXPECT_EQ(plugin.set(kLoadLine, 8, 0).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(kGraphicsLoadLine, 8, 0).status, STATUS_FAILED);
    EXPECT_EQ(Vr().writes(), writes);

    EXPECT_EQ(plugin.set(kGraphicsLoadLine, 4, 0).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x2E), 0x66);
    EXPECT_EQ(Vr().reg(0x0D), 0xCC);
}

TEST(PowerDelivery, ExtremePhaseRowSetsItsBitsUnderTheMasks) {
    // The registers start with bits that the row does not own, so a plain overwrite would show.
    // Register 0x04 starts at 7 to prove that the row clears it.
    PluginProcess plugin(Board(json::object(), {{"0x05", "0xFF"}, {"0x1D", "0x40"}, {"0x1E", "0x20"}, {"0x04", 7}}));
    EXPECT_EQ(plugin.set(kPhase, 1, 0).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x01), 0x33);
    EXPECT_EQ(Vr().reg(0x02), 0x33);
    EXPECT_EQ(Vr().reg(0x03), 0x19);
    EXPECT_EQ(Vr().reg(0x04), 0x00);
    EXPECT_EQ(Vr().reg(0x05), 0x8F);  // bits 4-6 cleared, the rest kept
    EXPECT_EQ(Vr().reg(0x06), 0x00);
    EXPECT_EQ(Vr().reg(0x0B), 0x33);
    EXPECT_EQ(Vr().reg(0x0C), 0x33);
    // Only bit 5 is added here, 0x40 to 0x60, and only bit 4 in register 0x1E, 0x20 to 0x30. The
    // bits already set survive.
    EXPECT_EQ(Vr().reg(0x1D), 0x60);
    EXPECT_EQ(Vr().reg(0x1E), 0x30);
    EXPECT_EQ(plugin.get(kPhase).value, 1u);

    EXPECT_EQ(plugin.set(kPhase, 0, 0).status, STATUS_OK);
    for (uint8_t r : {0x01, 0x02, 0x03, 0x04, 0x06}) EXPECT_EQ(Vr().reg(r), 0x00) << int(r);
    // Going back to Standard clears just the bit that Extreme had set, in this register and in
    // 0x1E.
    EXPECT_EQ(Vr().reg(0x1D), 0x40);
    EXPECT_EQ(Vr().reg(0x1E), 0x20);
    // Bits 4-6 stay clear: the Standard row does not bring back what register 0x05 held before the
    // Extreme row.
    EXPECT_EQ(Vr().reg(0x05), 0x8F);
    EXPECT_EQ(plugin.get(kPhase).value, 0u);
}

// The settings act on the rail: under a 48 W load (40 A at 1200 mV, one
// phase of 0.8 milliohm) VCORE droops by the level's load-line and the
// phases' share, and the monitor's VCORE sensor shows it.
TEST(PowerDelivery, LoadLineAndPhasesSetVcoreUnderLoad) {
    constexpr ItemId kVcoreSensor = 0x06020011;
    struct Case {
        const char* what;
        ItemId id;
        uint32_t value;
        int32_t millivolts;  // the regulator's loaded output
    };
    const Case cases[] = {
        {"Level 1: 0xEE, 1.19 milliohms", kLoadLine, 0, 1120},  // 40 A x 1.99 = 79.6 mV
        {"Level 4: 0x88", kLoadLine, 3, 1141},
        {"Level 7: 0x22", kLoadLine, 6, 1161},
        {"Extreme: all eight phases", kPhase, 1, 1169},  // 40 A x (0.68 + 0.1)
        {"Standard", kPhase, 0, 1141},
    };
    // Each case gets a new process and so starts from the default settings. The phase cases
    // therefore run at the default load-line, which is why "Standard" and "Level 4" expect the
    // same 1141 mV.
    for (const Case& c : cases) {
        PluginProcess plugin(json{{"power", {{"loadWatts", 48}}}});
        ASSERT_EQ(plugin.set(c.id, c.value, 0).status, STATUS_OK) << c.what;
        EXPECT_EQ(Vr().coreMillivoltsUnderLoad(sim::board().packagePower().drawMilliwatts()), c.millivolts) << c.what;
        ItemStatus s = plugin.get(kVcoreSensor);
        EXPECT_EQ(s.status & 0xFF, STATUS_OK) << c.what;
        // What the monitor measures: the rail through 100/909 at 8 mV a count.
        const long count = std::lround(c.millivolts * 909.0 / 1009.0 / 8.0);
        // The sensor reports whole counts scaled back up, so it can differ from the rail by a few
        // millivolts. For 1120 mV the divider leaves about 1009 mV, which is 126 counts, and 126 x
        // 8 x 1009 / 909 gives 1119.
        EXPECT_EQ(int32_t(s.value), int32_t(std::lround(count * 8 * 1009.0 / 909.0))) << c.what;
    }
}

// Value 3 has no option label, yet it is accepted and becomes the selection without any register
// write. Value 2 lies between valid ones and must still fail, so a simple upper limit would not do
// as the check.
TEST(PowerDelivery, PhaseValue3IsAcceptedAndWritesNothing) {
    PluginProcess plugin;
    uint64_t writes = Vr().writes();
    EXPECT_EQ(plugin.set(kPhase, 3, 0).status, STATUS_OK);
    EXPECT_EQ(Vr().writes(), writes);
    EXPECT_EQ(plugin.get(kPhase).value, 3u);
    for (uint32_t bad : {2u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(plugin.set(kPhase, bad, 0).status, STATUS_FAILED) << bad;
        // A refused value must leave the earlier selection in place.
        EXPECT_EQ(plugin.get(kPhase).value, 3u);
    }
    EXPECT_EQ(Vr().writes(), writes);
}

// Every regulator access of a get or set lies between the lock's taking and
// its release (the FACS is mapped for each), and the lock is free after.
TEST(PowerDelivery, RegisterAccessesHappenUnderTheGlobalLock) {
    PluginProcess plugin;
    const uint64_t facs = sim::board().acpiTables().facs;
    // 0 is a get, 1 a phase set and 2 a graphics load-line set, so reads and writes are both
    // covered.
    for (auto op : {0, 1, 2}) {
        // Clearing the trace leaves only this operation's events, so the positions below belong to
        // it alone.
        sim::board().trace().clear();
        if (op == 0) plugin.get(kLoadLine);
        if (op == 1) plugin.set(kPhase, 1, 0);
        if (op == 2) plugin.set(kGraphicsLoadLine, 2, 0);
        const auto& events = sim::board().trace().events();
        // The starting values make a missing lock fail: with no FACS mapping, firstFacs stays at
        // the event count and lastFacs at 0, and both comparisons below are false.
        size_t firstFacs = events.size(), lastFacs = 0, firstPort = events.size(), lastPort = 0, ports = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            if (e.kind == sim::TraceKind::Map && e.address == facs) {
                firstFacs = std::min(firstFacs, i);
                lastFacs = i;
            }
            bool smbusPort = (e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut) &&
                             e.address >= kSmbusBase && e.address < kSmbusBase + 0x20;
            if (smbusPort) {
                ++ports;
                firstPort = std::min(firstPort, i);
                lastPort = i;
            }
        }
        // Without any port access the order checks would prove nothing, so the test stops here.
        ASSERT_GT(ports, 0u) << op;
        EXPECT_LT(firstFacs, firstPort) << op;
        EXPECT_GT(lastFacs, lastPort) << op;
        // The low two bits of the ACPI global lock are pending and owned. Both must be clear once
        // the operation has returned.
        EXPECT_EQ(sim::board().globalLockWord() & 3, 0u) << op;
    }
}

TEST(PowerDelivery, WithoutTheLockNothingIsTouched) {
    PluginProcess plugin(Board({{"0x4A3", 3}}, {{"0x0D", "0x99"}, {"0x0E", "0x99"}}));
    sim::board().faults().holdGlobalLock(std::nullopt);
    uint64_t writes = Vr().writes();
    // Counts the bus cycles to the regulator's address, so that a stray read shows up as well as a
    // write.
    uint64_t cycles = sim::board().smbus()->cyclesTo(0x20);
    ItemStatus s = plugin.get(kLoadLine);
    EXPECT_EQ(s.status, STATUS_FAILED);
    EXPECT_EQ(s.value, 2u);  // the selection, not the registers' 0x99
    EXPECT_EQ(plugin.set(kLoadLine, 5, 0).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(kPhase, 1, 0).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(kGraphicsLoadLine, 1, 0).status, STATUS_FAILED);
    EXPECT_EQ(Vr().writes(), writes);
    EXPECT_EQ(sim::board().smbus()->cyclesTo(0x20), cycles);
}

// A failed read must not pass for a register holding 0x00, because 0x00 is a table entry and would
// be reported as value 7. The get fails instead and carries the stored selection, 3 - 1 = 2.
TEST(PowerDelivery, ARegulatorThatDoesNotAnswerIsAFailureNotLevel8) {
    PluginProcess plugin(Board({{"0x4A3", 3}}));
    sim::board().faults().failSmbusCycles(sim::SmbusFault::Nak, 1, 0x20);
    ItemStatus s = plugin.get(kLoadLine);
    EXPECT_EQ(s.status, STATUS_FAILED);
    EXPECT_EQ(s.value, 2u);
    // The failure path has to release the lock too, or later operations could not take it.
    EXPECT_EQ(sim::board().globalLockWord() & 3, 0u);

    // A phase row that the regulator refuses part-way keeps the old selection.
    EXPECT_EQ(plugin.set(kPhase, 0, 0).status, STATUS_OK);
    sim::board().faults().failSmbusCycles(sim::SmbusFault::BusError, 1, 0x20);
    EXPECT_EQ(plugin.set(kPhase, 1, 0).status, STATUS_FAILED);
    EXPECT_EQ(plugin.get(kPhase).value, 0u);
    EXPECT_EQ(Vr().reg(0x1D) & 0x20, 0);  // its read failed: not rewritten from 0
    // Bit 6 is still there. Setting bit 5 on a value wrongly taken as 0 would have left 0x20.
    EXPECT_EQ(Vr().reg(0x1D), 0x40);
}

TEST(PowerDelivery, GraphicsLoadLineIsInternalWithoutIntegratedGraphics) {
    {
        PluginProcess plugin(json{{"cpu", {{"integratedGraphics", false}}}});
        auto lines = plugin.debugLines();
        // The whole line is compared, including the space before the line ending.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "IGD_OR_OGD = 0 \r\n"), 3);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "register internal item 0E08002A\r\n"), lines.end());
        EXPECT_EQ(plugin.find(kGraphicsLoadLine), nullptr);
        size_t group0E = 0;
        for (const MoraxTriple& t : plugin.triples()) {
            ItemInfo info{};
            t.info(&info);
            // The top byte of an ID is its group. The comparison adds 1 for each match.
            group0E += info.id >> 24 == 0x0E;
        }
        EXPECT_EQ(group0E, 3u);  // the header and two items
    }
    PluginProcess withGraphics;  // a new process, after the first one ended
    auto lines = withGraphics.debugLines();
    // The second process must not inherit the first one's graphics result: the message is gone and
    // the item can be found again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "IGD_OR_OGD = 0 \r\n"), 0);
    EXPECT_NE(withGraphics.find(kGraphicsLoadLine), nullptr);
}

}  // namespace
