// `torvik load` over a settings file the input gives, on host-side fake items
// with the registered catalogue's descriptors (tests/plugin/golden/default.json)
// whose values live in memory. The first input byte shapes the fakes: which
// of them refuse a set, keep a different value, or drag another item along.
// Invariants:
//   - the file's shape never escapes as an exception: a bad file is refused;
//   - a refused load and a dry run set nothing;
//   - a load that says it held left the board at the file's settings: the
//     same file loaded again changes nothing;
//   - a load that failed and says the board is as it was left every item
//     that load and save count as a setting at its value from before the
//     load (readings may have moved with it: a set may drag one along).
//
// Input: u8 behaviour, then the file's text.
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/fake_items.h"
#include "tools/torvik/settings.h"

namespace {

using namespace fuzz_items;

bool refused(const torvik::LoadResult& r) { return !r.lines.empty() && r.lines.front().rfind("refused", 0) == 0; }

torvik::LoadResult load(const std::vector<torvik::HostItem>& items, const nlohmann::json& file, bool dryRun) {
    try {
        return torvik::LoadSettings(items, file, dryRun);
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "the load let an exception out: %s", e.what());
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    loadCatalogue();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t behaviour = data[0];
    const nlohmann::json file = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (file.is_discarded()) return 0;  // refused as not JSON before the load
    const std::vector<torvik::HostItem> items = freshItems(behaviour);
    const Values before = values();
    std::vector<bool> settings;
    for (const torvik::HostItem& item : items) settings.push_back(torvik::IsSetting(item, torvik::Read(item)));
    const Values settingsBefore = values(&settings);

    g_sets = 0;
    torvik::LoadResult dry = load(items, file, true);
    FUZZ_CHECK(g_sets == 0 && values() == before, "a dry run set %zu items", g_sets);
    (void)dry;

    torvik::LoadResult r = load(items, file, false);
    if (refused(r)) FUZZ_CHECK(g_sets == 0 && values() == before, "a refused load set %zu items", g_sets);
    if (!r.ok && !r.changed)
        FUZZ_CHECK(values(&settings) == settingsBefore, "a failed load says the board is as it was, and it is not");
    if (r.ok) {
        g_sets = 0;
        torvik::LoadResult again = load(items, file, false);
        FUZZ_CHECK(again.ok && !again.changed && g_sets == 0,
                   "after a load that held, the same file still changes the board (%zu sets)", g_sets);
    }
    return 0;
}
