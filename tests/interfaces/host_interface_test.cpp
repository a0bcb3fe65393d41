// A host and an item that know each other only through
// interfaces/item_records.h: the item registers its three callbacks through
// a function of the host's Register type, and the host reads the descriptor,
// gets and sets through them. Built with nothing but interfaces/ on the
// include path.
#include <gtest/gtest.h>

#include <vector>

#include "interfaces/item_records.h"

namespace {

struct Triple {
    InfoCallbackFn info;
    GetCallbackFn get;
    SetCallbackFn set;
};
std::vector<Triple> g_registered;

int KALO_STDCALL HostRegister(InfoCallbackFn info, GetCallbackFn get, SetCallbackFn set) {
    g_registered.push_back({info, get, set});
    return 1;
}

// The plug-in's side: one switch item whose value lives here.
const char* const kOptions[] = {"Disabled", nullptr, "Auto"};
uint32_t g_value = 2;

void KALO_CDECL Info(ItemInfo* out) {
    *out = ItemInfo{};
    out->id = 0x10080003;
    out->label = "Fast Boot";
    out->count = 3;
    out->options = kOptions;
}
ItemStatus* KALO_CDECL Get(ItemStatus* s) {
    s->value = g_value;
    s->status = STATUS_OK;
    return s;
}
ItemStatus* KALO_CDECL Set(ItemStatus* s) {
    if (s->operation & OPERATION_APPLY) g_value = s->value;
    s->status = STATUS_OK;
    return s;
}

TEST(HostInterface, AHostBuildsAgainstTheRecordsAloneAndDrivesAnItem) {
    RegisterFn registerItem = &HostRegister;
    ASSERT_EQ(registerItem(&Info, &Get, &Set), 1);
    ASSERT_EQ(g_registered.size(), 1u);

    ItemInfo info;
    g_registered[0].info(&info);
    EXPECT_EQ(info.id, 0x10080003u);
    EXPECT_STREQ(info.options[2], "Auto");
    EXPECT_EQ(info.options[1], nullptr);

    ItemStatus s{};
    s.value = 0;
    s.operation = OPERATION_APPLY;
    EXPECT_EQ(g_registered[0].set(&s), &s);
    EXPECT_EQ(s.status, STATUS_OK);
    ItemStatus got{};
    g_registered[0].get(&got);
    EXPECT_EQ(got.value, 0u);
}

}  // namespace
