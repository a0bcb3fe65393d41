/*
 * Turns a raw item value into volts or an option label. Each function first checks the item's kind
 * and the value's range and returns nothing when either does not fit; the text form builds on
 * BoardVolts.
 */
#include "tools/torvik/board_voltage_view.h"

#include <stdio.h>

#include <cmath>

namespace torvik {

namespace {
constexpr uint32_t kKindVoltage = 0x02;
constexpr uint32_t kKindOptions = 0x08;
constexpr uint32_t kGroupPowerDelivery = 0x0E;

uint32_t Kind(uint32_t id) { return (id >> 16) & 0xFF; }
int Code(const ItemInfo& info) { return static_cast<int8_t>(info.minimum >> 24); }
// Sign-extends 24 bits by hand: 0xFFFFFF becomes 0x00FFFFFF - 0x01000000 = -1.
int32_t First(const ItemInfo& info) {
    int32_t first = static_cast<int32_t>(info.minimum & 0x00FFFFFF);
    return first & 0x00800000 ? first - 0x01000000 : first;
}
}  // namespace

std::optional<double> BoardVolts(const ItemInfo& info, uint32_t value) {
    if (Kind(info.id) != kKindVoltage || (info.flags & ITEM_FLAG_READ_ONLY) || info.step == 0 || value >= info.count)
        return std::nullopt;
    const double millivolts = (double(First(info)) + double(info.step) * double(value)) * std::pow(10.0, Code(info));
    return millivolts / 1000.0;
}

std::optional<std::string> BoardVoltageText(const ItemInfo& info, uint32_t value) {
    std::optional<double> volts = BoardVolts(info, value);
    if (!volts) return std::nullopt;
    // Millivolts need three decimals of a volt, and each power of ten below adds one. With minimum
    // 0xFE01D4C0 the code is -2 and the first value 120000, so index 0 is 1200 mV, shown as
    // "1.20000 V".
    const int decimals = Code(info) >= 3 ? 0 : 3 - Code(info);
    char text[48];
    snprintf(text, sizeof text, "%.*f V", decimals, *volts);
    return std::string(text);
}

std::optional<std::string> PowerDeliveryOption(const ItemInfo& info, uint32_t value) {
    if (info.id >> 24 != kGroupPowerDelivery || Kind(info.id) != kKindOptions || info.options == nullptr ||
        value >= info.count || info.options[value] == nullptr)
        return std::nullopt;
    return std::string(info.options[value]);
}

}  // namespace torvik
