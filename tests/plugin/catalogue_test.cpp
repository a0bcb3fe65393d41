// The whole catalogue as a host sees it: every initializer runs once, the
// public items register in catalogue order, and the registered descriptors
// match the golden file of each board profile.
//
// Golden files: tests/plugin/golden/<profile>.json. After an intended change
// to the catalogue, regenerate them with
//     TORVIK_UPDATE_GOLDEN=1 ./bin/plugin_tests --gtest_filter='*Catalogue*'
// (from the build directory) and review the diff before committing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "plugin/framework/catalogue.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(__FILE__).parent_path();
const fs::path kGoldenDir = kSourceDir / "golden";
const fs::path kProfileDir = kSourceDir.parent_path().parent_path() / "sim" / "profiles";

std::string Hex8(uint32_t v) {
    char text[11];
    snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

json ReadJson(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    json j = json::parse(in, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << " is not JSON";
    return j;
}

// The registered items as the host's InfoCallbacks describe them.
ordered_json RegisteredCatalogue(const PluginProcess& plugin) {
    ordered_json items = ordered_json::array();
    for (const MoraxTriple& t : plugin.triples()) {
        ItemInfo i{};
        t.info(&i);
        ordered_json options = nullptr;
        if (i.options != nullptr) {
            options = ordered_json::array();
            for (uint32_t k = 0; k < i.count; ++k) options.push_back(i.options[k] ? ordered_json(i.options[k]) : nullptr);
        }
        items.push_back({{"id", Hex8(i.id)},
                         {"label", i.label ? ordered_json(i.label) : ordered_json(nullptr)},
                         {"flags", Hex8(i.flags)},
                         {"defaultValue", i.defaultValue},
                         {"minimum", Hex8(i.minimum)},
                         {"step", i.step},
                         {"count", i.count},
                         {"options", options},
                         {"lowerLimit", i.lowerLimit},
                         {"upperLimit", i.upperLimit}});
    }
    return items;
}

struct Profile {
    const char* name;     // golden file name
    const char* patch;    // file in sim/profiles, or null for the default board
};
constexpr Profile kProfiles[] = {
    {"default", nullptr},
    {"cpu-locked", "cpu-locked.json"},
    {"no-integrated-graphics", "no-integrated-graphics.json"},
};

class CatalogueGolden : public ::testing::TestWithParam<Profile> {};

TEST_P(CatalogueGolden, RegisteredDescriptorsMatchTheGoldenFile) {
    const Profile& p = GetParam();
    json changes = p.patch ? ReadJson(kProfileDir / p.patch) : json::object();
    PluginProcess plugin(changes);
    ordered_json got = RegisteredCatalogue(plugin);
    const fs::path golden = kGoldenDir / (std::string(p.name) + ".json");

    if (const char* update = std::getenv("TORVIK_UPDATE_GOLDEN"); update && *update && std::string(update) != "0") {
        std::ofstream(golden) << got.dump(2) << "\n";
        std::cout << "rewrote " << golden << " (" << got.size() << " items)\n";
        return;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " missing; see the top of " << __FILE__;
    ordered_json want = ordered_json::parse(std::ifstream(golden));
    // Item by item, so a failure names the first item that changed.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        ASSERT_EQ(got[i].dump(), want[i].dump()) << p.name << ": registered item " << i;
    EXPECT_EQ(got.size(), want.size()) << p.name << ": number of registered items";
}

INSTANTIATE_TEST_SUITE_P(Profiles, CatalogueGolden, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// The plug-in's slot table, exported by the Linux build for this count.
void* const* Slots(const PluginProcess& plugin) {
    return static_cast<void* const*>(plugin.symbol("ItemSlots"));
}

TEST(Catalogue, LoadRunsEveryInitializerOnceAndRegistersInCatalogueOrder) {
    PluginProcess plugin;
    void* const* slots = Slots(plugin);
    ASSERT_NE(slots, nullptr);
    size_t built = 0;
    for (size_t i = 0; i < kCatalogueSize; ++i) {
        EXPECT_NE(slots[i], nullptr) << "item " << Hex8(kCatalogue[i]) << " was not built";
        built += slots[i] != nullptr;
    }
    EXPECT_EQ(kCatalogueSize, 158u);
    EXPECT_EQ(built, 158u);

    // Registering initializers log "to initialize item"; the others are
    // silent. Both kinds run in catalogue order.
    std::vector<ItemId> logged;
    for (const std::string& line : plugin.debugLines())
        if (line.rfind("to initialize item ", 0) == 0) logged.push_back(ItemId(std::stoul(line.substr(19, 8), nullptr, 16)));
    EXPECT_EQ(logged.size(), 99u);
    size_t at = 0;
    for (ItemId id : logged) {
        while (at < kCatalogueSize && kCatalogue[at] != id) ++at;
        ASSERT_LT(at, kCatalogueSize) << Hex8(id) << " initialized out of catalogue order, or twice";
        ++at;
    }

    // Registered: a subsequence of the logged ones, in order. Internal items
    // on the default board: "Set Turbo Profile" only (GraphicsPresentFlag is 1).
    std::vector<ItemId> registered;
    for (const MoraxTriple& t : plugin.triples()) {
        ItemInfo info{};
        t.info(&info);
        registered.push_back(info.id);
    }
    std::vector<ItemId> expected;
    for (ItemId id : logged)
        if (id != 0x0B060024) expected.push_back(id);
    EXPECT_EQ(registered, expected);
}

TEST(Catalogue, GoldenFilesAgreeWithTheCatalogue) {
    // Every golden item is a catalogue ID, in catalogue order; the default
    // board offers the most.
    size_t defaultSize = 0;
    for (const Profile& p : kProfiles) {
        json items = ReadJson(kGoldenDir / (std::string(p.name) + ".json"));
        size_t at = 0;
        for (const json& item : items) {
            ItemId id = ItemId(std::stoul(item["id"].get<std::string>(), nullptr, 16));
            while (at < kCatalogueSize && kCatalogue[at] != id) ++at;
            ASSERT_LT(at, kCatalogueSize) << p.name << ": " << item["id"];
        }
        if (p.patch == nullptr) defaultSize = items.size();
        else EXPECT_LE(items.size(), defaultSize) << p.name;
    }
    EXPECT_EQ(defaultSize, 98u);
}

}  // namespace
