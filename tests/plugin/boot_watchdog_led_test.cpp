// Groups 0x10, 0x11 and 0x13: the enter-setup request and the two boot
// settings, the Super I/O watchdog, and the RGB LED switches, checked on the
// variables and the chip's registers.
#include <gtest/gtest.h>

#include "tests/plugin/board_readback.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace readback;

constexpr ItemId kEnterSetup = 0x10070002;
constexpr ItemId kFastBoot = 0x10080003;
constexpr ItemId kBootModeAfterG3 = 0x10080004;
constexpr ItemId kWatchdog = 0x11060007;
constexpr ItemId kLedS0 = 0x13060040;
constexpr ItemId kLedS5 = 0x13060044;

// Each call returns a single byte of the variable, which is how the tests tell a changed byte from
// a neighbour that must stay as it was.
uint32_t OsIndications(uint32_t offset = 0) { return Field(u"OsIndications", kGlobalGuid, offset); }
uint32_t SetupByte(uint32_t offset) { return Field(u"Setup", kSetupGuid, offset); }
uint32_t LedByte(uint32_t offset) { return Field(u"SetupLedData", kSetupGuid, offset); }

// Only the get is refused. The descriptor is still filled in, with the two values a switch would
// have.
TEST(EnterBiosSetting, GetIsUnsupported) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.get(kEnterSetup).status, STATUS_UNSUPPORTED);
    ItemInfo info = plugin.info(kEnterSetup);
    EXPECT_STREQ(info.label, "Enter Bios Setting");
    EXPECT_EQ(info.step, 1u);
    EXPECT_EQ(info.count, 2u);
}

// The value is ignored, so even 0 makes the request. The set ORs bit 0 into the stored byte, 0x44
// | 0x01 = 0x45, and byte 1 keeps its 0x81. Repeating the set leaves 0x45, so the bit is neither
// toggled nor added. Operation 0 is enough to write here, unlike the boot settings below.
TEST(EnterBiosSetting, AnySetRequestsSetupAndKeepsTheOtherBits) {
    for (uint32_t value : {0u, 1u, 0x55u}) {
        PluginProcess plugin(VariableBytes("OsIndications", {{"0", 0x44}, {"1", 0x81}}));
        EXPECT_EQ(plugin.set(kEnterSetup, value, 0).status, STATUS_OK) << value;
        EXPECT_EQ(OsIndications(0), 0x45u) << value;
        EXPECT_EQ(OsIndications(1), 0x81u) << value;
        EXPECT_EQ(plugin.set(kEnterSetup, value, OPERATION_APPLY).status, STATUS_OK);
        EXPECT_EQ(OsIndications(0), 0x45u);
    }
}

// The status is the same as for a successful request, so only the variable shows that nothing was
// stored.
TEST(EnterBiosSetting, WithoutMailboxReportsOkAndWritesNothing) {
    PluginProcess plugin(json{{"firmware", {{"mailbox", false}}}});
    EXPECT_EQ(plugin.set(kEnterSetup, 1, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(OsIndications(0), 0u);
}

// The option strings stand in value order: options[0] names the stored byte 0, options[1] the byte
// 1.
struct BootSetting {
    ItemId id;
    const char* label;
    uint32_t offset;
    const char* options[2];
};

TEST(BootSettings, AreOneByteSetupFields) {
    for (const BootSetting& b : {BootSetting{kFastBoot, "Fast Boot", 2, {"Disabled", "Auto"}},
                                 BootSetting{kBootModeAfterG3, "Boot mode afer G3", 0xD17, {"Normal Boot", "Fast Boot"}}}) {
        PluginProcess plugin;
        ItemInfo info = plugin.info(b.id);
        EXPECT_STREQ(info.label, b.label);
        EXPECT_EQ(info.flags, 0u);
        ASSERT_EQ(info.count, 2u);
        EXPECT_STREQ(info.options[0], b.options[0]);
        EXPECT_STREQ(info.options[1], b.options[1]);

        EXPECT_EQ(plugin.get(b.id).status, STATUS_OK + STATUS_DEFAULT);  // 0, the default
        // Without OPERATION_APPLY the set is accepted but Setup keeps its 0. A caller that relies
        // on STATUS_OK alone would take the setting as stored.
        EXPECT_EQ(plugin.set(b.id, 1, 0).status, STATUS_OK);
        EXPECT_EQ(SetupByte(b.offset), 0u);
        EXPECT_EQ(plugin.set(b.id, 1, OPERATION_APPLY).status, STATUS_OK);
        EXPECT_EQ(SetupByte(b.offset), 1u) << b.label;
        EXPECT_EQ(SetupByte(b.offset + 1), 0u);
        // With 1 stored the value differs from the default, so STATUS_DEFAULT is no longer added
        // to the status.
        ItemStatus s = plugin.get(b.id);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, 1u);
    }
}

// The first three fields are the input; the After fields are the bytes the set must write,
// counterAfter going to device 0x08 register 0xF9.
struct WatchdogCase {
    uint32_t value;
    uint8_t control, activation;  // device 0x0D register 0xF0, device 0x08 register 0x30 before the set
    uint8_t controlAfter, activationAfter, counterAfter;
};

TEST(WatchDogTimer, SetProgramsTheChipWithTheLowByteAndGetIsUnsupported) {
    // A non-zero low byte sets bit 3 of the control and bit 4 of the activation register; zero
    // clears both. In the third row 0xF7 loses bit 4 (0xE7) and gains bit 3 (0xEF), while 0x03
    // becomes 0x13. In the fourth, 0xFF loses bits 3 and 4 and becomes 0xE7.
    const WatchdogCase cases[] = {
        {0x105, 0x00, 0x00, 0x08, 0x10, 0x05},
        {0x100, 0x18, 0x13, 0x00, 0x03, 0x00},  // only the low byte counts: 0 stops it
        {0x105, 0xF7, 0x03, 0xEF, 0x13, 0x05},  // bit 4 (minutes) always cleared, the rest kept
        {0x000, 0xFF, 0xFF, 0xE7, 0xEF, 0x00},
        {0x0FF, 0x10, 0x00, 0x08, 0x10, 0xFF},
    };
    for (const WatchdogCase& c : cases) {
        PluginProcess plugin;
        sim::SuperIo& sio = sim::board().superio();
        sio.setConfigRegister(0x0D, 0xF0, c.control);
        sio.setConfigRegister(0x08, 0x30, c.activation);
        // Cleared after the load and the presets, so that the exact list below holds nothing but
        // the accesses of the set.
        sim::board().trace().clear();
        ItemStatus s = plugin.set(kWatchdog, c.value, 0);
        EXPECT_EQ(s.status, STATUS_OK);
        // The order is part of the check: control first, then activation, each read before it is
        // written so that the unrelated bits survive. The counter comes last and is written whole,
        // without a read.
        EXPECT_EQ(SioAccesses(), (std::vector<SioAccess>{SioR(0x0D, 0xF0, c.control), SioW(0x0D, 0xF0, c.controlAfter),
                                                         SioR(0x08, 0x30, c.activation),
                                                         SioW(0x08, 0x30, c.activationAfter),
                                                         SioW(0x08, 0xF9, c.counterAfter)}))
            << "value 0x" << std::hex << c.value;
        EXPECT_EQ(sio.configRegister(0x0D, 0xF0), c.controlAfter);
        EXPECT_EQ(sio.configRegister(0x08, 0x30), c.activationAfter);
        // The set has to leave configuration mode again once its registers are written.
        EXPECT_FALSE(sio.inConfigMode());
        EXPECT_EQ(plugin.get(kWatchdog).status, STATUS_UNSUPPORTED);
    }
}

// The clock advances in milliseconds and the counter drops once a second: 5 loaded, 4500 ms later
// 1 is left. The reload with 3 starts a new period, which still runs after 2500 ms and has expired
// after 3500 ms.
TEST(WatchDogTimer, TheChipCountsTheSetDownAndAZeroSetStopsIt) {
    PluginProcess plugin;
    sim::SuperIo& sio = sim::board().superio();
    EXPECT_EQ(plugin.set(kWatchdog, 0x105, 0).status, STATUS_OK);
    sim::board().clock().advance(4500);
    EXPECT_EQ(sio.watchdog().counter(), 1);
    EXPECT_EQ(plugin.set(kWatchdog, 0x103, 0).status, STATUS_OK);  // reloaded in time
    sim::board().clock().advance(2500);
    EXPECT_EQ(sio.watchdog().resets(), 0u);
    sim::board().clock().advance(1000);
    EXPECT_EQ(sio.watchdog().resets(), 1u);  // three seconds without a reload: the board is reset

    // Arms ten seconds and then stops the timer. A minute later the count is still 1, the reset
    // from above, so the zero really disarmed it.
    EXPECT_EQ(plugin.set(kWatchdog, 0x10A, 0).status, STATUS_OK);
    EXPECT_EQ(plugin.set(kWatchdog, 0x100, 0).status, STATUS_OK);
    sim::board().clock().advance(60000);
    EXPECT_EQ(sio.watchdog().resets(), 1u);
}

// One step on an LED switch: a get (expecting the value reported) or a set
// (expecting the byte stored).
struct LedStep {
    enum { Get, Set } what;
    uint32_t value;     // the value set
    uint32_t expected;  // get: value reported; set: byte stored
};
// The stored byte is put in both switches' places before the plug-in loads; the steps then run in
// order on one plug-in, since later results depend on earlier ones.
struct LedCase {
    const char* what;
    uint32_t stored;
    std::vector<LedStep> steps;
};

// The stored byte is a mode from 0 to 3: 0 and 2 read as on, 1 and 3 as off. A set picks from one
// of two pairs, off 1 / on 2 or off 3 / on 0. The first pair applies until a get has found mode 0
// or 3. So with 0 stored, switching off gives 1 before any get but 3 after one. Only the low byte
// of the value counts, which is why 0x101 means on and stores 2.
TEST(LedSwitch, ModeTableAndTheSecondBitLearnedAtTheFirstGet) {
    const LedCase cases[] = {
        {"stored 2: on; off then on keep bit 0", 2,
         {{LedStep::Get, 0, 1}, {LedStep::Set, 0, 1}, {LedStep::Set, 1, 2}, {LedStep::Get, 0, 1}}},
        {"stored 0, set before any get: bit still 0", 0, {{LedStep::Set, 0, 1}}},
        {"stored 0, get first: bit 1", 0, {{LedStep::Get, 0, 1}, {LedStep::Set, 0, 3}, {LedStep::Set, 1, 0}}},
        {"stored 1: off", 1, {{LedStep::Get, 0, 0}, {LedStep::Set, 1, 2}}},
        {"stored 3: off, bit 1", 3, {{LedStep::Get, 0, 0}, {LedStep::Set, 1, 0}}},
        {"any other value stores mode 3", 1, {{LedStep::Set, 2, 3}, {LedStep::Set, 0x101, 2}}},
    };
    for (const LedCase& c : cases) {
        for (auto [id, offset] : {std::pair{kLedS0, 3u}, std::pair{kLedS5, 4u}}) {
            // A fresh plug-in for each case and switch, because the learned bit would otherwise
            // carry over into the next one.
            PluginProcess plugin(VariableBytes("SetupLedData", {{"3", c.stored}, {"4", c.stored}}));
            const uint32_t other = offset == 3 ? 4 : 3;
            for (const LedStep& step : c.steps) {
                if (step.what == LedStep::Get) {
                    ItemStatus s = plugin.get(id);
                    EXPECT_EQ(s.status, STATUS_OK) << c.what;
                    EXPECT_EQ(s.value, step.expected) << c.what;
                } else {
                    EXPECT_EQ(plugin.set(id, step.value, 0).status, STATUS_OK) << c.what;
                    EXPECT_EQ(LedByte(offset), step.expected) << c.what << " set " << step.value;
                }
            }
            EXPECT_EQ(LedByte(other), c.stored) << c.what;  // the other switch's byte is untouched
        }
    }
}

// 7 is not a known mode, so the get leaves the value field as the host passed it and still reports
// OK. The status alone does not show that a value was delivered.
TEST(LedSwitch, StoredByteAboveThreeLeavesTheHostValue) {
    PluginProcess plugin(VariableBytes("SetupLedData", {{"3", 7}}));
    ItemStatus s = plugin.get(kLedS0);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 0xDEADBEEFu);
    EXPECT_EQ(plugin.set(kLedS0, 0, 0).status, STATUS_OK);  // second bit never learned: 0
    EXPECT_EQ(LedByte(3), 1u);
}

TEST(LedSwitch, ReadsItsByteOnceAtLoadAndFollowsTheSetsAfterwards) {
    PluginProcess plugin(VariableBytes("SetupLedData", {{"3", 1}}));
    sim::board().trace().clear();
    // Mode 2 would read as on, so the 0 below can only come from the mode kept since the load. The
    // absence of mailbox SMIs confirms that the get does not go back to the variable.
    SetField(u"SetupLedData", kSetupGuid, 3, 1, 2);  // changed behind the plug-in's back
    EXPECT_EQ(plugin.get(kLedS0).value, 0u);        // still mode 1
    EXPECT_EQ(MailboxSmis(), 0u);
    ItemInfo info = plugin.info(kLedS0);
    EXPECT_EQ(info.defaultValue, 1u);
    EXPECT_EQ(info.step, 1u);
    EXPECT_EQ(info.count, 2u);
}

// The kept mode must not run ahead of the variable. Had the failed set already changed it to 1,
// the get would report 0 instead of 1.
TEST(LedSwitch, SetWithoutTheGlobalLockFailsAndChangesNothing) {
    PluginProcess plugin(VariableBytes("SetupLedData", {{"4", 2}}));
    sim::board().faults().holdGlobalLock(std::nullopt);
    EXPECT_EQ(plugin.set(kLedS5, 0, 0).status, STATUS_FAILED);
    EXPECT_EQ(LedByte(4), 2u);
    EXPECT_EQ(plugin.get(kLedS5).value, 1u);  // mode still 2
}

}  // namespace
