// The fan header table and the three low-speed control switches: the
// header search, the sense inputs a get reports, and what a set does to the
// Super I/O control bits and the headers' switch pins.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/items/fans/fan_headers.h"
#include "tests/plugin/board_readback.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace readback;

constexpr ItemId kSys = 0x040D007D;
constexpr ItemId kAux1 = 0x040D006D;
constexpr ItemId kAux2 = 0x040D005D;

TEST(FanHeaderTable, RecordsAndTheSearchByFanNumber) {
    struct Want {
        const char* label;
        uint8_t bank, fanNumber, pinA, pinB, lowSpeed;
        uint32_t sensePad;
    };
    const Want want[] = {{"CPU Fan", 2, 0, 0, 0, 0, 0},
                         {"Chassis Fan 1", 1, 1, 50, 52, 2, 0x080B000D},
                         {"Chassis Fan 2", 8, 3, 26, 27, 2, 0x08070011},
                         {"Chassis Fan 3", 9, 4, 44, 45, 2, 0x080B0009},
                         {"AIO Pump", 10, 5, 34, 0, 0, 0x08050015}};
    for (uint8_t i = 0; i < kFanHeaderCount; ++i) {
        const FanHeader& h = FanHeaderTable[i];
        EXPECT_EQ(h.Tag, 0x68);
        EXPECT_EQ(h.Index, i);
        EXPECT_STREQ(h.Label, want[i].label);
        EXPECT_EQ(h.HwmBank, want[i].bank);
        EXPECT_EQ(h.FanNumber, want[i].fanNumber);
        EXPECT_EQ(h.SwitchPinA, want[i].pinA);
        EXPECT_EQ(h.SwitchPinB, want[i].pinB);
        EXPECT_EQ(h.LowSpeedControl, want[i].lowSpeed);
        EXPECT_EQ(h.SwitchPinBType, want[i].lowSpeed);  // the switchable headers have Super I/O pins B
        EXPECT_EQ(uint32_t{h.SensePad}, want[i].sensePad);  // a packed field: compared by value
        EXPECT_EQ(h.SenseType, kFanSensePchPad);
        EXPECT_EQ(FindFanHeader(want[i].fanNumber), &h);
    }
    EXPECT_EQ(FindFanHeader(2), nullptr);
    EXPECT_EQ(FindFanHeader(6), nullptr);

    // Curves: (T, D) pairs; the pump's lists differ, list 8 of the pump is its list 1.
    const uint8_t cpuList1[8] = {20, 60, 45, 70, 60, 85, 70, 100};
    const uint8_t fanList4[8] = {30, 20, 50, 40, 70, 70, 75, 100};
    const uint8_t pumpList1[8] = {20, 80, 50, 85, 60, 90, 70, 100};
    EXPECT_EQ(memcmp(FanHeaderTable[0].CurveData, cpuList1, 8), 0);
    EXPECT_EQ(memcmp(FanHeaderTable[3].CurveData + 24, fanList4, 8), 0);
    EXPECT_EQ(memcmp(FanHeaderTable[2].CurveData + 48, cpuList1, 8), 0);  // list 7 = list 1
    EXPECT_EQ(memcmp(FanHeaderTable[4].CurveData, pumpList1, 8), 0);
    EXPECT_EQ(memcmp(FanHeaderTable[4].CurveData + 56, pumpList1, 8), 0);
    EXPECT_EQ(FanHeaderTable[4].Unused46[18], 4);
    EXPECT_EQ(FanHeaderTable[1].Unused99[0], 0xC8);
    EXPECT_EQ(FanHeaderTable[4].Unused99[0], 0x00);
}

// A switch set: the two data bytes in the first word of the host buffer.
ItemStatus SetSwitch(const PluginProcess& plugin, ItemId id, uint8_t sw, uint8_t mode, uint32_t bufferSize = 8) {
    uint32_t words[2] = {uint32_t(sw) | uint32_t(mode) << 8, ITEM_LIST_END};
    return plugin.set(id, 0x5A5A, OPERATION_APPLY, words, bufferSize);
}

// Board state before a switch set: control registers with every bit set,
// GPIO groups 2, 4 and 5 disabled, all pins inputs.
void PresetChip() {
    sim::SuperIo& sio = sim::board().superio();
    sio.setConfigRegister(0x0D, 0xE1, 0xFF);
    sio.setConfigRegister(0x0D, 0x2C, 0xFF);
    sim::board().trace().clear();
}

struct PinWant {
    unsigned pin;
    bool output;
    uint8_t level;
};

void ExpectPins(const std::vector<PinWant>& pins, const char* what) {
    sim::SuperIo& sio = sim::board().superio();
    for (const PinWant& p : pins) {
        const unsigned group = p.pin / 10, bit = p.pin % 10;
        EXPECT_TRUE(sio.gpioGroupEnabled(group)) << what << " pin " << p.pin;
        EXPECT_EQ((sio.gpioDirection(group) >> bit & 1) == 0, p.output) << what << " pin " << p.pin;
        if (p.output) {
            EXPECT_EQ(sio.gpioPins(group) >> bit & 1, p.level) << what << " pin " << p.pin;
        }
    }
}

TEST(LowSpeedControlSwitch, Aux1PwmClearsItsBitsDrivesPinAHighAndMakesPinBAnInput) {
    PluginProcess plugin;
    PresetChip();
    size_t before = plugin.debugLines().size();
    ItemStatus s = SetSwitch(plugin, kAux1, 0, 1);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.bufferSize, 18u);
    sim::SuperIo& sio = sim::board().superio();
    EXPECT_EQ(sio.configRegister(0x0D, 0xE1), 0xF7);
    EXPECT_EQ(sio.configRegister(0x0D, 0x2C), 0xF7);
    ExpectPins({{26, true, 1}, {27, false, 0}}, "AUX1 PWM");
    std::vector<std::string> lines = LinesFrom(plugin.debugLines(), before);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Group04 EQ mode - SetItem 0x40D006D.\r\n");
    EXPECT_EQ(lines[1], "PWM MODE\r\n");
    EXPECT_TRUE(Contains(lines, "OemLib::ConfigSioGpio, Pin = 26, InOut = 0, Level = 1.\r\n"));
    EXPECT_TRUE(Contains(lines, "OemLib::ConfigSioGpio, Pin = 27, InOut = 1, Level = 0.\r\n"));
    // The two control bits are cleared in one configuration sequence each,
    // before any pin is touched.
    std::vector<SioAccess> a = SioAccesses();
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(std::vector<SioAccess>(a.begin(), a.begin() + 4),
              (std::vector<SioAccess>{SioR(0x0D, 0xE1, 0xFF), SioW(0x0D, 0xE1, 0xF7), SioR(0x0D, 0x2C, 0xFF),
                                      SioW(0x0D, 0x2C, 0xF7)}));
}

TEST(LowSpeedControlSwitch, SysOnSetsItsBitAndChangesNoPin) {
    for (uint8_t mode : {0, 1, 7}) {
        PluginProcess plugin;
        sim::board().superio().setConfigRegister(0x0D, 0xE1, 0x00);
        sim::board().trace().clear();
        ItemStatus s = SetSwitch(plugin, kSys, 1, mode);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.bufferSize, 18u);
        EXPECT_EQ(SioAccesses(), (std::vector<SioAccess>{SioR(0x0D, 0xE1, 0x00), SioW(0x0D, 0xE1, 0x01)}))
            << "mode " << int(mode);
    }
}

TEST(LowSpeedControlSwitch, Aux2DcClearsItsBitAndDrivesBothPinsLow) {
    PluginProcess plugin;
    PresetChip();
    // Latches high beforehand, so the low levels are the set's doing.
    sim::board().superio().setConfigRegister(0x09, 0xF1, 0xFF);
    size_t before = plugin.debugLines().size();
    ItemStatus s = SetSwitch(plugin, kAux2, 0, 0);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.bufferSize, 18u);
    EXPECT_EQ(sim::board().superio().configRegister(0x0D, 0xE1), 0xEF);
    EXPECT_EQ(sim::board().superio().configRegister(0x0D, 0x2C), 0xFF);  // only AUX1 touches 0x2C
    ExpectPins({{44, true, 0}, {45, true, 0}}, "AUX2 DC");
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), before), "DC Mode\r\n"));
}

TEST(LowSpeedControlSwitch, OtherSwitchOrModeBytesChangeNoPin) {
    struct Case {
        uint8_t sw, mode;
        std::vector<SioAccess> accesses;
    };
    const Case cases[] = {
        {0, 2, {SioR(0x0D, 0xE1, 0xFF), SioW(0x0D, 0xE1, 0xFE)}},  // bit cleared, pins left
        {2, 0, {}},                                                 // no change at all
    };
    for (const Case& c : cases) {
        PluginProcess plugin;
        PresetChip();
        ItemStatus s = SetSwitch(plugin, kSys, c.sw, c.mode);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(SioAccesses(), c.accesses) << int(c.sw) << "," << int(c.mode);
    }
}

TEST(LowSpeedControlSwitch, FailedSetsLeaveBufferSize18AndTheChipAlone) {
    PluginProcess plugin;
    PresetChip();
    uint32_t word = 0x0100;
    struct Case {
        const char* what;
        uint32_t* buffer;
        uint32_t bufferSize;
        int32_t status;
    };
    // A buffer that cannot hold the two data bytes is not read.
    for (const Case& c : {Case{"one byte", &word, 1, STATUS_BUFFER_TOO_SMALL},
                          Case{"no buffer", nullptr, 64, STATUS_BUFFER_TOO_SMALL}}) {
        ItemStatus s = plugin.set(kAux1, 0, OPERATION_APPLY, c.buffer, c.bufferSize);
        EXPECT_EQ(s.status, c.status) << c.what;
        EXPECT_EQ(s.bufferSize, 18u) << c.what;
    }
    sim::board().faults().holdGlobalLock(std::nullopt);
    ItemStatus s = SetSwitch(plugin, kAux1, 0, 1, 2);
    EXPECT_EQ(s.status, STATUS_FAILED);
    EXPECT_EQ(s.bufferSize, 18u);
    EXPECT_TRUE(SioAccesses().empty());
}

// The sense pads carry the header's drive mode; here the chip's low-speed
// control outputs set it.
TEST(LowSpeedControlSwitch, GetReportsTheSensePadLevel) {
    struct Case {
        ItemId id;
        uint8_t lowSpeedBits;  // device 0x0D register 0xE1
        uint32_t level;
    };
    for (const Case& c : {Case{kSys, 0x00, 1}, Case{kSys, 0x01, 0}, Case{kAux1, 0x08, 0}, Case{kAux2, 0x09, 1},
                          Case{kAux2, 0x10, 0}}) {
        PluginProcess plugin;
        sim::board().superio().setConfigRegister(0x0D, 0xE1, c.lowSpeedBits);
        sim::board().trace().clear();
        size_t before = plugin.debugLines().size();
        ItemStatus s = plugin.get(c.id);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, c.level) << std::hex << c.id << " 0xE1 = " << int(c.lowSpeedBits);
        char head[64];
        snprintf(head, sizeof head, "Group04 EQ mode - GetItem 0x%X, ", c.id);
        EXPECT_EQ(LinesFrom(plugin.debugLines(), before).front(), head);
        EXPECT_EQ(plugin.debugLines().back(), "Mode " + std::to_string(c.level) + " (PWM=1, DC=0).\r\n");
        EXPECT_TRUE(SioAccesses().empty());  // the PCH pad, not the Super I/O
    }
}

// What a set does to the header: DC drive or PWM drive, or the chip's own
// low-speed control; the sense pad follows and so does the fan. Three-wire
// fans at 40 % duty: full speed with PWM drive (12 V on the power pin),
// 40 % with DC drive.
TEST(LowSpeedControlSwitch, TheHeaderFollowsASetAndTheNextGetReportsIt) {
    struct Header {
        ItemId id;
        sim::SioReading fan;
    };
    struct Step {
        uint8_t sw, mode;
        uint32_t value;
        double rpm;
    };
    const Step steps[] = {{0, 0, 0, 600}, {0, 1, 1, 1500}, {1, 1, 0, 600}, {0, 1, 1, 1500}, {0, 0, 0, 600}};
    json fan = {{"maxRpm", 1500}, {"followCurve", false}, {"dutyPercent", 40}, {"pwmInput", false}};
    json profile = {{"superio", {{"fans", {{"chassisFan1", fan}, {"chassisFan2", fan}, {"chassisFan3", fan}}}}}};
    for (const Header& h : {Header{kSys, sim::SioReading::Chassis1Fan}, Header{kAux1, sim::SioReading::Chassis2Fan},
                            Header{kAux2, sim::SioReading::Chassis3Fan}}) {
        PluginProcess plugin(profile);
        for (const Step& st : steps) {
            ASSERT_EQ(SetSwitch(plugin, h.id, st.sw, st.mode).status, STATUS_OK);
            ItemStatus s = plugin.get(h.id);
            EXPECT_EQ(s.status, STATUS_OK);
            EXPECT_EQ(s.value, st.value) << std::hex << h.id << " after (" << int(st.sw) << ", " << int(st.mode) << ")";
            sim::board().clock().advance(60000);
            EXPECT_NEAR(sim::board().superio().fanRpm(h.fan), st.rpm, 0.01)
                << std::hex << h.id << " after (" << int(st.sw) << ", " << int(st.mode) << ")";
        }
    }
}

TEST(LowSpeedControlSwitch, DescriptorsInChainOrder) {
    PluginProcess plugin;
    const char* labels[] = {"SYS Fan Low Speed Control Switch", "AUX1 Fan Low Speed Control Switch",
                            "AUX2 Fan Low Speed Control Switch"};
    int i = 0;
    for (ItemId id : {kSys, kAux1, kAux2}) {
        ItemInfo info = plugin.info(id);
        EXPECT_STREQ(info.label, labels[i++]);
        EXPECT_EQ(info.flags, ITEM_FLAG_08000000);
        EXPECT_EQ(info.count, 0u);
    }
}

}  // namespace
