// Board voltage items of group 0x03: rails outside the processor.
//   C_VRM_VOLTAGE   the core and graphics rails of the CPU voltage regulator
//                   (SMBus 0x20), as an absolute VID code or a signed offset
//   C_MISC_VOLTAGE  DRAM, CPU input and PLL termination rails of the board
//                   rail controller (SMBus 0x10), in steps from their default
//   C_GPIO_VOLTAGE  two-level rails raised by driving a PCH pad high
// All keep their setting in VARSTORE_OCMR_SETTINGS_NAME; gets read the
// hardware, never the variable. The hardware changes only on
// OPERATION_IMMEDIATE.
#pragma once
#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"
#include "plugin/platform/pch_gpio.h"

// The regulator registers of one rail.
struct VrmRail {
    uint8_t modeRegister1;    // bit 6 VID-code mode, bit 4 VID override
    uint8_t modeRegister2;    // bit 5 offset enable
    uint8_t codeRegister;     // VID code (5 mV a step, code 71 = 600 mV)
    uint8_t offsetRegisters[4];  // signed offset, 5 mV a step, one per power state
    uint8_t offsetRegisterCount;
};

inline constexpr VrmRail kVrmCoreRail = {0x1D, 0x1E, 0x14, {0x07, 0x08, 0x09, 0x0A}, 4};
inline constexpr VrmRail kVrmGraphicsRail = {0x39, 0x3A, 0x32, {0x2B, 0x2C, 0, 0}, 2};

class C_VRM_VOLTAGE : public C_OCMR_ITEM {
public:
    C_VRM_VOLTAGE(const ItemInfo& descriptor, uint32_t size, uint32_t offset, const VrmRail* rail);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    bool CodeMode() const;
    const VrmRail* rail_;
    uint8_t ModeValue1 = 0;  // mode registers as read at construction
    uint8_t ModeValue2 = 0;
    uint8_t valueRegister_ = 0;
    uint32_t default_ = 0;
};

class C_MISC_VOLTAGE : public C_OCMR_ITEM {
public:
    C_MISC_VOLTAGE(const ItemInfo& descriptor, uint32_t size, uint32_t offset, uint8_t registerNumber);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    uint8_t device_;  // 8-bit bus address of the rail controller
    uint8_t register_;
    uint32_t default_;
};

class C_GPIO_VOLTAGE : public C_OCMR_ITEM {
public:
    C_GPIO_VOLTAGE(const ItemInfo& descriptor, uint32_t size, uint32_t offset, PchGpioPad pad);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    PchGpioPad pad_;
};

// The nine rows, at the end of the group 0x03 chain. `minimum` carries the
// host code -2 (0xFE) and the value of index 0; the VRM constructor replaces
// its range after reading the regulator's mode.
inline constexpr ItemRow kBoardVoltageRows[] = {
    Registering<C_VRM_VOLTAGE, 1u, 334u, &kVrmCoreRail>(
        ItemInfo{.id = 0x03020027, .label = "Actual VRM Core Voltage", .flags = ITEM_FLAG_08000000,
                 .minimum = 0x0000EA60, .step = 500, .count = 221}),
    Registering<C_MISC_VOLTAGE, 2u, 402u, uint8_t{0x03}>(
        ItemInfo{.id = 0x0302001B, .label = "DRAM Voltage", .flags = ITEM_FLAG_08000000, .defaultValue = 40,
                 .minimum = 0xFE0186A0, .step = 500, .count = 161}),
    Registering<C_MISC_VOLTAGE, 2u, 382u, uint8_t{0x01}>(
        ItemInfo{.id = 0x03020034, .label = "CPU Input Voltage", .flags = ITEM_FLAG_08000000, .defaultValue = 30,
                 .minimum = 0xFE0249F0, .step = 1000, .count = 61}),
    Registering<C_GPIO_VOLTAGE, 2u, 392u, 0x08000014u>(
        ItemInfo{.id = 0x03020035, .label = "CPU 1.8V Small Rail", .flags = ITEM_FLAG_08000000,
                 .minimum = 0xFE02BF20, .step = 10000, .count = 2}),
    Registering<C_MISC_VOLTAGE, 2u, 394u, uint8_t{0x02}>(
        ItemInfo{.id = 0x03020036, .label = "PLL Termination Voltage", .flags = ITEM_FLAG_08000000,
                 .defaultValue = 25, .minimum = 0xFE013880, .step = 1000, .count = 101}),
    Registering<C_GPIO_VOLTAGE, 2u, 521u, 0x08000013u>(
        ItemInfo{.id = 0x03020037, .label = "PCH Core Voltage", .flags = ITEM_FLAG_08000000,
                 .minimum = 0xFE014050, .step = 10000, .count = 2}),
    Registering<C_GPIO_VOLTAGE, 2u, 519u, 0x08000015u>(
        ItemInfo{.id = 0x03020038, .label = "PCH 1.05V Primary Voltage", .flags = ITEM_FLAG_08000000,
                 .minimum = 0xFE019A28, .step = 10000, .count = 2}),
    Registering<C_GPIO_VOLTAGE, 2u, 523u, 0x08110015u>(
        ItemInfo{.id = 0x03020039, .label = "PCH 1.8V Primary Voltage", .flags = ITEM_FLAG_08000000,
                 .minimum = 0xFE02BF20, .step = 10000, .count = 2}),
    Registering<C_VRM_VOLTAGE, 1u, 352u, &kVrmGraphicsRail>(
        ItemInfo{.id = 0x03020061, .label = "CPU Graphics Voltage", .flags = ITEM_FLAG_08000000,
                 .minimum = 0x0000EA60, .step = 500, .count = 221}),
};
