/*
 * Polls a fixed list of items and prints each poll as a JSON line, a CSV row, a redrawn table or a
 * plain line. RunWatch has Select choose the items once, then loops: Take reads them into a Poll
 * and updates each item's running low, high and history, one formatter turns both into text, and
 * Wait spends the interval. Readings carry no item of their own: readings[i] belongs to
 * watched[i], so the list must keep its order and size between Take and the formatter.
 */
#include "tools/torvik/watch.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define TORVIK_ISATTY _isatty
#define TORVIK_FILENO _fileno
#else
#include <unistd.h>

#include "interfaces/kernel32.h"  // the board's clock: GetTickCount, Sleep
#define TORVIK_ISATTY isatty
#define TORVIK_FILENO fileno
#endif

#include "tools/common/console.h"
#include "tools/torvik/display.h"
#include "tools/common/host_files.h"
#include "tools/torvik/items.h"
#include "tools/torvik/output.h"
#include "tools/torvik/plugin_host.h"

namespace torvik {

namespace {

using nlohmann::ordered_json;

// Also bounds the memory of an endless watch: Take drops the oldest value when a seventeenth
// arrives.
constexpr size_t kSparkLength = 16;

// One watched item and what it showed since the start.
struct Watched {
    HostItem item;
    // Both stay empty until the first reading that yields a value, and the table shows "-" until
    // then. They span the whole run, while the history below forgets.
    std::optional<double> low, high;
    std::deque<double> last;  // the last readings, for the sparkline
};

struct Poll {
    uint32_t number;
    uint32_t boardMs;  // board time since the first poll
    std::string time;  // wall clock, ISO 8601
    std::vector<ItemStatus> readings;
};

// The items to watch: every sensor, or the ones named (ID or label, looked
// up among the sensors first so that a label shared with a setting names the
// sensor). The package power is watched when named: its first get waits a
// second for its first interval.
bool Select(const WatchOptions& o, std::vector<Watched>& out, std::string& error) {
    // The full list is kept beside the sensors because a name not found among them may still be
    // another item, such as the package power.
    std::vector<HostItem> all = RegisteredItems(), sensors;
    for (const HostItem& item : all)
        if (Decode(item.info).form == Form::Reading) sensors.push_back(item);
    if (o.items.empty()) {
        for (const HostItem& item : sensors) out.push_back({item, {}, {}, {}});
        if (out.empty()) error = "the plug-in registered no sensor items";
        return !out.empty();
    }
    for (const std::string& key : o.items) {
        // A miss among the sensors is not yet a failure, so its message is dropped; only a miss in
        // the full list reaches the caller.
        std::string ignored;
        const HostItem* item = FindItem(sensors, key, ignored);
        if (item == nullptr) item = FindItem(all, key, error);
        if (item == nullptr) return false;
        // The item is copied, as both lists end with this function. Naming an item twice gives two
        // rows, each with its own history.
        out.push_back({*item, {}, {}, {}});
    }
    return true;
}

// Reads the items one after another, so all readings of a poll share the times taken before the
// first get.
Poll Take(std::vector<Watched>& watched, const DisplayContext& ctx, uint32_t number, uint32_t boardMs) {
    Poll p{number, boardMs, host_files::IsoTimeNow(true), {}};
    for (Watched& w : watched) {
        ItemStatus status = Read(w.item).status;
        // Stored before either skip below, so a failed item still fills its slot and the indexes
        // stay in step with the watched list.
        p.readings.push_back(status);
        if (!IsOk(status.status)) continue;
        // Low, high and history are kept in shown units, not raw ones. A get that answers OK can
        // still have no value to show, and then leaves them untouched.
        std::optional<double> v = Show(w.item.info, status.value, ctx).value;
        if (!v) continue;
        w.low = w.low ? std::min(*w.low, *v) : *v;
        w.high = w.high ? std::max(*w.high, *v) : *v;
        w.last.push_back(*v);
        if (w.last.size() > kSparkLength) w.last.pop_front();
    }
    return p;
}

std::string ReadingText(const Watched& w, const ItemStatus& s, const DisplayContext& ctx) {
    return StatusValueText(w.item.info, s, ctx);
}

// The status comes first: the value of a failed get must not raise an alarm.
bool Alarmed(const Watched& w, const ItemStatus& s) { return IsOk(s.status) && Alarm(w.item.info, s.value); }

// Scales the bars to the kept readings alone, not to the limits or the run's extremes. For 40, 41
// and 44, the middle one gives 1/4 * 7 + 0.5 = 2.25, so bar 2, between bars 0 and 7.
std::string Sparkline(const Watched& w) {
    static const char* const kBars[] = {"\xE2\x96\x81", "\xE2\x96\x82", "\xE2\x96\x83", "\xE2\x96\x84",
                                        "\xE2\x96\x85", "\xE2\x96\x86", "\xE2\x96\x87", "\xE2\x96\x88"};
    if (w.last.empty()) return "";
    const auto [lo, hi] = std::minmax_element(w.last.begin(), w.last.end());
    std::string text;
    for (double v : w.last) {
        // Equal readings would divide zero by zero, so a flat history takes a middle bar. Adding
        // 0.5 rounds to the nearest bar, as the cast cuts off.
        const size_t bar = *hi > *lo ? size_t((v - *lo) / (*hi - *lo) * 7 + 0.5) : 3;
        text += kBars[std::min<size_t>(bar, 7)];
    }
    return text;
}

std::string Table(const std::vector<Watched>& watched, const Poll& p, const WatchOptions& o, const DisplayContext& ctx,
                  bool colour) {
    std::string out = "\x1b[H\x1b[2J";  // home, clear
    char head[128];
    // The remainder is padded to three digits: 12045 ms prints as 12.045 s.
    snprintf(head, sizeof head, "torvik watch  poll %u  board time %u.%03u s  every %u ms\n\n", p.number,
             p.boardMs / 1000, p.boardMs % 1000, o.intervalMs);
    out += head;
    out += Padded("ID", 8) + " " + Padded("Sensor", 16) + " " + Padded("Reading", 11, true) + " " +
           Padded("Min", 9, true) + " " + Padded("Max", 9, true) + "       Last\n";
    for (size_t i = 0; i < watched.size(); ++i) {
        const Watched& w = watched[i];
        const Decoding d = Decode(w.item.info);
        auto amount = [&](const std::optional<double>& v) { return v ? AmountText(d, *v) : std::string("-"); };
        // Texts are cut before they are padded, so a long one cannot shift the columns. ALARM is
        // padded before it is painted, which keeps the colour codes out of its width, and its
        // blank keeps the sparkline in place.
        out += Hex8(w.item.info.id) + " " + Padded(Truncated(Label(w.item.info), 16), 16) + " " +
               Padded(Truncated(ReadingText(w, p.readings[i], ctx), 11), 11, true) + " " +
               Padded(Truncated(amount(w.low), 9), 9, true) + " " + Padded(Truncated(amount(w.high), 9), 9, true) + " " +
               console::Paint(Padded(Alarmed(w, p.readings[i]) ? "ALARM" : "", 5), console::Colour::Red, colour) + " " +
               Sparkline(w) + "\n";
    }
    return out;
}

std::string PipedLine(const std::vector<Watched>& watched, const Poll& p, const DisplayContext& ctx) {
    std::string line = p.time + " poll " + std::to_string(p.number);
    for (size_t i = 0; i < watched.size(); ++i) {
        line += (i == 0 ? "  " : " | ") + Label(watched[i].item.info) + " " + ReadingText(watched[i], p.readings[i], ctx);
        if (Alarmed(watched[i], p.readings[i])) line += " ALARM";
    }
    return line + "\n";
}

std::string JsonLine(const std::vector<Watched>& watched, const Poll& p, const DisplayContext& ctx) {
    ordered_json line{{"time", p.time}, {"boardTimeMs", p.boardMs}, {"poll", p.number}};
    ordered_json readings = ordered_json::array();
    for (size_t i = 0; i < watched.size(); ++i) {
        const Watched& w = watched[i];
        const ItemStatus& s = p.readings[i];
        const Shown shown = Show(w.item.info, s.value, ctx);
        // Both tests are needed: "available" can be false beside an OK status when the value has
        // no shown form. The entry then stays, with a null value and the raw number.
        const bool ok = IsOk(s.status) && shown.value.has_value();
        ordered_json limits = nullptr;
        if (std::optional<Limits> l = LimitsOf(w.item.info)) limits = {{"lower", l->lower}, {"upper", l->upper}};
        readings.push_back({{"id", w.item.info.id},
                            {"idHex", Hex8(w.item.info.id)},
                            {"label", Label(w.item.info)},
                            {"value", ok ? ordered_json(*shown.value) : ordered_json(nullptr)},
                            {"unit", shown.unit.empty() ? ordered_json(nullptr) : ordered_json(shown.unit)},
                            {"text", ReadingText(w, s, ctx)},
                            {"limits", limits},
                            {"alarm", Alarmed(w, s)},
                            {"available", ok},
                            {"status", StatusName(s.status)},
                            {"raw", s.value}});
    }
    line["readings"] = readings;
    return line.dump() + "\n";
}

// A header once, then one row per poll: its number, the wall-clock time (ISO
// 8601, UTC, milliseconds), the board's time since the first poll, then the
// readings; an unavailable reading is an empty field.
std::string CsvHeader(const std::vector<Watched>& watched) {
    std::string line = "poll,time,time_ms";
    for (const Watched& w : watched) {
        const std::string unit = Decode(w.item.info).unit;
        // The quotes keep a comma in a label from splitting the column.
        line += ",\"" + Label(w.item.info) + (unit.empty() ? "" : " (" + unit + ")") + "\"";
    }
    return line + "\n";
}

std::string CsvRow(const std::vector<Watched>& watched, const Poll& p, const DisplayContext& ctx) {
    std::string line = std::to_string(p.number) + "," + p.time + "," + std::to_string(p.boardMs);
    for (size_t i = 0; i < watched.size(); ++i) {
        const Decoding d = Decode(watched[i].item.info);
        const Shown shown = Show(watched[i].item.info, p.readings[i].value, ctx);
        // Written before the availability test, so a missing reading still holds its column.
        line += ",";
        if (IsOk(p.readings[i].status) && shown.value) {
            char number[48];
            snprintf(number, sizeof number, "%.*f", d.decimals, *shown.value);
            line += number;
        }
    }
    return line + "\n";
}

// Waits one interval. Sleep moves the board's clock: a virtual one (a board
// in this process) at once, a real one (the board process; Windows) by
// taking the time. The Linux builds pause for what Sleep did not take on the
// wall clock, unless asked not to, so a person sees a live rate.
void Wait(const WatchOptions& o) {
#if !defined(_WIN32)
    // Taken before Sleep, so that the time a real Sleep uses is deducted: with a 1000 ms interval
    // and 2 ms spent there, 998 ms are left to pause.
    const auto start = std::chrono::steady_clock::now();
#endif
    Sleep(o.intervalMs);
#if !defined(_WIN32)
    const auto left = std::chrono::milliseconds(o.intervalMs) - (std::chrono::steady_clock::now() - start);
    if (!o.noWait && left.count() > 0) std::this_thread::sleep_for(left);
#endif
}

}  // namespace

CLI::App* AddWatchCommand(CLI::App& app, WatchOptions& o) {
    CLI::App* watch = app.add_subcommand(
        "watch", "poll the sensors (or the named items, \"PPT Value[W]\" too) and show them live");
    watch->add_option("items", o.items, "items to watch (ID or label; default: every sensor)");
    // The range refuses 0, which would poll without a pause, and ends at one hour.
    watch->add_option("-i,--interval", o.intervalMs, "milliseconds between polls")->check(CLI::Range(1u, 3600000u));
    watch->add_option("-n,--count", o.count, "number of polls (default: until interrupted)");
    watch->add_flag("--csv", o.csv, "CSV: a header, then one row per poll (not with --json)");
    watch->add_flag("--no-wait", o.noWait, "do not pause on the wall clock (the board's clock still moves)");
    return watch;
}

int RunWatch(const WatchOptions& o, std::string& error) {
    std::vector<Watched> watched;
    if (!Select(o, watched, error)) return 1;
    // Built once from all registered items, not just the watched ones, and used for every poll.
    const DisplayContext ctx = ContextFor(RegisteredItems());
    const bool live = !o.json && !o.csv && console::IsTerminal(stdout);
    const bool colour = live && console::ColourWanted(stdout);
    if (o.csv) Emit(CsvHeader(watched));
    uint32_t start = 0;
    for (uint32_t n = 1; o.count == 0 || n <= o.count; ++n) {
        const uint32_t now = GetTickCount();
        // The first poll sets time zero. Unsigned subtraction stays right when the tick count
        // wraps: from 0xFFFFFF00 to 0x00000100 is 512 ms.
        if (n == 1) start = now;
        Poll p = Take(watched, ctx, n, now - start);
        if (o.json) Emit(JsonLine(watched, p, ctx));
        else if (o.csv) Emit(CsvRow(watched, p, ctx));
        else if (live) Emit(Table(watched, p, o, ctx, colour));
        else Emit(PipedLine(watched, p, ctx));
        // Leaves before Wait, so a count of 3 waits twice and ends right after its last output.
        if (o.count != 0 && n == o.count) break;
        Wait(o);
    }
    return 0;
}

}  // namespace torvik
