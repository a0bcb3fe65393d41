// Fan temperature sources of group 0x04. The Super I/O fan controller drives
// each header from temperature sources chosen in the header's hardware-
// monitor bank:
//   "SIO Fan Source"           pushes host-supplied temperatures into the
//                              controller's external-temperature registers
//                              and switches the named headers to that input;
//   "AIRO Multi Source Switch" selects one to three sensors (by item ID) as a
//                              header's sources and keeps the list per header
//                              in sixteen internal source-list items;
//   "GPU Temperature"          a value the host writes and reads back; its
//                              item ID is one of the selectable sources.
// Headers are named by their FanHeaderTable index (FanId).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "plugin/framework/chain.h"

inline constexpr ItemId kSioFanSourceId = 0x04060022;
inline constexpr ItemId kMultiSourceSwitchId = 0x040D002B;
inline constexpr ItemId kFanSourceListFirstId = 0x04070080;  // + FanId 0-15
inline constexpr ItemId kGpuTemperatureId = 0x0406002C;
inline constexpr uint32_t kFanSourceLists = 16;

// Sensor item ID to the controller's temperature-source selector.
struct SourceSelector {
    ItemId source;
    uint8_t selector;
};
inline constexpr SourceSelector SourceSelectorTable[] = {
    {0x06030012, 0x1C},  // "CPU" temperature
    {0x06030020, 0x01},  // "Motherboard" temperature
    {0x0406002C, 0x0B},  // "GPU Temperature": the header's external input
    {0x0406002D, 0x0B},  // (no item has this ID)
};
constexpr uint8_t kSelectorExternal = 0x0B;  // also what "SIO Fan Source" switches to
constexpr uint8_t kSelectorNone = 0x1F;      // any ID the table does not list
uint8_t SourceSelectorOf(int32_t source);

// Programs header FanId's source registers under the global lock: source -1
// selects the multi-source form with source1-source3 (source3 0: none).
void AiroMultiSourceSelection(int32_t source, uint8_t FanId, int32_t source1, int32_t source2, int32_t source3);

// One header's source list (internal, never registered).
class C_FAN_SOURCE_LIST_ITEM : public C_ITEM {
public:
    explicit C_FAN_SOURCE_LIST_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

    void SetSourceCnt(uint8_t count);
    void SetSource(uint8_t index, int32_t value);
    uint8_t GetSourceCnt();
    int32_t GetSource(uint8_t index);

    static constexpr uint8_t kMaxSources = 15;  // the reply holds them and its terminator in 16 words

private:
    uint8_t SourceCount = 0;
    int32_t Sources[16];
};

class C_SIO_FAN_SOURCE_ITEM : public C_ITEM {
public:
    explicit C_SIO_FAN_SOURCE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void SetItem(ItemStatus* s) override;
};

class C_MULTI_SOURCE_SWITCH_ITEM : public C_ITEM {
public:
    explicit C_MULTI_SOURCE_SWITCH_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

class C_GPU_TEMPERATURE_ITEM : public C_ITEM {
public:
    explicit C_GPU_TEMPERATURE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    int32_t temperature_ = -1;  // -1: nothing stored
};

// The sixteen source-list rows, FanId 0-15.
inline constexpr auto kFanSourceListRowTable = IndexedRows<kFanSourceLists>(
    []<size_t F>() { return Silent<C_FAN_SOURCE_LIST_ITEM>(kFanSourceListFirstId + F); });

inline constexpr ItemRow kFanSourceSwitchRows[] = {
    Registering<C_SIO_FAN_SOURCE_ITEM>({.id = kSioFanSourceId, .label = "SIO Fan Source", .flags = ITEM_FLAG_08000000}),
    Registering<C_MULTI_SOURCE_SWITCH_ITEM>(
        {.id = kMultiSourceSwitchId, .label = "AIRO Multi Source Switch", .flags = ITEM_FLAG_08000000}),
};
inline constexpr const auto& kFanSourceListRows = kFanSourceListRowTable.rows;
inline constexpr ItemRow kGpuTemperatureRows[] = {
    Registering<C_GPU_TEMPERATURE_ITEM>({.id = kGpuTemperatureId, .label = "GPU Temperature", .flags = ITEM_FLAG_08000000}),
};
