/*
 * Turns pad numbers into register addresses through a table of groups, then sets or reads a pad's
 * direction and level in the first dword of its configuration block. Setters share one byte-wide
 * read-modify-write helper, while getters read the register directly. An unknown group yields
 * kPchGpioNoPad, which each accessor checks before touching memory.
 */
#include "plugin/platform/pch_gpio.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/primitives.h"

namespace {

// A row of the group table. The register offsets of the j-th group of a
// community follow its first group's: pad ownership 16 bytes a group, the
// per-pad bit registers 4 bytes, the two lock registers 8 bytes.
constexpr PchGpioGroup Row(uint8_t portId, uint16_t j, uint16_t padConfigOffset, uint16_t padCount) {
    // j counts groups within one community and restarts at 0 for each port ID. For j = 2 the first
    // offset is 0x00A0 + 0x20 = 0x00C0.
    return PchGpioGroup{portId,
                        {static_cast<uint16_t>(0x00A0 + 0x10 * j), static_cast<uint16_t>(0x0150 + 4 * j),
                         static_cast<uint16_t>(0x0200 + 4 * j), static_cast<uint16_t>(0x0220 + 4 * j),
                         static_cast<uint16_t>(0x0240 + 4 * j), static_cast<uint16_t>(0x0260 + 4 * j),
                         static_cast<uint16_t>(0x0280 + 4 * j), static_cast<uint16_t>(0x02A0 + 4 * j),
                         static_cast<uint16_t>(0x02C0 + 4 * j), static_cast<uint16_t>(0x02E0 + 4 * j),
                         static_cast<uint16_t>(0x0110 + 8 * j), static_cast<uint16_t>(0x0114 + 8 * j)},
                        padConfigOffset,
                        padCount};
}

constexpr uint32_t kPadConfigBytes = 16;

}  // namespace

// The row index is the group number in a pad, so the order must not change. Blocks within a
// community are contiguous: 25 pads of 16 bytes from 0x0700 put the next group at 0x0890.
constinit const PchGpioGroup kPchGpioGroups[kPchGpioGroupCount] = {
    Row(0x6E, 0, 0x0700, 25), Row(0x6E, 1, 0x0890, 23), Row(0x6E, 2, 0x0A00, 12), Row(0x6E, 3, 0x0AC0, 27),
    Row(0x6E, 4, 0x0C70, 8),  Row(0x6D, 0, 0x0700, 24), Row(0x6D, 1, 0x0880, 8),  Row(0x6D, 2, 0x0900, 24),
    Row(0x6C, 0, 0x0700, 17), Row(0x6B, 0, 0x0700, 9),  Row(0x6B, 1, 0x0790, 16), Row(0x6B, 2, 0x0890, 24),
    Row(0x6B, 3, 0x0A10, 84), Row(0x6A, 0, 0x0700, 8),  Row(0x6A, 1, 0x0780, 23), Row(0x6A, 2, 0x08F0, 15),
    Row(0x6A, 3, 0x09E0, 24), Row(0x69, 0, 0x0700, 25), Row(0x69, 1, 0x0890, 9),  Row(0x69, 2, 0x0920, 14),
};

uint32_t PchGpioPadToMmioAddress(PchGpioPad pad) {
    const uint32_t group = (pad >> 16) & 0xFF;
    const uint32_t index = pad & 0xFF;
    // No row, no pad: nothing is addressed rather than reading past the table.
    if (group >= kPchGpioGroupCount) return kPchGpioNoPad;
    const PchGpioGroup& row = kPchGpioGroups[group];
    // Pad 0x08010003 is group 1, index 3: 0x0890 + 3 * 16 = 0x08C0 on port 0x6E, so the address is
    // 0xE06E08C0. The index must be below the row's padCount to stay within the group.
    const uint16_t offset = static_cast<uint16_t>(row.padConfigOffset + index * kPadConfigBytes);
    DebugLog("PchGpioPadToMmioAddress, GpioPad = 0x%x, Pid = 0x%x, Offset = 0x%x.\n", pad, row.portId, offset);
    return kPchSidebandBase | uint32_t{row.portId} << 16 | offset;
}

namespace {

// Read-modify-write of one DW0 byte; a byte that cannot be read is left alone.
void ModifyByte(PchGpioPad pad, uint32_t byteOffset, uint8_t clear, uint8_t set) {
    uint32_t address = PchGpioPadToMmioAddress(pad);
    if (address == kPchGpioNoPad) return;
    uint8_t value = 0;
    if (MmioRead8(address + byteOffset, &value) != 0) return;
    // Clearing comes before setting, so a bit named in both masks ends up set.
    value = static_cast<uint8_t>((value & ~clear) | set);
    address = PchGpioPadToMmioAddress(pad);
    MmioWrite8(address + byteOffset, value);
}

// DW0 bits 8 and 9 become bits 0 and 1 of byte 1, the byte that is accessed.
constexpr uint8_t kByte1TxDisable = kPadTxDisable >> 8;
constexpr uint8_t kByte1RxDisable = kPadRxDisable >> 8;

}  // namespace

void PchGpioSetInput(PchGpioPad pad) { ModifyByte(pad, 1, kByte1RxDisable, kByte1TxDisable); }

void PchGpioSetOutput(PchGpioPad pad, uint8_t level) {
    // Direction is in byte 1 and level in byte 0, so this takes two separate updates. The level
    // update preserves the other bits of byte 0.
    ModifyByte(pad, 1, kByte1TxDisable, kByte1RxDisable);
    const uint8_t tx = static_cast<uint8_t>(kPadTxState);
    ModifyByte(pad, 0, tx, level != 0 ? tx : 0);
}

uint8_t PchGpioGetInput(PchGpioPad pad) {
    uint32_t address = PchGpioPadToMmioAddress(pad);
    uint8_t value = 0;
    // A failed read gives the same 0 as a low level.
    if (address == kPchGpioNoPad || MmioRead8(address, &value) != 0) return 0;
    return (value & kPadRxState) ? 1 : 0;
}

uint8_t PchGpioGetMode(PchGpioPad pad) {
    uint32_t address = PchGpioPadToMmioAddress(pad);
    uint16_t dw0 = 0;
    if (address == kPchGpioNoPad || MmioRead16(address, &dw0) != 0) return 0;
    // Bit 8 disables output and bit 9 disables input, so 1 leaves input only and 2 output only.
    // The driven level matters only for the latter. A failed read returns 0 above, the same value
    // as kPadModeBoth.
    switch ((dw0 >> 8) & 0x3) {
        case 0x1: return kPadModeInput;
        case 0x2: return (dw0 & kPadTxState) ? kPadModeOutputHigh : kPadModeOutputLow;
        case 0x3: return kPadModeDisabled;
        default: return kPadModeBoth;
    }
}
