// The plug-in's platform layer in a library of its own, with plain entry
// points for tests. Loaded fresh per test (FreshLibrary), so discovery
// caches and the mailbox record start empty each time.
#include <new>

#include "interfaces/acpi_lookup.h"
#include "plugin/framework/item_arena.h"
#include "plugin/framework/nvram_item.h"
#include "plugin/platform/acpi.h"
#include "plugin/platform/primitives.h"

#define PROBE extern "C" __attribute__((visibility("default")))

PROBE uint32_t ProbeFindMailbox() { return FindMailbox(); }
PROBE uint16_t ProbeGetPm1EventPort() { return GetPm1EventPort(); }
PROBE int ProbeAcquireGlobalLock(uint32_t tries) { return AcquireGlobalLock(tries) ? 1 : 0; }
PROBE void ProbeReleaseGlobalLock() { ReleaseGlobalLock(); }
PROBE int ProbeWaitGlobalLockEnable(uint32_t tries) { return WaitGlobalLockEnable(tries) ? 1 : 0; }
PROBE uint32_t ProbeGetFirmwareVariable(const char16_t* name, const EfiGuid* guid, uint32_t offset, uint32_t size) {
    return GetFirmwareVariable(name, *guid, offset, size);
}
PROBE void ProbeSetFirmwareVariable(const char16_t* name, const EfiGuid* guid, uint32_t offset, uint32_t size,
                                    uint32_t value) {
    SetFirmwareVariable(name, *guid, offset, size, value);
}
PROBE uint32_t ProbeFindAcpiTable(uint32_t signature) {
    static acpi::AcpiLookup lookup{};
    return acpi::FindAcpiTable(lookup, signature);
}

PROBE uint32_t ProbeMmioRead32(uint32_t physical, uint32_t* out) { return MmioRead32(physical, out); }
PROBE uint32_t ProbeMmioWrite16(uint32_t physical, uint16_t value) { return MmioWrite16(physical, value); }
PROBE uint32_t ProbePciRead16(uint32_t b, uint32_t d, uint32_t f, uint32_t r, uint16_t* out) {
    return PciRead16(b, d, f, r, out);
}
PROBE uint32_t ProbePciRead32(uint32_t b, uint32_t d, uint32_t f, uint32_t r, uint32_t* out) {
    return PciRead32(b, d, f, r, out);
}
PROBE uint8_t ProbePortRead8(uint16_t port) { return PortRead8(port); }
PROBE void ProbeDelayMs(uint32_t ms) { DelayMs(ms); }
PROBE uint8_t ProbeIsIgdEnabled() {
    uint8_t flag = 0xEE;
    IsIgdEnabled(&flag);
    return flag;
}

// A storage item of the given field, carved from the arena as the plug-in's
// initializers do; bclk selects C_OCMR_ITEM_BCLK.
PROBE C_ITEM* ProbeNewSetupItem(uint32_t size, uint32_t offset, uint32_t defaultValue) {
    void* memory = ArenaAllocate(sizeof(C_SETUP_ITEM));
    return new (memory) C_SETUP_ITEM(ItemInfo{.id = 0x10070002, .defaultValue = defaultValue}, size, offset);
}
PROBE C_ITEM* ProbeNewBclkItem() {
    void* memory = ArenaAllocate(sizeof(C_OCMR_ITEM_BCLK));
    return new (memory) C_OCMR_ITEM_BCLK(ItemInfo{.id = 0x03010011}, 4, 0x36);
}
PROBE ItemStatus* ProbeGet(C_ITEM* item, ItemStatus* s) { return DispatchGet(item, s); }
PROBE ItemStatus* ProbeSet(C_ITEM* item, ItemStatus* s) { return DispatchSet(item, s); }
