// /metrics: the latest poll in the Prometheus text exposition format
// (version 0.0.4), sensors in base units, never waiting on the board.
#include <math.h>
#include <stdio.h>

#include <map>

#include "tools/torvik/serve/dashboard.h"

namespace torvik::serve {

namespace {

// A sensor's metric by its unit, with the factor to the base unit.
struct SensorMetric {
    // Compared with the sensor's unit as exact text, case included.
    const char* unit;
    const char* name;
    // The reading is multiplied by this: 1200 mV times 0.001 is exported as 1.2 volts.
    double factor;
    const char* help;
};
// Rows may share a metric name, as V and mV do, and must then agree on its meaning, since the help
// text of the first one met is used. The degree sign is written as UTF-8 bytes in a literal of its
// own, because a C right after it would be read as one more hex digit. A sensor whose unit has no
// row still gets its alarm and available samples.
constexpr SensorMetric kSensorMetrics[] = {
    {"\xC2\xB0" "C", "torvik_sensor_celsius", 1, "Temperature reading of a sensor item."},
    {"RPM", "torvik_sensor_rpm", 1, "Fan speed reading of a sensor item."},
    {"V", "torvik_sensor_volts", 1, "Voltage reading of a sensor item."},
    {"mV", "torvik_sensor_volts", 0.001, "Voltage reading of a sensor item."},
    {"W", "torvik_sensor_watts", 1, "Power reading of a sensor item."},
};

// Label values escaped as the format asks: backslash, quote, newline.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        // A raw newline would end the sample's line in the middle of a label, so it becomes a
        // backslash and the letter n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string Number(double v) {
    // Spelled out because printf's own text for it varies, "nan" or "-nan".
    if (isnan(v)) return "NaN";
    char text[40];
    // Ten significant digits: 1.2 stays "1.2", while 12345678901 becomes "1.23456789e+10".
    snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Collects the page family by family. The format wants all lines of a metric in one group, but
// metrics() walks sensor by sensor and so comes back to the same metrics again and again; each
// family therefore gathers its own text, and text() joins them at the end.
class Exposition {
public:
    // HELP and TYPE once per metric, before its first sample.
    void family(const std::string& name, const char* type, const char* help) {
        // Later calls for a known name change nothing, so callers may announce a family inside a
        // loop.
        for (const std::string& seen : families_)
            if (seen == name) return;
        families_.push_back(name);
        pending_[name] = "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        order_.push_back(name);
    }
    // The family must have been announced first, or text() leaves the sample out. The name differs
    // from the family where a summary writes its _sum and _count lines.
    void sample(const std::string& family, const std::string& name, const std::string& labels, double value) {
        pending_[family] += name + (labels.empty() ? "" : "{" + labels + "}") + " " + Number(value) + "\n";
    }
    std::string text() const {
        std::string out;
        // Families come out in the order they were first announced; family() fills order_ and
        // pending_ together, so at() finds each name.
        for (const std::string& name : order_) out += pending_.at(name);
        return out;
    }

private:
    std::vector<std::string> families_, order_;
    std::map<std::string, std::string> pending_;
};

std::string ItemLabels(const std::string& idHex, const std::string& label) {
    // Gives the pairs without braces, which sample() adds, so a caller can append more labels, as
    // the settings do with their unit.
    return "id=\"" + idHex + "\",label=\"" + Escaped(label) + "\"";
}

}  // namespace

std::string Dashboard::metrics() const {
    Exposition e;
    const std::vector<Sensor> list = sensors();
    // The shared pointer keeps this snapshot alive for the whole call, even if a new poll replaces
    // it meanwhile.
    std::shared_ptr<const PollSnapshot> last = latest();
    for (size_t k = 0; k < list.size(); ++k) {
        const Sensor& s = list[k];
        // Readings match sensors by position. Before the first poll, or where the snapshot is
        // shorter than the list, r is null: the sensor then has no value, and its alarm and
        // available samples are 0.
        const SensorReading* r = last && k < last->readings.size() ? &last->readings[k] : nullptr;
        const std::string labels = ItemLabels(s.idHex, s.label);
        for (const SensorMetric& m : kSensorMetrics) {
            if (s.unit != m.unit) continue;
            e.family(m.name, "gauge", m.help);
            // A reading that isn't available gives no sample, rather than a zero that would pass
            // for a real value.
            if (r && r->available) e.sample(m.name, m.name, labels, r->value * m.factor);
        }
        e.family("torvik_sensor_alarm", "gauge", "1 while a sensor reads outside its limits.");
        e.sample("torvik_sensor_alarm", "torvik_sensor_alarm", labels, r && r->alarm ? 1 : 0);
        e.family("torvik_sensor_available", "gauge", "1 when the sensor's last get answered with a reading.");
        e.sample("torvik_sensor_available", "torvik_sensor_available", labels, r && r->available ? 1 : 0);
    }
    // Live and stored where the item keeps them (KeepingOf): a value not known is no sample.
    for (const SettingRow& s : settings()) {
        // A setting with neither value known is left out altogether, its pending sample included.
        if (!s.liveValue && !s.storedValue) continue;
        // A missing unit, or one that isn't a string, becomes an empty label instead of an
        // exception from get().
        const std::string unit = s.json.contains("unit") && s.json["unit"].is_string() ? s.json["unit"].get<std::string>() : "";
        const std::string labels = ItemLabels(s.idHex, s.label) + ",unit=\"" + Escaped(unit) + "\"";
        e.family("torvik_setting_live", "gauge", "A setting's value as the hardware runs it (in its unit; options by index).");
        if (s.liveValue) e.sample("torvik_setting_live", "torvik_setting_live", labels, *s.liveValue);
        e.family("torvik_setting_stored", "gauge", "A setting's value as the firmware's settings hold it for the next boot.");
        if (s.storedValue) e.sample("torvik_setting_stored", "torvik_setting_stored", labels, *s.storedValue);
        e.family("torvik_setting_pending", "gauge", "1 while a stored value waits for the next boot.");
        e.sample("torvik_setting_pending", "torvik_setting_pending", labels, s.pending ? 1 : 0);
    }
    const BoardState b = board();
    e.family("torvik_board_up", "gauge", "1 while the board answers the driver library.");
    e.sample("torvik_board_up", "torvik_board_up", "", b.answering ? 1 : 0);
    e.family("torvik_board_last_boot_board_seconds", "gauge", "The board's clock at its last reset.");
    e.sample("torvik_board_last_boot_board_seconds", "torvik_board_last_boot_board_seconds", "", b.lastBootBoardSeconds);
    e.family("torvik_board_last_reset_info", "gauge", "The cause of the board's last reset.");
    // The text sits in the label and the value is a constant 1, the usual form for facts that
    // aren't numbers; torvik_firmware_info does the same.
    e.sample("torvik_board_last_reset_info", "torvik_board_last_reset_info",
             "cause=\"" + Escaped(b.lastReset.empty() ? "unknown" : b.lastReset) + "\"", 1);
    e.family("torvik_board_boots_total", "counter", "Boots of the board this server saw.");
    e.sample("torvik_board_boots_total", "torvik_board_boots_total", "", double(b.boots));
    e.family("torvik_firmware_info", "gauge", "The running firmware, from its identity tag.");
    e.sample("torvik_firmware_info", "torvik_firmware_info",
             "model=\"" + Escaped(b.model) + "\",version=\"" + Escaped(b.firmwareVersion) + "\"", 1);
    // A reference, not a copy: each load() below reads its counter at that moment.
    const Counters& c = counters();
    e.family("torvik_serve_polls_total", "counter", "Sensor polls made.");
    e.sample("torvik_serve_polls_total", "torvik_serve_polls_total", "", double(c.polls.load()));
    e.family("torvik_serve_poll_duration_seconds", "summary", "Time the polls took, the plug-in's calls included.");
    // Nanoseconds to the seconds Prometheus expects: 2500000 becomes 0.0025. The sum divided by
    // the count below gives the mean time of a poll.
    e.sample("torvik_serve_poll_duration_seconds", "torvik_serve_poll_duration_seconds_sum", "",
             double(c.pollNanos.load()) / 1e9);
    e.sample("torvik_serve_poll_duration_seconds", "torvik_serve_poll_duration_seconds_count", "", double(c.polls.load()));
    e.family("torvik_serve_own_duration_seconds", "summary",
             "The server's own part of the polls: what they took beyond the plug-in's and the driver's calls.");
    e.sample("torvik_serve_own_duration_seconds", "torvik_serve_own_duration_seconds_sum", "", double(c.ownNanos.load()) / 1e9);
    // The same count as for the whole duration, so the two means can be compared directly.
    e.sample("torvik_serve_own_duration_seconds", "torvik_serve_own_duration_seconds_count", "", double(c.polls.load()));
    e.family("torvik_serve_plugin_errors_total", "counter", "Gets of sensor items that did not answer OK.");
    e.sample("torvik_serve_plugin_errors_total", "torvik_serve_plugin_errors_total", "", double(c.pluginErrors.load()));
    e.family("torvik_serve_board_losses_total", "counter", "Times the board stopped answering.");
    e.sample("torvik_serve_board_losses_total", "torvik_serve_board_losses_total", "", double(c.boardLosses.load()));
    e.family("torvik_serve_streams", "gauge", "Event streams (pages) open.");
    // openStreams is a callable that may be unset; the gauge then reads 0.
    e.sample("torvik_serve_streams", "torvik_serve_streams", "", openStreams ? double(openStreams()) : 0);
    e.family("torvik_serve_poll_interval_seconds", "gauge", "The interval between polls.");
    // Milliseconds to seconds, divided as a double so that 500 gives 0.5 and not 0.
    e.sample("torvik_serve_poll_interval_seconds", "torvik_serve_poll_interval_seconds", "", intervalMs() / 1000.0);
    return e.text();
}

}  // namespace torvik::serve
