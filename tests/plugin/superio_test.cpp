// Super I/O access from the plug-in's side: the port sequences of the
// configuration and hardware-monitor layers, and GPIO pins as the chip's
// registers and pins show them afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/platform/superio.h"
#include "sim/board.h"

namespace {

using sim::TraceKind;

// One port access: 'o' out or 'i' in, the port, the byte.
struct PortAccess {
    char dir;
    uint16_t port;
    uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The cast to int
// makes the byte print as a number instead of a character.
void PrintTo(const PortAccess& a, std::ostream* os) {
    *os << a.dir << " 0x" << std::hex << a.port << " 0x" << int(a.value);
}

// Takes port events without filtering by address, so an exact comparison also catches accesses to
// unrelated ports.
std::vector<PortAccess> Ports() {
    std::vector<PortAccess> out;
    for (const auto& e : sim::board().trace().events()) {
        if (e.kind == TraceKind::PortOut) out.push_back({'o', uint16_t(e.address), uint8_t(e.value)});
        if (e.kind == TraceKind::PortIn) out.push_back({'i', uint16_t(e.address), uint8_t(e.value)});
    }
    return out;
}

// The accesses of one configuration sequence on (device, reg) with the
// middle steps given.
std::vector<PortAccess> Sequence(uint8_t device, uint8_t reg, std::vector<PortAccess> middle) {
    // Writing 0x87 twice to the index port 0x2E opens configuration mode, register 0x07 selects
    // the logical device through the data port 0x2F, and the register index follows. Writing 0xAA
    // at the end closes the mode again. The caller supplies only the data port accesses in
    // between.
    std::vector<PortAccess> s = {{'o', 0x2E, 0x87}, {'o', 0x2E, 0x87}, {'o', 0x2E, 0x07}, {'o', 0x2F, device},
                                 {'o', 0x2E, reg}};
    s.insert(s.end(), middle.begin(), middle.end());
    s.push_back({'o', 0x2E, 0xAA});
    return s;
}

size_t Sequences() {
    size_t n = 0;
    // Each sequence closes with one 0xAA on the index port, so counting these counts sequences. It
    // would miscount if a case selected a register with index 0xAA.
    for (const PortAccess& a : Ports()) n += a.dir == 'o' && a.port == 0x2E && a.value == 0xAA;
    return n;
}

std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : sim::debugLines()) out.push_back(l);
    return out;
}

class SuperIoAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh board per test keeps bank, direction and latch values from leaking between
        // cases. The debug lines are held apart from the board and need their own clearing.
        sim::resetBoard();
        sim::clearDebugLines();
    }
    sim::SuperIo& sio() { return sim::board().superio(); }
    void clearTrace() { sim::board().trace().clear(); }
};

// --- configuration registers ---------------------------------------------------

TEST_F(SuperIoAccess, SioReadIsOneCompleteSequence) {
    sio().setConfigRegister(0x0D, 0xF0, 0x6C);
    clearTrace();
    uint8_t v = 0;
    SioRead(0x0D, 0xF0, &v);
    EXPECT_EQ(v, 0x6C);
    EXPECT_EQ(Ports(), Sequence(0x0D, 0xF0, {{'i', 0x2F, 0x6C}}));
    // The mode must be closed on return, since the next sequence begins by opening it again.
    EXPECT_FALSE(sio().inConfigMode());
    // The device is selected even for a global register.
    clearTrace();
    SioRead(0x07, 0x28, &v);
    EXPECT_EQ(Ports(), Sequence(0x07, 0x28, {{'i', 0x2F, 0x00}}));
}

TEST_F(SuperIoAccess, WritesAndBitOperationsStayInsideOneSequence) {
    struct Case {
        const char* what;
        void (*op)();
        // True for the bit operations, which must read the old value before writing the new one.
        bool readsFirst;
        uint8_t before, after;
    };
    // The worked values are 0x81 | 0x10 = 0x91 for setting and 0x93 & ~0x81 = 0x12 for clearing.
    // The clear mask covers two bits at once, and the other bits have to survive.
    const Case cases[] = {
        {"SioWrite", [] { SioWrite(0x08, 0xF9, 0x3C); }, false, 0xFF, 0x3C},
        {"SioSetBits", [] { SioSetBits(0x08, 0xF9, 0x10); }, true, 0x81, 0x91},
        {"SioClearBits", [] { SioClearBits(0x08, 0xF9, 0x81); }, true, 0x93, 0x12},
    };
    for (const Case& c : cases) {
        sio().setConfigRegister(0x08, 0xF9, c.before);
        clearTrace();
        c.op();
        EXPECT_EQ(sio().configRegister(0x08, 0xF9), c.after) << c.what;
        std::vector<PortAccess> middle = {{'o', 0x2F, c.after}};
        // The read and the write share one index selection. Two separate sequences would give the
        // same register value but fail the comparison.
        if (c.readsFirst) middle.insert(middle.begin(), PortAccess{'i', 0x2F, c.before});
        EXPECT_EQ(Ports(), Sequence(0x08, 0xF9, middle)) << c.what;
    }
}

// --- hardware monitor ----------------------------------------------------------

TEST_F(SuperIoAccess, BankSelectKeepsBitsSevenToFour) {
    // The low four bits choose the bank and the high four must be kept: (0x85 & 0xF0) | 0x0C =
    // 0x8C. Index 0x4E is sent again before the write, although the read has just selected it.
    sio().setHwmRegister(0, 0x4E, 0x85);
    clearTrace();
    HwmSelectBank(0x0C);
    EXPECT_EQ(sio().bankSelect(), 0x8C);
    const std::vector<PortAccess> select = {
        {'o', 0x295, 0x4E}, {'i', 0x296, 0x85}, {'o', 0x295, 0x4E}, {'o', 0x296, 0x8C}};
    EXPECT_EQ(Ports(), select);
}

TEST_F(SuperIoAccess, HwmReadAndWriteReselectTheBankEveryTime) {
    sio().setHwmRegister(0, 0x4E, 0x80);
    sio().setHwmRegister(9, 0x1F, 0x5B);
    clearTrace();
    uint8_t out = 0;
    // Only the low four bits of the bank count: 0x19 & 0x0F = 9. The value comes back both as the
    // result and through the pointer.
    EXPECT_EQ(HwmRead(0x19, 0x1F, &out), 0x5B);  // bank 25 is bank 9
    EXPECT_EQ(out, 0x5B);
    std::vector<PortAccess> expected = {{'o', 0x295, 0x4E}, {'i', 0x296, 0x80}, {'o', 0x295, 0x4E},
                                        {'o', 0x296, 0x89}, {'o', 0x295, 0x1F}, {'i', 0x296, 0x5B}};
    EXPECT_EQ(Ports(), expected);

    clearTrace();
    HwmWrite(0x0C, 0x2F, 45);
    EXPECT_EQ(sio().hwmRegister(0x0C, 0x2F), 45);
    EXPECT_EQ(sio().bankSelect(), 0x8C);  // not restored
    // The old value read here is 0x89, left by the previous HwmRead, which shows that the bank
    // stays where the last access put it.
    expected = {{'o', 0x295, 0x4E}, {'i', 0x296, 0x89}, {'o', 0x295, 0x4E},
                {'o', 0x296, 0x8C}, {'o', 0x295, 0x2F}, {'o', 0x296, 45}};
    EXPECT_EQ(Ports(), expected);
}

// --- GPIO pins -----------------------------------------------------------------

TEST_F(SuperIoAccess, OutputPinEnablesItsGroupAndDrivesItsLevel) {
    sio().setGpioInputs(5, 0x00);  // the board pulls the other pins low
    // The decimal digits of the pin name its group and bit: 52 is group 5, bit 2. The arguments
    // after it are direction, 0 for output, and level.
    OemLib::ConfigSioGpio(52, 0, 1);
    EXPECT_EQ(sio().configRegister(0x09, 0x30), 0x08);
    // A direction bit of 1 means input, so 0xFF with bit 2 cleared gives 0xFB.
    EXPECT_EQ(sio().gpioDirection(5), 0xFB);  // bit 2 now an output
    EXPECT_EQ(sio().gpioLatch(5), 0x04);
    EXPECT_EQ(sio().gpioPins(5), 0x04);
    EXPECT_EQ(Sequences(), 6u);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines()[0], "OemLib::ConfigSioGpio, Pin = 52, InOut = 0, Level = 1.\r\n");

    sim::board().trace().clear();
    // With the other pins now pulled high, a driven 0 on bit 2 must be the only low one. The trace
    // was cleared above so that the six sequences counted belong to this call alone.
    sio().setGpioInputs(5, 0xFF);
    OemLib::ConfigSioGpio(52, 0, 0);
    EXPECT_EQ(sio().gpioLatch(5) & 0x04, 0x00);
    EXPECT_EQ(sio().gpioPins(5), 0xFB);  // only pin 2 is driven
    EXPECT_EQ(Sequences(), 6u);
}

TEST_F(SuperIoAccess, InputPinSetsItsDirectionBitAndLeavesTheLevelAlone) {
    sio().setConfigRegister(0x09, 0xE0, 0x00);  // all outputs
    sio().setConfigRegister(0x09, 0xE1, 0x5A);
    // Group 2, bit 7: the direction goes from 0x00 to 0x80. The latch pattern 0x5A is there to
    // reveal any write to the level register.
    OemLib::ConfigSioGpio(27, 1, 0);
    EXPECT_EQ(sio().configRegister(0x09, 0x30), 0x01);
    EXPECT_EQ(sio().gpioDirection(2), 0x80);
    EXPECT_EQ(sio().gpioLatch(2), 0x5A);
    // Four sequences instead of the six of an output: the two that handle the level are left out.
    EXPECT_EQ(Sequences(), 4u);
    // Stronger than comparing the latch, because it also rules out a write that puts back the same
    // value.
    for (const PortAccess& a : Ports()) EXPECT_FALSE(a.dir == 'o' && a.port == 0x2E && a.value == 0xE1);
}

TEST_F(SuperIoAccess, PinNumbersOutsideTheGroupsAreRefused) {
    // The numbers probe both limits: 8, 9, 18 and 98 have a last digit over 7, while 100 and 255
    // belong to groups 10 and 25.
    for (uint8_t pin : {uint8_t(8), uint8_t(9), uint8_t(18), uint8_t(98), uint8_t(100), uint8_t(255)}) {
        sim::clearDebugLines();
        clearTrace();
        OemLib::ConfigSioGpio(pin, 0, 1);
        EXPECT_FALSE(OemLib::ReadSioGpioLevel(pin));
        // The refusal comes before configuration mode is entered, for setting and reading alike.
        // Each call logs its arguments first and the reason second, and the comparison below fixes
        // that order.
        EXPECT_TRUE(Ports().empty()) << int(pin);
        const std::vector<std::string> expected = {
            "OemLib::ConfigSioGpio, Pin = " + std::to_string(pin) + ", InOut = 0, Level = 1.\r\n",
            "Pin Number over 7 or Pin Group over 9.\r\n",
            "OemLib::ReadSioGpioLevel, Pin = " + std::to_string(pin) + ".\r\n",
            "Pin Number over 7 or Pin Group over 9.\r\n"};
        EXPECT_EQ(Lines(), expected);
    }
    // 97 is the highest number accepted. Its enable bit is in device 0x07, not in 0x09 as for
    // groups 2 and 5, so the device has to come from the group.
    OemLib::ConfigSioGpio(97, 0, 1);  // group 9, bit 7
    EXPECT_EQ(sio().configRegister(0x07, 0x30), 0x08);
    EXPECT_EQ(sio().gpioDirection(9), 0x7F);
    EXPECT_EQ(sio().gpioLatch(9) & 0x80, 0x80);
}

TEST_F(SuperIoAccess, OutputLevelsOtherThanZeroAndOneAreRefused) {
    clearTrace();
    OemLib::ConfigSioGpio(52, 0, 2);
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(sio().gpioLatch(5), 0x00);
    // The first line is the log of the call, the second the reason for refusing it.
    ASSERT_EQ(Lines().size(), 2u);
    EXPECT_EQ(Lines()[1], "Level over 1.\r\n");
    // An input ignores the level.
    OemLib::ConfigSioGpio(52, 1, 2);
    // The enable bit proves that the call went through despite level 2, since the refused output
    // call touched no port.
    EXPECT_EQ(sio().configRegister(0x09, 0x30), 0x08);
}

TEST_F(SuperIoAccess, ReadSioGpioLevelReadsTheDataRegister) {
    // 0x40 pulls only bit 6 high, so pin 36 reads 1 and pin 35, bit 5 of the same group, reads 0.
    sio().setGpioInputs(3, 0x40);
    EXPECT_TRUE(OemLib::ReadSioGpioLevel(36));
    EXPECT_FALSE(OemLib::ReadSioGpioLevel(35));
    OemLib::ConfigSioGpio(35, 0, 1);  // an output reads back its level
    EXPECT_TRUE(OemLib::ReadSioGpioLevel(35));
    clearTrace();
    OemLib::ReadSioGpioLevel(36);
    // The data register mixes both sources: bit 6 from the board and bit 5 from the latch set
    // above, 0x40 | 0x20 = 0x60.
    EXPECT_EQ(Ports(), Sequence(0x09, 0xE5, {{'i', 0x2F, 0x60}}));
}

TEST_F(SuperIoAccess, GroupRegistersAreATableLookup) {
    clearTrace();
    uint8_t device = 0, data = 0;
    for (uint8_t g = 0; g < 10; ++g) {
        SioGpioGroupRegisters(g, &device, &data);
        EXPECT_EQ(device, SioGpioGroupTable[g].Device);
        EXPECT_EQ(data, SioGpioGroupTable[g].DataRegister);
    }
    SioGpioGroupRegisters(5, &device, &data);
    EXPECT_EQ(device, 0x09);
    EXPECT_EQ(data, 0xF5);
    // Group 10 is the first one past the table. It yields 0xFF for both values instead of reading
    // beyond the end, and callers can recognise it by that.
    SioGpioGroupRegisters(10, &device, &data);
    EXPECT_EQ(device, 0xFF);
    EXPECT_EQ(data, 0xFF);
    // The lookup works from memory alone, so it may be called without opening configuration mode.
    EXPECT_TRUE(Ports().empty());
}

}  // namespace
