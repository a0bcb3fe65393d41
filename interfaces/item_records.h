// The interface between the host application and its settings plug-in: the
// 40-byte item descriptor (ItemInfo), the get/set record (ItemStatus), the
// three callbacks an item hands the host and the host's Register function.
// Both sides include this header and nothing of each other. The host is a
// 32-bit program, so these layouts are fixed for the 32-bit build.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "interfaces/kalo.h"  // the calling conventions, KALO_CDECL and KALO_STDCALL

// Item ID: bits 31-24 group, 23-16 kind, 15-0 number within the group.
typedef uint32_t ItemId;

constexpr uint32_t ITEM_FLAG_DISABLED = 0x40000000;  // feature absent or locked
constexpr uint32_t ITEM_FLAG_READ_ONLY = 0x20000000;  // value only reported
constexpr uint32_t ITEM_FLAG_08000000 = 0x08000000;   // stored for the host, never tested
constexpr uint32_t ITEM_FLAG_INTERNAL = 0x04000000;   // built, never registered

constexpr int32_t STATUS_UNSET = -1;
constexpr int32_t STATUS_FAILED = 0;
constexpr int32_t STATUS_OK = 1;
constexpr int32_t STATUS_UNSUPPORTED = 2;
constexpr int32_t STATUS_DEFAULT = 0x20;  // added to STATUS_OK
constexpr int32_t STATUS_BUFFER_TOO_SMALL = 0x40;
constexpr int32_t STATUS_OUT_OF_RANGE = 0x80;

constexpr uint32_t OPERATION_APPLY = 0x1;      // write to the backing store
constexpr uint32_t OPERATION_IMMEDIATE = 0x2;  // write to the hardware now

constexpr uint32_t ITEM_LIST_END = 0xFFFFFFFF;  // ends a list in the host buffer

// Fields a descriptor does not give are 0.
struct ItemInfo {
    ItemId id = 0;
    const char* label = nullptr;           // null for group headers and internal items
    uint32_t flags = 0;
    uint32_t defaultValue = 0;
    uint32_t minimum = 0;                  // bits 0-23 first value; bits 24-31 signed host code
    uint32_t step = 0;
    uint32_t count = 0;
    const char* const* options = nullptr;  // `count` option labels of kind-0x08 items
    uint32_t lowerLimit = 0;
    uint32_t upperLimit = 0;
};

struct ItemStatus {
    int32_t status;
    uint32_t reserved04;
    uint32_t value;
    uint32_t operation;
    uint32_t reserved10;
    uint32_t reserved14;
    uint32_t bufferSize;  // bytes of `buffer`; kind-0x0D items write back what they filled
    uint32_t* buffer;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ItemInfo) == 40, "ItemInfo is 40 bytes");
static_assert(offsetof(ItemInfo, label) == 4 && offsetof(ItemInfo, flags) == 8 &&
                  offsetof(ItemInfo, defaultValue) == 12 && offsetof(ItemInfo, minimum) == 16 &&
                  offsetof(ItemInfo, step) == 20 && offsetof(ItemInfo, count) == 24 &&
                  offsetof(ItemInfo, options) == 28 && offsetof(ItemInfo, lowerLimit) == 32 &&
                  offsetof(ItemInfo, upperLimit) == 36,
              "ItemInfo field offsets");
static_assert(sizeof(ItemStatus) == 32, "ItemStatus is 32 bytes");
static_assert(offsetof(ItemStatus, value) == 8 && offsetof(ItemStatus, operation) == 12 &&
                  offsetof(ItemStatus, bufferSize) == 24 && offsetof(ItemStatus, buffer) == 28,
              "ItemStatus field offsets");
#endif

// An item's callbacks (C calling convention): the descriptor copied into the
// host's 40 bytes, and a get or set that fills the host's ItemStatus and
// hands it back.
typedef void(KALO_CDECL* InfoCallbackFn)(ItemInfo* out);
typedef ItemStatus*(KALO_CDECL* GetCallbackFn)(ItemStatus* s);
typedef ItemStatus*(KALO_CDECL* SetCallbackFn)(ItemStatus* s);

// The host's Register (stdcall), called once per public item; its result is
// not the plug-in's concern.
typedef int(KALO_STDCALL* RegisterFn)(InfoCallbackFn info, GetCallbackFn get, SetCallbackFn set);
