#include "tools/torvik/watch.h"

#include <stdio.h>

#include <chrono>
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

#include "tools/torvik/item_view.h"
#include "tools/torvik/sensor_view.h"

namespace torvik {

namespace {

struct Sensor {
    HostItem item;
    SensorKind kind;
};

struct Poll {
    uint32_t number;
    uint32_t timeMs;  // board time since the first poll
    std::vector<ItemStatus> readings;
};

std::string Label(const ItemInfo& info) { return info.label ? info.label : Hex8(info.id); }

// Pads to a width in characters, not bytes: the degree sign takes two bytes.
std::string Padded(const std::string& text, size_t width, bool right) {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    const std::string fill(chars < width ? width - chars : 0, ' ');
    return right ? fill + text : text + fill;
}

// The sensors to watch: all the monitor's, or the ones named (ID or label,
// looked up among the sensors so that a label shared with a setting is no
// obstacle). The package power is watched when named: its first get waits
// a second for its first interval.
bool SelectSensors(const WatchOptions& o, std::vector<Sensor>& out, std::string& error) {
    std::vector<HostItem> sensors;
    for (const HostItem& item : RegisteredItems())
        if (SensorKindOf(item.info)) sensors.push_back(item);
    if (o.items.empty()) {
        for (const HostItem& item : sensors)
            if (*SensorKindOf(item.info) != SensorKind::Power) out.push_back({item, *SensorKindOf(item.info)});
    } else {
        for (const std::string& key : o.items) {
            const HostItem* item = FindItem(sensors, key, error);
            if (item == nullptr) {
                error += " among the sensors";
                return false;
            }
            out.push_back({*item, *SensorKindOf(item->info)});
        }
    }
    if (out.empty()) error = "the plug-in registered no sensor items";
    return !out.empty();
}

Poll Take(const std::vector<Sensor>& sensors, uint32_t number, uint32_t timeMs) {
    Poll p{number, timeMs, {}};
    for (const Sensor& s : sensors) {
        ItemStatus status{};
        s.item.callbacks.get(&status);
        p.readings.push_back(status);
    }
    return p;
}

void PrintTable(const std::vector<Sensor>& sensors, const Poll& p, const WatchOptions& o, bool live) {
    if (live) printf("\x1b[H\x1b[2J");  // home, clear
    printf("torvik watch  poll %u  board time %u.%03u s  every %u ms\n\n", p.number, p.timeMs / 1000,
           p.timeMs % 1000, o.intervalMs);
    printf("%-8s  %-18s %14s   %s\n", "ID", "Sensor", "Reading", "Range");
    for (size_t i = 0; i < sensors.size(); ++i) {
        const Sensor& s = sensors[i];
        printf("%-8s  %s %s   %s\n", Hex8(s.item.info.id).c_str(), Padded(Label(s.item.info), 18, false).c_str(),
               Padded(SensorText(s.kind, p.readings[i]), 14, true).c_str(),
               SensorRangeText(s.kind, s.item.info).c_str());
    }
    if (!live) printf("\n");
}

void PrintJson(const std::vector<Sensor>& sensors, const Poll& p) {
    nlohmann::ordered_json line{{"poll", p.number}, {"timeMs", p.timeMs}};
    nlohmann::ordered_json readings = nlohmann::ordered_json::array();
    for (size_t i = 0; i < sensors.size(); ++i) {
        const Sensor& s = sensors[i];
        std::optional<double> v = SensorValue(s.kind, p.readings[i]);
        SensorRange r = SensorRangeOf(s.kind, s.item.info);
        readings.push_back({{"id", Hex8(s.item.info.id)},
                            {"label", Label(s.item.info)},
                            {"unit", SensorUnit(s.kind)},
                            {"value", v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr)},
                            {"available", v.has_value()},
                            {"status", StatusName(p.readings[i].status)},
                            {"rangeFirst", r.first},
                            {"rangeLast", r.last}});
    }
    line["readings"] = readings;
    printf("%s\n", line.dump().c_str());
}

// Header once, then one row per poll; an unavailable reading is an empty field.
void PrintCsvHeader(const std::vector<Sensor>& sensors) {
    printf("poll,time_ms");
    for (const Sensor& s : sensors) printf(",\"%s (%s)\"", Label(s.item.info).c_str(), SensorUnit(s.kind));
    printf("\n");
}

void PrintCsvRow(const std::vector<Sensor>& sensors, const Poll& p) {
    printf("%u,%u", p.number, p.timeMs);
    for (size_t i = 0; i < sensors.size(); ++i) {
        std::optional<double> v = SensorValue(sensors[i].kind, p.readings[i]);
        printf(",%s", v ? SensorNumber(sensors[i].kind, *v).c_str() : "");
    }
    printf("\n");
}

// Waits one interval. Sleep moves the board's clock: a virtual one (a board
// in this process) at once, a real one (the board process; Windows) by
// taking the time. The Linux builds pause for what Sleep did not take on the
// wall clock, unless asked not to, so a person sees a live rate.
void Wait(const WatchOptions& o) {
#if !defined(_WIN32)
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
    CLI::App* watch = app.add_subcommand("watch", "poll the hardware-monitor sensors (or named ones, \"PPT Value[W]\" too) and show them live");
    watch->add_option("items", o.items, "sensors to watch (ID or label; default: all)");
    watch->add_option("-i,--interval", o.intervalMs, "milliseconds between polls")->check(CLI::Range(1u, 3600000u));
    watch->add_option("-n,--count", o.count, "number of polls (default: until interrupted)");
    watch->add_flag("--json", o.json, "one JSON object per poll");
    watch->add_flag("--csv", o.csv, "CSV: a header, then one row per poll");
    watch->add_flag("--no-wait", o.noWait, "do not pause on the wall clock (the board's clock still moves)");
    return watch;
}

int RunWatch(const WatchOptions& o) {
    std::vector<Sensor> sensors;
    std::string error;
    if (!SelectSensors(o, sensors, error)) {
        fprintf(stderr, "torvik: %s\n", error.c_str());
        return 1;
    }
    const bool live = !o.json && !o.csv && TORVIK_ISATTY(TORVIK_FILENO(stdout));
    if (o.csv) PrintCsvHeader(sensors);
    uint32_t start = 0;
    for (uint32_t n = 1; o.count == 0 || n <= o.count; ++n) {
        const uint32_t now = GetTickCount();
        if (n == 1) start = now;
        Poll p = Take(sensors, n, now - start);
        if (o.json) PrintJson(sensors, p);
        else if (o.csv) PrintCsvRow(sensors, p);
        else PrintTable(sensors, p, o, live);
        fflush(stdout);
        if (o.count != 0 && n == o.count) break;
        Wait(o);
    }
    return 0;
}

}  // namespace torvik
