// The processor's internal voltages: cores, system agent, E-core L2 and
// ring/cache, one mailbox domain each. Each item exchanges three sub-values
// with the host through the ItemStatus buffer: 0 the voltage offset, 1 the
// voltage target, 2 the target mode.
//
// Get: the host's buffer (at least 88 bytes) receives the item's 22-word
// sub-value block: three 7-word records (sub-index, current value, flags,
// default, minimum, step, count) and 0xFFFFFFFF. Set: the buffer holds
// (sub-index, value) pairs ended by a sub-index of 0xFFFFFFFF; the domain's
// settings go to the processor at once, whatever `operation` holds.
#pragma once
#include "plugin/framework/chain.h"

// One sub-value's range, as the host sees it: index 0 stands for `minimum`
// (a 24-bit two's complement number), each step for `step` millivolts.
struct SubValueRange {
    uint32_t defaultValue;
    uint32_t minimum;
    uint32_t step;
    uint32_t count;
};

struct InternalVoltageDomain {
    ItemId id;
    uint8_t domain;         // mailbox DomainId
    SubValueRange offset;   // sub-value 0
    SubValueRange target;   // sub-value 1
    uint32_t targetBase;    // millivolts of target index 0
    bool signedOffset;      // offset index = offset in mV (else mV + 999)
    const char* getCase;
    const char* setCase;
};

inline constexpr uint32_t kOffsetBias = 999;  // offset index 0 = -999 mV

inline constexpr InternalVoltageDomain kInternalVoltageDomains[] = {
    {0x030D0012, 0, {0, 0x00FFFC19, 1, 1999}, {750, 250, 1, 1671}, 250, false,
     "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0012\n", "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0012\n"},
    {0x030D0022, 4, {0, 0, 1, 1000}, {300, 700, 1, 701}, 700, true,
     "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0022\n", "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0022\n"},
    {0x030D0026, 5, {0, 0x00FFFC19, 1, 1999}, {750, 700, 1, 1101}, 700, false,
     "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0026\n", "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0026\n"},
    {0x030D0028, 2, {0, 0x00FFFC19, 1, 1999}, {750, 250, 1, 1671}, 250, false,
     "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0028\n", "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0028\n"},
};

class C_GROUP3_CPU_INTERNAL_VOLTAGE : public C_ITEM {
public:
    static constexpr uint32_t kBlockWords = 22;
    static constexpr uint32_t kBlockBytes = kBlockWords * 4;  // 88
    static constexpr uint32_t kSubOffset = 0, kSubTarget = 1, kSubMode = 2;

    explicit C_GROUP3_CPU_INTERNAL_VOLTAGE(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

    void GetInternalVoltage(ItemStatus* s, const InternalVoltageDomain& d);
    void SetInternalVoltage(ItemStatus* s, const InternalVoltageDomain& d);

private:
    const InternalVoltageDomain* Domain() const;

    uint32_t block_[kBlockWords];
};

inline constexpr ItemRow kInternalVoltageRows[] = {
    Registering<C_GROUP3_CPU_INTERNAL_VOLTAGE>(
        {.id = 0x030D0012, .label = "Global Core SVID Voltage", .flags = ITEM_FLAG_08000000}),
    Registering<C_GROUP3_CPU_INTERNAL_VOLTAGE>(
        {.id = 0x030D0022, .label = "CPU System Agent Voltage", .flags = ITEM_FLAG_08000000}),
    Registering<C_GROUP3_CPU_INTERNAL_VOLTAGE>({.id = 0x030D0026, .label = "CPU L2 Voltage", .flags = ITEM_FLAG_08000000}),
    Registering<C_GROUP3_CPU_INTERNAL_VOLTAGE>(
        {.id = 0x030D0028, .label = "Cache SVID Voltage", .flags = ITEM_FLAG_08000000}),
};
