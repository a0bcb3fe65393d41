/*
 * Keeps a board's changes as one JSON document that is read whole, changed in memory and written
 * back whole. ForBoard or InDirectory fixes the path; record() and list() then both parse through
 * ParseHistory, so a file one of them rejects is rejected by the other too. They differ in what
 * follows: list() returns the error, while record() moves the file away and carries on.
 * ChangeRecordJson produces the stored entries as well as the command's JSON output, so renaming a
 * key there means renaming it in ParseHistory.
 */
#include "tools/torvik/change_history.h"

#include "tools/common/board_records.h"
#include "tools/common/file_lock.h"
#include "tools/common/host_files.h"
#include "tools/common/json_file.h"
#include "tools/torvik/items.h"
#include "tools/torvik/plugin_host.h"

namespace torvik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr uint32_t kLockWaitMs = 20000;  // beyond the lock's staleness: a dead holder's lock is broken first
const json_file::Limits kHistoryLimits{8u << 20, 8};

// The entries of a history file; nothing with `error` when it is not one.
std::optional<std::vector<ChangeRecord>> ParseHistory(const json& doc, const std::string& path, std::string& error) {
    json_file::Field root(doc, path, error);
    std::optional<std::string> format = root["format"].text();
    if (format && *format != kHistoryFormat) root["format"].fail(std::string("\"") + kHistoryFormat + "\"");
    std::optional<size_t> count = root["entries"].arraySize();
    std::vector<ChangeRecord> out;
    // The count is empty when "entries" could not be read as an array, so it is tested before it
    // is used. A failed field ends the loop at the next test.
    for (size_t i = 0; count && i < *count && !root.failed(); ++i) {
        json_file::Field e = root["entries"][i];
        ChangeRecord c;
        c.time = e["time"].text(64).value_or("");
        c.program = e["program"].text(256).value_or("");
        c.action = e["action"].text(32).value_or("");
        // The limit passed to the reader is the largest 32-bit value, so the cast cannot drop
        // bits.
        c.id = uint32_t(e["id"].unsignedInteger(0xFFFFFFFFu).value_or(0));
        c.label = e["label"].text(256).value_or("");
        c.before = e["old"].text().value_or("");
        c.after = e["new"].text().value_or("");
        c.live = e["live"].flag().value_or(false);
        c.stored = e["stored"].flag().value_or(false);
        // Only "note" may be absent: it is read when present and otherwise stays empty.
        if (e["note"].present()) c.note = e["note"].text().value_or("");
        out.push_back(std::move(c));
    }
    // One bad entry rejects the whole list, so the defaults filled in above for unreadable fields
    // never reach a caller.
    if (root.failed()) return std::nullopt;
    return out;
}

ordered_json HistoryFile(const std::string& identity, const std::vector<ChangeRecord>& entries) {
    ordered_json list = ordered_json::array();
    for (const ChangeRecord& c : entries) list.push_back(ChangeRecordJson(c));
    return ordered_json{{"format", kHistoryFormat}, {"board", identity}, {"entries", list}};
}

}  // namespace

std::optional<ChangeHistory> ChangeHistory::ForBoard(std::string& error) {
    std::optional<board_records::Place> place = board_records::ForBoard(BoardStateDir(), error);
    if (!place) return std::nullopt;
    return InDirectory(place->dir, place->identity);
}

ChangeHistory ChangeHistory::InDirectory(const std::string& dir, const std::string& identity) {
    ChangeHistory h;
    h.dir_ = dir;
    h.identity_ = identity;
    h.path_ = board_records::File(board_records::Place{identity, dir}, "history.json");
    return h;
}

bool ChangeHistory::record(std::vector<ChangeRecord> changes, std::string& error) {
    if (changes.empty()) return true;
    if (!host_files::MakeDirectories(dir_, error)) return false;
    // The lock lives until the function returns and so covers the read, the append and the write.
    // If it were released earlier, two writers could start from the same list and the later one
    // would drop the other's entries.
    std::optional<host_files::FileLock> lock = host_files::FileLock::Take(path_ + ".lock", kLockWaitMs, error);
    if (!lock) return false;
    std::vector<ChangeRecord> entries;
    if (host_files::FileExists(path_)) {
        // Kept apart from `error` because an unreadable old file does not make record() fail; the
        // reason goes into note_ instead.
        std::string why;
        std::optional<json> doc = json_file::ReadOwn(path_, why, kHistoryLimits);
        std::optional<std::vector<ChangeRecord>> kept = doc ? ParseHistory(*doc, path_, why) : std::nullopt;
        if (kept) {
            entries = std::move(*kept);
        } else {
            const std::string aside = path_ + ".broken";
            std::string ignored;
            host_files::RenameOver(path_, aside, ignored);
            note_ = why + "; set aside as " + aside + ", a new history begins";
        }
    }
    // Taken once, so the changes of one load that carry no time of their own share the same one.
    const std::string now = host_files::IsoTimeNow(true);
    for (ChangeRecord& c : changes) {
        if (c.time.empty()) c.time = now;
        entries.push_back(std::move(c));
    }
    // With 2001 entries, end() - 2000 is the second entry and only the oldest goes. The size test
    // is needed because with fewer entries that iterator would lie before begin().
    if (entries.size() > kHistoryEntries) entries.erase(entries.begin(), entries.end() - kHistoryEntries);
    return host_files::WriteFileSafely(path_, HistoryFile(identity_, entries).dump(1) + "\n", error);
}

std::optional<std::vector<ChangeRecord>> ChangeHistory::list(size_t count, std::string& error) const {
    if (!host_files::FileExists(path_)) return std::vector<ChangeRecord>{};
    std::optional<json> doc = json_file::ReadOwn(path_, error, kHistoryLimits);
    if (!doc) return std::nullopt;
    std::optional<std::vector<ChangeRecord>> entries = ParseHistory(*doc, path_, error);
    // With 5 entries and a count of 2 the first 3 are erased, leaving the newest two in their
    // order. A count of 0 skips the trim.
    if (entries && count != 0 && entries->size() > count) entries->erase(entries->begin(), entries->end() - count);
    return entries;
}

// "idHex" is there for readers of the file; ParseHistory takes the item from "id" alone.
ordered_json ChangeRecordJson(const ChangeRecord& c) {
    return ordered_json{{"time", c.time},   {"program", c.program}, {"action", c.action}, {"id", c.id},
                        {"idHex", Hex8(c.id)}, {"label", c.label}, {"old", c.before},     {"new", c.after},
                        {"live", c.live},   {"stored", c.stored},   {"note", c.note}};
}

std::string ChangeRecordText(const ChangeRecord& c) {
    // Cuts "2024-05-01T12:00:00.250Z" to "2024-05-01T12:00:00"; the next line then turns the T
    // into a space. A shorter or empty time passes through without an error.
    std::string when = c.time.substr(0, 19);
    if (when.size() > 10 && when[10] == 'T') when[10] = ' ';
    std::string where;
    if (c.live) where = "live";
    // Both flags give "live, stored", one gives its own word, and neither gives "not kept".
    if (c.stored) where += std::string(where.empty() ? "" : ", ") + "stored";
    if (where.empty()) where = "not kept";
    return when + "  " + c.program + " " + c.action + "  " + Hex8(c.id) + " " + c.label + ": " + c.before +
           " \xE2\x86\x92 " + c.after + "  (" + where + ")" + (c.note.empty() ? "" : "  " + c.note);
}

}  // namespace torvik
