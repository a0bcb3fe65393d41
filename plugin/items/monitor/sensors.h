// The hardware-monitor readings of group 0x06: three temperatures, five fan
// speeds and five rail voltages. Each item reads the Super I/O monitor's
// flat register window (port 0x0A00 + register) under the ACPI global lock
// and scales the raw byte by its class's rule; SensorTable says which
// register and which divider belong to which item.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "plugin/framework/chain.h"
#include "plugin/framework/item.h"

constexpr uint16_t kHwmWindowBase = 0x0A00;
constexpr uint8_t kSensorWindowAccess = 1;  // AccessType: read through the window
constexpr uint32_t kNoSensorItem = 0xFFFFFFFF;

struct SensorRow {
    uint32_t ItemId;     // kNoSensorItem: a placeholder that matches no item
    uint64_t LowLimit;   // display limits in the natural unit; read by nothing
    uint64_t HighLimit;
    uint8_t Bank;        // banked location; the window reads ignore it
    uint8_t HwmRegister;
    uint64_t Offset;     // mV subtracted after the divider
    uint64_t RHigh;      // divider resistors (low 32 bits used)
    uint64_t RLow;
    uint8_t AccessType;
};

inline constexpr SensorRow SensorTable[25] = {
    {0x06030012, 35, 75, 0x00, 0x71, 0, 0, 0, 1},
    {0x06030015, 35, 150, 0x00, 0x52, 0, 0, 0, 1},
    {0x06030020, 35, 60, 0x00, 0x10, 0, 0, 0, 1},
    {0x06040013, 200, 7200, 0x00, 0x3C, 0, 0, 0, 1},
    {0x06040051, 200, 7200, 0x00, 0x3A, 0, 0, 0, 1},
    {0x06040059, 200, 7200, 0x00, 0x40, 0, 0, 0, 1},
    {0x0604005D, 200, 7200, 0x00, 0x42, 0, 0, 0, 1},
    {0x0604005E, 0, 7200, 0x00, 0x44, 0, 0, 0, 1},
    {kNoSensorItem, 300, 7200, 0x19, 0x05, 0, 0x0B05, 0x1988, 4},
    {kNoSensorItem, 300, 7200, 0x19, 0x07, 0, 0x0B05, 0x1988, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x05, 0, 0x0B05, 0x1988, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x07, 0, 0x0B05, 0x1988, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x09, 0, 0x0B05, 0x1988, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x03, 0, 0x0B05, 0x1988, 4},
    {kNoSensorItem, 300, 7200, 0x19, 0x05, 0, 0x0B05, 0x1A60, 4},
    {kNoSensorItem, 300, 7200, 0x19, 0x07, 0, 0x0B05, 0x1A60, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x05, 0, 0x0B05, 0x1A60, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x07, 0, 0x0B05, 0x1A60, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x09, 0, 0x0B05, 0x1A60, 4},
    {kNoSensorItem, 300, 7200, 0x20, 0x03, 0, 0x0B05, 0x1A60, 4},
    {0x06020011, 0, 1700, 0x03, 0x00, 0, 100, 909, 1},
    {0x06020080, 10800, 13200, 0x03, 0x04, 0, 11000, 1000, 1},
    {0x06020081, 4500, 5500, 0x03, 0x01, 0, 12000, 3000, 1},
    {0x06020082, 2970, 3630, 0x03, 0x03, 0, 0, 0, 1},
    {0x06020083, 1000, 2000, 0x03, 0x0A, 0, 0, 0, 1},
};

// The first row for the item, or null (no row: the item reads register 0).
const SensorRow* FindSensorRow(ItemId id);

// The three scaling rules, on raw window bytes.
uint32_t ScaleTemperature(uint8_t raw);                    // tenths of a degree C, signed
uint32_t ScaleFanSpeed(uint8_t high, uint8_t low);         // RPM
uint32_t ScaleVoltage(uint8_t hwmRegister, uint8_t raw, uint32_t offset, uint32_t rHigh, uint32_t rLow);  // mV

// A temperature channel; "CPU" takes its limits from "CpuTempMaxLimit".
class C_TEMPERATURE_ITEM : public C_ITEM {
public:
    explicit C_TEMPERATURE_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;

private:
    uint8_t HwmRegister_ = 0;
    uint8_t AccessType_ = 0;
};

// A fan tachometer: 16-bit RPM, high byte at HwmRegister, low byte after it.
// fanHeader (0-4) selects the header's record in "OrvaAiroSetupData" for
// the lower-speed limit; deviceStatusOffset, when not 0, the byte of
// "OrvaHwmDeviceStatus" that reports the header absent (2).
class C_FAN_SPEED_ITEM : public C_ITEM {
public:
    C_FAN_SPEED_ITEM(const ItemInfo& descriptor, uint32_t fanHeader, uint32_t deviceStatusOffset);
    void GetItem(ItemStatus* s) override;

private:
    uint8_t LowRegister_ = 0;
    uint8_t HighRegister_ = 0;
    uint8_t AccessType_ = 0;
};

// A voltage input: counts at the pin, then the board's divider.
class C_VOLTAGE_ITEM : public C_ITEM {
public:
    explicit C_VOLTAGE_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;

private:
    uint8_t HwmRegister_ = 0;
    uint8_t AccessType_ = 0;
    uint32_t Offset_ = 0;
    uint32_t RHigh_ = 0;
    uint32_t RLow_ = 0;
};

constexpr uint32_t kNoDeviceStatus = 0;

inline constexpr ItemRow kSensorRows[] = {
    Registering<C_TEMPERATURE_ITEM>({.id = 0x06030012, .label = "CPU", .flags = ITEM_FLAG_READ_ONLY,
                                     .defaultValue = 750, .minimum = 350, .step = 1, .count = 701,
                                     .lowerLimit = 350, .upperLimit = 1050}),
    Registering<C_TEMPERATURE_ITEM>({.id = 0x06030015, .label = "CPU Package", .flags = ITEM_FLAG_READ_ONLY,
                                     .defaultValue = 1500, .minimum = 350, .step = 1, .count = 1451,
                                     .lowerLimit = 350, .upperLimit = 1800}),
    Registering<C_TEMPERATURE_ITEM>({.id = 0x06030020, .label = "Motherboard", .flags = ITEM_FLAG_READ_ONLY,
                                     .defaultValue = 600, .minimum = 350, .step = 1, .count = 551,
                                     .lowerLimit = 350, .upperLimit = 900}),
    Registering<C_FAN_SPEED_ITEM, 0u, kNoDeviceStatus>({.id = 0x06040013, .label = "CPU Fan",
                                                        .flags = ITEM_FLAG_READ_ONLY, .minimum = 200, .step = 1,
                                                        .count = 7001, .lowerLimit = 200, .upperLimit = 7200}),
    Registering<C_FAN_SPEED_ITEM, 1u, 14u>({.id = 0x06040051, .label = "Chassis Fan 1", .flags = ITEM_FLAG_READ_ONLY,
                                            .minimum = 200, .step = 1, .count = 7001, .lowerLimit = 200,
                                            .upperLimit = 7200}),
    Registering<C_FAN_SPEED_ITEM, 2u, 22u>({.id = 0x06040059, .label = "Chassis Fan 2", .flags = ITEM_FLAG_READ_ONLY,
                                            .minimum = 200, .step = 1, .count = 7001, .lowerLimit = 200,
                                            .upperLimit = 7200}),
    Registering<C_FAN_SPEED_ITEM, 3u, kNoDeviceStatus>({.id = 0x0604005D, .label = "Chassis Fan 3",
                                                        .flags = ITEM_FLAG_READ_ONLY, .minimum = 200, .step = 1,
                                                        .count = 7001, .lowerLimit = 200, .upperLimit = 7200}),
    Registering<C_FAN_SPEED_ITEM, 4u, kNoDeviceStatus>({.id = 0x0604005E, .label = "AIO Pump",
                                                        .flags = ITEM_FLAG_READ_ONLY, .minimum = 0, .step = 1,
                                                        .count = 7201, .lowerLimit = 0, .upperLimit = 7200}),
    Registering<C_VOLTAGE_ITEM>({.id = 0x06020011, .label = "CPU Core Voltage", .flags = ITEM_FLAG_READ_ONLY,
                                 .minimum = 0, .step = 1, .count = 1701, .lowerLimit = 0, .upperLimit = 1700}),
    Registering<C_VOLTAGE_ITEM>({.id = 0x06020080, .label = "+12V", .flags = ITEM_FLAG_READ_ONLY, .minimum = 10800,
                                 .step = 1, .count = 2401, .lowerLimit = 10800, .upperLimit = 13200}),
    Registering<C_VOLTAGE_ITEM>({.id = 0x06020081, .label = "+5V", .flags = ITEM_FLAG_READ_ONLY, .minimum = 4500,
                                 .step = 1, .count = 1001, .lowerLimit = 4500, .upperLimit = 5500}),
    Registering<C_VOLTAGE_ITEM>({.id = 0x06020082, .label = "+3.3V", .flags = ITEM_FLAG_READ_ONLY, .minimum = 2970,
                                 .step = 1, .count = 661, .lowerLimit = 2970, .upperLimit = 3630}),
    Registering<C_VOLTAGE_ITEM>({.id = 0x06020083, .label = "DRAM Voltage", .flags = ITEM_FLAG_READ_ONLY,
                                 .minimum = 1000, .step = 1, .count = 1001, .lowerLimit = 1000, .upperLimit = 2000}),
};
