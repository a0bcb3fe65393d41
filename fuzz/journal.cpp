// The rollback of a load left unfinished (torvik's load journal) over a
// journal the input gives, on the host-side fakes of the registered
// catalogue (support/fake_items.h). The journal is a file in a records
// directory, read as the next torvik command reads it. Invariants:
//   - nothing in the journal escapes as an exception or stops the rollback;
//   - afterwards no journal is left in the way: it was rolled back (gone),
//     kept as the undo file, or set aside as load-journal.json.broken;
//   - a journal that is refused or set aside sets nothing;
//   - a rollback that says the board is as before the load left every
//     setting at the journal's value: the same journal again changes nothing.
//
// Input: u8 behaviour, then the journal's text.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/fake_items.h"
#include "tools/common/board_records.h"
#include "tools/torvik/history.h"

namespace {

using namespace fuzz_items;
namespace fs = std::filesystem;

fs::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    loadCatalogue();
    g_dir = fs::temp_directory_path() / ("fuzz-journal-" + std::to_string(getpid()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<torvik::HostItem> items = freshItems(data[0]);
    const board_records::Place place = board_records::At(g_dir.string(), "0123456789abcdef0123456789abcdef");
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    fs::create_directories(place.dir);
    torvik::LoadHistory history = torvik::LoadHistory::Open(place);
    {
        std::ofstream(history.journalPath(), std::ios::binary).write(reinterpret_cast<const char*>(data + 1), long(size - 1));
    }
    const Values before = values();
    g_sets = 0;
    torvik::Recovery r;
    try {
        r = torvik::RollBackInterruptedLoad(items, history, torvik::LoadOptions{});
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "the rollback let an exception out: %s", e.what());
    }
    FUZZ_CHECK(r.found, "a journal on disk was not found");
    FUZZ_CHECK(!history.hasJournal(), "the journal is left in the way of the next command: %s", r.note.c_str());
    const bool setAside = fs::exists(history.journalPath() + ".broken");
    if (setAside) FUZZ_CHECK(g_sets == 0 && values() == before, "a journal set aside set %zu items", g_sets);
    if (r.ok && !setAside && r.result.outcome != "refused") {
        // Back at the journal's settings: the same journal changes nothing now.
        FUZZ_CHECK(!fs::exists(history.undoPath()), "a rollback that held left an undo file");
        {
            std::ofstream(history.journalPath(), std::ios::binary).write(reinterpret_cast<const char*>(data + 1), long(size - 1));
        }
        g_sets = 0;
        torvik::Recovery again = torvik::RollBackInterruptedLoad(items, history, torvik::LoadOptions{});
        FUZZ_CHECK(again.ok && g_sets == 0, "after a rollback that held, the same journal set %zu items", g_sets);
    }
    fs::remove_all(g_dir, ec);
    return 0;
}
