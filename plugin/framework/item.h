// The item class family: every item object starts with its vtable pointer
// and its own copy of the 40-byte ItemInfo. Virtual slots in order:
// GetInfo, GetItem, SetItem, then (C_VALUE_ITEM and below) ReadValue,
// WriteValue. No class has a destructor: objects live until the process ends.
#pragma once
#include "interfaces/item_records.h"

class C_ITEM {
public:
    explicit C_ITEM(const ItemInfo& descriptor) : info_(descriptor) {}
    virtual void GetInfo(ItemInfo* out);
    virtual void GetItem(ItemStatus* s);  // root: STATUS_UNSUPPORTED
    virtual void SetItem(ItemStatus* s);  // root: STATUS_UNSUPPORTED

protected:
    ItemInfo info_;
};

// Reports its descriptor's defaultValue.
class C_CONST_ITEM : public C_ITEM {
public:
    explicit C_CONST_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
};

// Reports the value given at construction.
class C_FIXED_ITEM : public C_ITEM {
public:
    C_FIXED_ITEM(const ItemInfo& descriptor, uint32_t fixedValue) : C_ITEM(descriptor), fixed_(fixedValue) {}
    void GetItem(ItemStatus* s) override;

private:
    uint32_t fixed_;
};

// A value read once from a backing store, cached, and written through on an
// applied set. 0xFFFFFFFF in the cache means "never read".
class C_VALUE_ITEM : public C_ITEM {
public:
    static constexpr uint32_t kNotRead = 0xFFFFFFFF;
    explicit C_VALUE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
    virtual void ReadValue(uint32_t* out);   // root store: yields 0xFFFFFFFF
    virtual void WriteValue(uint32_t value);  // root store: does nothing

protected:
    uint32_t cached_ = kNotRead;
};

// What the host's GetCallback and SetCallback run: preset STATUS_UNSET, call
// the item, and never hand back an unset status.
ItemStatus* DispatchGet(C_ITEM* item, ItemStatus* s);
ItemStatus* DispatchSet(C_ITEM* item, ItemStatus* s);
