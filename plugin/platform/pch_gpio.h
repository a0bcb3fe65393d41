// PCH GPIO pads. Each pad has a 16-byte configuration block in the chipset's
// sideband register space, which the platform exposes as memory at
// 0xE0000000: the community's sideband port ID in address bits 23:16, the
// register offset in bits 15:0.
#pragma once
#include <stdint.h>

// Pad number: bits 23:16 group (row of kPchGpioGroups), bits 7:0 pad within
// the group; the other bits are ignored (callers pass 0x08 in the top byte).
typedef uint32_t PchGpioPad;

constexpr uint32_t kPchSidebandBase = 0xE0000000;
constexpr uint32_t kPchGpioNoPad = 0;  // the address of a pad whose group has no row

// DW0 of a pad's configuration block.
constexpr uint16_t kPadTxState = 1u << 0;    // output level
constexpr uint16_t kPadRxState = 1u << 1;    // input level, as sensed
constexpr uint16_t kPadTxDisable = 1u << 8;  // output disable
constexpr uint16_t kPadRxDisable = 1u << 9;  // input disable

// Mode codes of PchGpioGetMode.
constexpr uint8_t kPadModeBoth = 0x00;        // input and output enabled
constexpr uint8_t kPadModeInput = 0x01;
constexpr uint8_t kPadModeDisabled = 0x03;    // input and output disabled
constexpr uint8_t kPadModeOutputLow = 0x10;
constexpr uint8_t kPadModeOutputHigh = 0x11;

// One group of pads: its community's port ID and fourteen register offsets,
// packed as the chipset reference tables lay them out (29 bytes a row).
#pragma pack(push, 1)
struct PchGpioGroup {
    uint8_t portId;
    uint16_t registerOffsets[12];  // ownership, interrupt, GPE, SMI, NMI, lock registers (unused here)
    uint16_t padConfigOffset;      // the first pad's configuration block
    uint16_t padCount;
};
#pragma pack(pop)
static_assert(sizeof(PchGpioGroup) == 29, "a pad group row is 29 bytes");

constexpr uint32_t kPchGpioGroupCount = 20;
extern const PchGpioGroup kPchGpioGroups[kPchGpioGroupCount];

// Physical address of the pad's DW0, or kPchGpioNoPad for a group of 20 and
// above (no row; nothing is accessed then).
uint32_t PchGpioPadToMmioAddress(PchGpioPad pad);
// Input enabled, output disabled.
void PchGpioSetInput(PchGpioPad pad);
// Output enabled, input disabled, driving the low byte of `level` (non-zero = high).
void PchGpioSetOutput(PchGpioPad pad, uint8_t level);
// The sensed level (DW0 bit 1); 0 when the pad cannot be read.
uint8_t PchGpioGetInput(PchGpioPad pad);
// kPadMode* from DW0 bits 9, 8 and 0; 0 when the pad cannot be read.
uint8_t PchGpioGetMode(PchGpioPad pad);
