// The plug-in and the board each keep their own tables of the same hardware:
// the Super I/O's GPIO groups, the PCH's pad groups, the fan headers'
// monitor banks and source selectors, the pads that switch the board's
// rails. These tests drive every pin, pad, header and rail through the
// plug-in and read what the board then does, so that a row that differs
// between the two shows as a pin that does not move.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin/items/fans/fan_headers.h"
#include "plugin/platform/pch_gpio.h"
#include "plugin/platform/superio.h"
#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;
using sim::SioReading;

TEST(BoardTables, EverySuperIoPinFollowsThePlugInAsOutputAndAsInput) {
    sim::resetBoard();
    sim::SuperIo& sio = sim::board().superio();
    for (uint8_t group = 0; group < kSioGpioGroupCount; ++group) {
        for (uint8_t bit = 0; bit < kSioGpioPinsPerGroup; ++bit) {
            const uint8_t pin = uint8_t(group * 10 + bit);
            const uint8_t mask = uint8_t(1u << bit);
            // Outputs: the pin carries the level against a board that pulls the other way.
            sio.setGpioInputs(group, 0x00);
            OemLib::ConfigSioGpio(pin, 0, 1);
            EXPECT_EQ(sio.gpioPins(group) & mask, mask) << "pin " << int(pin) << " driven high";
            EXPECT_TRUE(OemLib::ReadSioGpioLevel(pin)) << "pin " << int(pin);
            sio.setGpioInputs(group, 0xFF);
            OemLib::ConfigSioGpio(pin, 0, 0);
            EXPECT_EQ(sio.gpioPins(group) & mask, 0) << "pin " << int(pin) << " driven low";
            EXPECT_FALSE(OemLib::ReadSioGpioLevel(pin)) << "pin " << int(pin);
            // Input: the board's level again, and the plug-in reads it.
            OemLib::ConfigSioGpio(pin, 1, 0);
            EXPECT_EQ(sio.gpioPins(group) & mask, mask) << "pin " << int(pin) << " released";
            sio.setGpioInputs(group, uint8_t(~mask));
            EXPECT_FALSE(OemLib::ReadSioGpioLevel(pin)) << "pin " << int(pin) << " read as an input";
        }
    }
}

TEST(BoardTables, EveryPchPadFollowsThePlugInAsOutputAndAsInput) {
    sim::resetBoard();
    sim::PchGpio& gpio = sim::board().pchGpio();
    ASSERT_EQ(kPchGpioGroupCount, sim::PchGpio::kGroupCount);
    for (uint32_t group = 0; group < sim::PchGpio::kGroupCount; ++group) {
        EXPECT_EQ(uint32_t{kPchGpioGroups[group].padCount}, sim::PchGpio::kGroups[group].padCount) << "group " << group;
        for (uint32_t index = 0; index < sim::PchGpio::kGroups[group].padCount; ++index) {
            const uint32_t pad = 0x08000000 | group << 16 | index;
            PchGpioSetOutput(pad, 1);
            EXPECT_TRUE(gpio.drivesHigh(pad)) << std::hex << pad;
            PchGpioSetOutput(pad, 0);
            EXPECT_FALSE(gpio.drivesHigh(pad)) << std::hex << pad;
            PchGpioSetInput(pad);
            if (std::optional<bool> header = sim::board().fanHeaders().senseLevel(pad)) {
                EXPECT_EQ(PchGpioGetInput(pad), *header ? 1 : 0) << std::hex << pad << ": a fan header drives it";
                continue;
            }
            for (bool level : {true, false}) {
                gpio.setPinLevel(pad, level);
                EXPECT_EQ(PchGpioGetInput(pad), level ? 1 : 0) << std::hex << pad;
            }
        }
    }
}

// The fan headers by record index, as the board names their fans.
SioReading FanOfRecord(uint8_t record) {
    const std::string label = FanHeaderTable[record].Label;
    if (label == "Chassis Fan 1") return SioReading::Chassis1Fan;
    if (label == "Chassis Fan 2") return SioReading::Chassis2Fan;
    if (label == "Chassis Fan 3") return SioReading::Chassis3Fan;
    if (label == "AIO Pump") return SioReading::PumpFan;
    return SioReading::CpuFan;
}

// Each header the plug-in can steer (records 1-4) takes each source the
// plug-in names, in the bank the board runs that header's fan from.
TEST(BoardTables, EveryHeaderTakesEverySourceThePlugInSelects) {
    constexpr ItemId kSioFanSource = 0x04060022, kMultiSource = 0x040D002B;
    constexpr uint32_t kEnd = 0xFFFFFFFF;
    PluginProcess plugin(json{{"superio", {{"thermal", {{"rippleTenthsC", 0}}}}}});
    sim::SuperIo& sio = sim::board().superio();
    auto set = [&](ItemId id, std::vector<uint32_t> words) {
        return plugin.set(id, 0, 0, words.data(), uint32_t(words.size() * 4)).status;
    };
    for (uint8_t record = 1; record < kFanHeaderCount; ++record) {
        const SioReading fan = FanOfRecord(record);
        // The header's external input, through the push of "SIO Fan Source".
        ASSERT_EQ(set(kSioFanSource, {record, uint32_t(60 + record), kEnd}), STATUS_OK);
        EXPECT_DOUBLE_EQ(sio.fanSourceTemperatureC(fan), 60 + record) << FanHeaderTable[record].Label;
        struct Source {
            uint32_t id;
            double temperature;
        };
        for (const Source& s : {Source{0x06030020, sio.temperatureC(SioReading::BoardTemp)},
                                Source{0x06030012, sio.temperatureC(SioReading::CpuTemp)},
                                Source{0x0406002C, double(60 + record)},  // back to the external input
                                Source{0x12345678, std::numeric_limits<double>::infinity()}}) {
            ASSERT_EQ(set(kMultiSource, {record, s.id, kEnd}), STATUS_OK);
            EXPECT_DOUBLE_EQ(sio.fanSourceTemperatureC(fan), s.temperature)
                << FanHeaderTable[record].Label << " source " << std::hex << s.id;
        }
    }
}

TEST(BoardTables, EveryPadSwitchedRailFollowsItsItem) {
    struct Rail {
        ItemId id;
        const char* rail;
        int32_t baseMv, raisedMv;
    };
    for (const Rail& r : {Rail{0x03020035, "cpu_1v8_small", 1800, 1900}, Rail{0x03020037, "pch_core", 820, 920},
                          Rail{0x03020038, "pch_1v05_primary", 1050, 1150},
                          Rail{0x03020039, "pch_1v8_primary", 1800, 1900}}) {
        PluginProcess plugin;
        ASSERT_EQ(plugin.set(r.id, 1, OPERATION_IMMEDIATE).status, STATUS_OK);
        EXPECT_EQ(sim::board().rails().millivolts(r.rail), r.raisedMv) << r.rail;
        EXPECT_EQ(plugin.get(r.id).value, 1u) << r.rail;
        ASSERT_EQ(plugin.set(r.id, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
        EXPECT_EQ(sim::board().rails().millivolts(r.rail), r.baseMv) << r.rail;
        EXPECT_EQ(plugin.get(r.id).value, 0u) << r.rail;
    }
}

}  // namespace
