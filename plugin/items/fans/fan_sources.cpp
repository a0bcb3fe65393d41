#include "plugin/items/fans/fan_sources.h"

#include <array>

#include "plugin/framework/debug_format.h"
#include "plugin/framework/item_slots.h"
#include "plugin/items/fans/fan_headers.h"
#include "plugin/platform/acpi.h"
#include "plugin/platform/superio.h"

namespace {

// Bit 4 of configuration register 0x28, reached with logical device 0x07
// selected, is cleared before and set again after every change of a fan's
// temperature sources, inside the locked region.
constexpr uint8_t kSourceUpdateDevice = 0x07;
constexpr uint8_t kSourceUpdate = 0x28;
constexpr uint8_t kSourceUpdateBit = 0x10;

// Registers of a header's hardware-monitor bank.
constexpr uint8_t kPrimarySource = 0x00;  // bits 4:0 selector
constexpr uint8_t kSecondSource = 0x1D;
constexpr uint8_t kThirdSource = 0x1E;
constexpr uint8_t kSourceMode = 0x1F;     // bit 0: several sources in use
constexpr uint8_t kSelectorMask = 0x1F;
constexpr uint8_t kMultiSource = 0x01;

// Bank 0x0C holds the external temperatures of the headers that have one.
constexpr uint8_t kExternalTemperatureBank = 0x0C;
struct ExternalInput {
    uint8_t headerBank;
    uint8_t reg;
};
constexpr ExternalInput kExternalInputs[] = {{1, 0x2F}, {8, 0x35}, {9, 0x37}, {10, 0x39}};
constexpr uint8_t kCpuHeaderBank = 2;
constexpr uint8_t kNoBank = 0xFF;  // a FanId without a header record

constexpr uint32_t kSourceLockTries = 1000;

// The source-list slots, FanId 0-15.
constexpr std::array<size_t, kFanSourceLists> kSourceListSlots = []() consteval {
    std::array<size_t, kFanSourceLists> slots{};
    for (uint32_t f = 0; f < kFanSourceLists; ++f) slots[f] = SlotOf(kFanSourceListFirstId + f);
    return slots;
}();
static_assert([] {
    for (size_t slot : kSourceListSlots)
        if (slot >= kCatalogueSize) return false;
    return true;
}(), "every source list is in the catalogue");

C_FAN_SOURCE_LIST_ITEM* SourceList(uint32_t fanId) {
    return static_cast<C_FAN_SOURCE_LIST_ITEM*>(ItemSlots[kSourceListSlots[fanId]]);
}

uint8_t HeaderBank(uint8_t fanId) { return fanId < kFanHeaderCount ? FanHeaderTable[fanId].HwmBank : kNoBank; }

// The leading words of the host buffer before the first 0xFFFFFFFF. Only
// whole words inside bufferSize are read: a size that is not a multiple of
// four does not let the count read past the buffer's end.
uint32_t CountWords(const ItemStatus* s) {
    if (s->buffer == nullptr) return 0;
    uint32_t n = 0;
    while (4ull * (n + 1) <= s->bufferSize && s->buffer[n] != ITEM_LIST_END) ++n;
    return n;
}

void SelectSource(uint8_t bank, uint8_t reg, uint8_t selector) {
    uint8_t r = HwmRead(bank, reg, nullptr);
    HwmWrite(bank, reg, uint8_t((r & ~kSelectorMask) | selector));
}

void ClearMultiSource(uint8_t bank) {
    uint8_t r = HwmRead(bank, kSourceMode, nullptr);
    HwmWrite(bank, kSourceMode, uint8_t(r & ~kMultiSource));
}

}  // namespace

uint8_t SourceSelectorOf(int32_t source) {
    for (const SourceSelector& s : SourceSelectorTable)
        if (s.source == static_cast<ItemId>(source)) return s.selector;
    return kSelectorNone;
}

void AiroMultiSourceSelection(int32_t source, uint8_t FanId, int32_t source1, int32_t source2, int32_t source3) {
    DebugLog("AiroMultiSourceSelection, FanId = %x, Source = %x \n", FanId, source);
    if (!AcquireGlobalLock(kSourceLockTries)) return;
    SioClearBits(kSourceUpdateDevice, kSourceUpdate, kSourceUpdateBit);
    const uint8_t bank = HeaderBank(FanId);
    const bool multi = source == -1;
    const uint8_t s0 = SourceSelectorOf(multi ? source1 : source);
    if (bank != kNoBank) {
        ClearMultiSource(bank);
        SelectSource(bank, kPrimarySource, s0);
        if (multi) {
            SelectSource(bank, kSecondSource, SourceSelectorOf(source2));
            SelectSource(bank, kThirdSource, source3 != 0 ? SourceSelectorOf(source3) : kSelectorNone);
            uint8_t r = HwmRead(bank, kSourceMode, nullptr);
            HwmWrite(bank, kSourceMode, uint8_t(r | kMultiSource));
        }
    }
    SioSetBits(kSourceUpdateDevice, kSourceUpdate, kSourceUpdateBit);
    ReleaseGlobalLock();
}

C_FAN_SOURCE_LIST_ITEM::C_FAN_SOURCE_LIST_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    for (int32_t& source : Sources) source = -1;
}

void C_FAN_SOURCE_LIST_ITEM::GetItem(ItemStatus* s) { s->status = STATUS_OK; }
void C_FAN_SOURCE_LIST_ITEM::SetItem(ItemStatus* s) { s->status = STATUS_OK; }

void C_FAN_SOURCE_LIST_ITEM::SetSourceCnt(uint8_t count) {
    if (count < 16) SourceCount = count;
    DebugLog("SetSourceCnt = %08X:\t", SourceCount);
}

// An index at or past the count stores nothing; the line shows the entry as
// it stands (-1 past the sixteen entries, where none exists).
void C_FAN_SOURCE_LIST_ITEM::SetSource(uint8_t index, int32_t value) {
    if (index < SourceCount) Sources[index] = value;
    DebugLog("SetSource = %08X:\t", index < 16 ? Sources[index] : -1);
}

uint8_t C_FAN_SOURCE_LIST_ITEM::GetSourceCnt() {
    DebugLog("GetSourceCnt  = %08X:\t", SourceCount);
    return SourceCount;
}

int32_t C_FAN_SOURCE_LIST_ITEM::GetSource(uint8_t index) {
    int32_t entry = index < SourceCount ? Sources[index] : -1;
    DebugLog("GetSource = %08X:\t", entry);
    return entry;
}

void C_SIO_FAN_SOURCE_ITEM::SetItem(ItemStatus* s) {
    DebugLog("SW Call SetItem 0x04060022.\n");
    const uint32_t n = CountWords(s);
    if (n % 2 != 0) {
        s->status = STATUS_OK;
        DebugLog("Error: Wrong input buffer size = %d.\n", n);
        return;
    }
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    SioClearBits(kSourceUpdateDevice, kSourceUpdate, kSourceUpdateBit);
    for (uint32_t i = 0; i < n / 2; ++i) {
        const uint8_t fanId = uint8_t(s->buffer[2 * i]);
        const uint8_t temperature = uint8_t(s->buffer[2 * i + 1]);
        const uint8_t bank = HeaderBank(fanId);
        DebugLog("Fan %d Bank = 0x%x, Temperature = %d.\n", fanId, bank, temperature);
        const ExternalInput* input = nullptr;
        for (const ExternalInput& e : kExternalInputs)
            if (e.headerBank == bank) input = &e;
        if (input != nullptr) {
            HwmWrite(kExternalTemperatureBank, input->reg, temperature);
            ClearMultiSource(bank);
            SelectSource(bank, kPrimarySource, kSelectorExternal);
        } else if (bank == kCpuHeaderBank) {
            DebugLog("Warning: Skip Fan %d Bank = 0x%x (CPU Fan).\n", fanId, bank);
        } else {
            // Pairs already applied stay applied.
            DebugLog("Error: Wrong Fan %d Bank = 0x%x.\n", fanId, bank);
            SioSetBits(kSourceUpdateDevice, kSourceUpdate, kSourceUpdateBit);
            ReleaseGlobalLock();
            s->status = STATUS_OK;
            return;
        }
    }
    SioSetBits(kSourceUpdateDevice, kSourceUpdate, kSourceUpdateBit);
    ReleaseGlobalLock();
    s->status = STATUS_OK;
}

// value: the FanId whose list to return. The reply is the list ended by
// 0xFFFFFFFF; bufferSize comes back as four bytes per listed source.
void C_MULTI_SOURCE_SWITCH_ITEM::GetItem(ItemStatus* s) {
    DebugLog("Group04 MultiSource Switch - GetItem 0x%x.\n", info_.id);
    const bool listed = s->value < kFanSourceLists;
    C_FAN_SOURCE_LIST_ITEM* list = listed ? SourceList(s->value) : nullptr;
    // A FanId without a list answers with the terminator alone, counted as 1.
    uint32_t c = 1, words = 1;
    if (listed) {
        c = list != nullptr ? list->GetSourceCnt() : 0;
        words = c + 1;
    }
    // The host's buffer must hold the reply and its terminator; if it cannot,
    // nothing is written and bufferSize says how much is needed.
    if (s->buffer == nullptr || s->bufferSize < 4 * words) {
        s->bufferSize = 4 * words;
        s->status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    for (uint32_t i = 0; i + 1 < words; ++i) s->buffer[i] = static_cast<uint32_t>(list->GetSource(uint8_t(i)));
    s->buffer[words - 1] = ITEM_LIST_END;
    DebugLog("bSourceCnt = %08X.\n", c);
    s->bufferSize = 4 * c;
    s->status = STATUS_OK;
}

// The buffer: FanId, then one to three source item IDs.
void C_MULTI_SOURCE_SWITCH_ITEM::SetItem(ItemStatus* s) {
    DebugLog("Group04 MultiSource Switch - SetItem 0x%x.\n", info_.id);
    const uint32_t n = CountWords(s);
    DebugLog("bSourceCnt = %08X.\n", n);
    if (n < 2) {
        s->status = STATUS_OK;
        return;
    }
    const uint32_t c = n - 1;
    DebugLog("bSourceCnt = %08X:\n", c);
    const uint8_t fanId = uint8_t(s->buffer[0]);
    if (fanId == 0 || fanId >= kFanSourceLists) {
        s->status = STATUS_OK;
        return;
    }
    if (C_FAN_SOURCE_LIST_ITEM* list = SourceList(fanId)) {
        // A count of 16 or more leaves the stored count as it was; entries
        // past the sixteen that exist are not offered to the list.
        list->SetSourceCnt(uint8_t(c < 256 ? c : 255));
        for (uint32_t i = 0; i < c && i < 16; ++i) list->SetSource(uint8_t(i), static_cast<int32_t>(s->buffer[1 + i]));
    }
    const int32_t* words = reinterpret_cast<const int32_t*>(s->buffer);
    if (c == 3) AiroMultiSourceSelection(-1, fanId, words[1], words[2], words[3]);
    else if (c == 2) AiroMultiSourceSelection(-1, fanId, words[1], words[2], 0);
    else AiroMultiSourceSelection(words[1], fanId, 0, 0, 0);
    s->status = STATUS_OK;
}

void C_GPU_TEMPERATURE_ITEM::GetItem(ItemStatus* s) {
    if (temperature_ == -1) {
        s->status = STATUS_FAILED;
        return;
    }
    s->value = static_cast<uint32_t>(temperature_);
    s->status = STATUS_OK;
}

void C_GPU_TEMPERATURE_ITEM::SetItem(ItemStatus* s) {
    temperature_ = static_cast<int32_t>(s->value);
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    ReleaseGlobalLock();
    s->status = STATUS_OK;
}
