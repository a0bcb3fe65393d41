// PCH pad operations against the board's GPIO communities: pad addresses,
// the group table, mode codes, the byte-wise read-modify-writes and pads
// that cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/platform/pch_gpio.h"
#include "sim/board.h"

namespace {

using sim::PchGpio;
using sim::TraceKind;

void Board() {
    sim::resetBoard();
    sim::board().trace().clear();
    sim::clearDebugLines();
}

std::vector<uint64_t> Maps() {
    std::vector<uint64_t> out;
    for (const auto& e : sim::board().trace().events())
        if (e.kind == TraceKind::Map) out.push_back(e.address);
    return out;
}

TEST(PchGpio, PadNumbersGiveTheirDw0AddressAndSayItOnce) {
    Board();
    EXPECT_EQ(PchGpioPadToMmioAddress(0x08000014), 0xE06E0840u);
    EXPECT_EQ(PchGpioPadToMmioAddress(0x08110015), 0xE0690850u);
    EXPECT_EQ(PchGpioPadToMmioAddress(0x0006000A), 0xE06D0920u);  // other top bits are ignored
    EXPECT_EQ(sim::debugLines(),
              (std::vector<std::string>{
                  "PchGpioPadToMmioAddress, GpioPad = 0x8000014, Pid = 0x6E, Offset = 0x840.\r\n",
                  "PchGpioPadToMmioAddress, GpioPad = 0x8110015, Pid = 0x69, Offset = 0x850.\r\n",
                  "PchGpioPadToMmioAddress, GpioPad = 0x6000A, Pid = 0x6D, Offset = 0x920.\r\n"}));
    // Every pad of every group lands where the board decodes that pad.
    for (uint32_t g = 0; g < kPchGpioGroupCount; ++g)
        for (uint32_t p = 0; p < kPchGpioGroups[g].padCount; ++p)
            ASSERT_EQ(PchGpioPadToMmioAddress(0x08000000 | g << 16 | p), PchGpio::dw0Address(g << 16 | p))
                << "group " << g << " pad " << p;
}

TEST(PchGpio, GroupTableRowsArePacked29Bytes) {
    EXPECT_EQ(sizeof(kPchGpioGroups), 20u * 29u);
    const uint16_t row0[12] = {0x00A0, 0x0150, 0x0200, 0x0220, 0x0240, 0x0260,
                               0x0280, 0x02A0, 0x02C0, 0x02E0, 0x0110, 0x0114};
    // Fields of the packed rows are copied out before comparing: a reference
    // to them would be misaligned.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(uint16_t(kPchGpioGroups[0].registerOffsets[i]), row0[i]) << i;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(kPchGpioGroups);
    EXPECT_EQ(bytes[29 * 12], 0x6B);                      // row 12: port ID
    EXPECT_EQ(bytes[29 * 12 + 25] | bytes[29 * 12 + 26] << 8, 0x0A10);  // first pad offset
    EXPECT_EQ(bytes[29 * 12 + 27] | bytes[29 * 12 + 28] << 8, 84);      // pads
    for (uint32_t g = 0; g < kPchGpioGroupCount; ++g) {
        EXPECT_EQ(uint32_t(kPchGpioGroups[g].portId), uint32_t(PchGpio::kGroups[g].portId)) << g;
        EXPECT_EQ(uint32_t(kPchGpioGroups[g].padConfigOffset), uint32_t(PchGpio::kGroups[g].firstPadOffset)) << g;
        EXPECT_EQ(uint32_t(kPchGpioGroups[g].padCount), uint32_t(PchGpio::kGroups[g].padCount)) << g;
    }
}

struct ModeCase {
    uint16_t dw0;
    uint8_t mode;
};

TEST(PchGpio, ModeCodesFollowDw0Bits9_8And0) {
    for (ModeCase c : {ModeCase{0x0201, 0x11}, ModeCase{0x0200, 0x10}, ModeCase{0x0100, 0x01}, ModeCase{0x0101, 0x01},
                       ModeCase{0x0300, 0x03}, ModeCase{0x0000, 0x00}, ModeCase{0x0001, 0x00}}) {
        Board();
        sim::board().pchGpio().setDw0(0x000B000D, 0x44000000u | c.dw0);
        EXPECT_EQ(PchGpioGetMode(0x080B000D), c.mode) << std::hex << c.dw0;
    }
}

TEST(PchGpio, SetOutputEnablesTheOutputThenDrivesTheLevel) {
    Board();
    PchGpioSetOutput(0x08000014, 1);
    EXPECT_EQ(sim::board().pchGpio().dw0(0x00000014), 0x44000201u);
    EXPECT_EQ(PchGpioGetMode(0x08000014), kPadModeOutputHigh);
    EXPECT_EQ(sim::board().rails().millivolts("cpu_1v8_small"), 1900);
    // Four accesses for the set and one for the mode, each in its own
    // window of the pad's page, each computing the address afresh.
    EXPECT_EQ(Maps(), std::vector<uint64_t>(5, 0xE06E0000));
    EXPECT_EQ(sim::debugLines().size(), 5u);
}

TEST(PchGpio, OnlyTheLowByteOfTheLevelCounts) {
    Board();
    uint32_t level = 0x100;
    PchGpioSetOutput(0x08000014, level);
    EXPECT_EQ(PchGpioGetMode(0x08000014), kPadModeOutputLow);
}

TEST(PchGpio, SetInputEnablesTheInputAndDisablesTheOutput) {
    Board();
    sim::board().pchGpio().setDw0(0x00000013, 0x44000201);
    PchGpioSetInput(0x08000013);
    EXPECT_EQ(sim::board().pchGpio().dw0(0x00000013), 0x44000101u);  // the output level byte is left alone
    EXPECT_EQ(sim::board().rails().millivolts("pch_core"), 820);
}

TEST(PchGpio, GetInputReadsTheLevelAtThePin) {
    Board();
    EXPECT_EQ(PchGpioGetInput(0x080B000D), 1);  // fan sense pad, PWM
    sim::board().superio().setConfigRegister(0x0D, 0xE1, 0x01);  // its header goes to DC
    EXPECT_EQ(PchGpioGetInput(0x080B000D), 0);
}

TEST(PchGpio, AnUnmappablePadIsLeftAloneAndReadsZero) {
    Board();
    sim::board().pchGpio().setDw0(0x00000014, 0x44000201);
    sim::board().faults().failMapsIn(0xE06E0000, 0xE06E0FFF);
    PchGpioSetInput(0x08000014);
    PchGpioSetOutput(0x08000014, 0);
    EXPECT_EQ(PchGpioGetMode(0x08000014), 0);
    EXPECT_EQ(PchGpioGetInput(0x08000014), 0);
    sim::board().faults().clear();
    EXPECT_EQ(sim::board().pchGpio().dw0(0x00000014), 0x44000201u);
}

TEST(PchGpio, GroupsOf20AndAboveAddressNothing) {
    Board();
    EXPECT_EQ(PchGpioPadToMmioAddress(0x08140000), kPchGpioNoPad);
    EXPECT_EQ(PchGpioPadToMmioAddress(0x08FF0001), kPchGpioNoPad);
    PchGpioSetOutput(0x08140000, 1);
    PchGpioSetInput(0x08140000);
    EXPECT_EQ(PchGpioGetMode(0x08140000), 0);
    EXPECT_EQ(PchGpioGetInput(0x08140000), 0);
    EXPECT_TRUE(Maps().empty());
    EXPECT_TRUE(sim::debugLines().empty());
}

}  // namespace
