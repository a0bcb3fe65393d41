/*
 * Polls a board's sensors on a timer, follows its settings, boot record and change history, and
 * publishes what it finds as JSON and Server-Sent Events. Requests from other threads become
 * queued jobs that run() takes one at a time between polls, so a set, load or reboot does not
 * overlap a poll. Results are built first and then swapped in under mutex_, where the getters copy
 * them out; jobsMutex_ guards the queue, the stop flag and the ready signal. After the plug-in
 * instance is replaced, discover() has to run before the next poll, because sensorItems_ holds
 * items copied from the old instance.
 */
#include "tools/torvik/serve/dashboard.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#if defined(_WIN32)
#include <windows.h>
#else
#include "interfaces/kernel32.h"  // the board's clock: Sleep
#include "sim/board.h"
#endif

#include "tools/common/host_files.h"
#include "tools/common/json_file.h"
#include "tools/torvik/display.h"
#include "tools/torvik/listing.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/history.h"
#include "tools/torvik/records.h"
#include "tools/torvik/setting_state.h"
#include "tools/common/board_link.h"
#include "tools/torvik/board_records.h"
#include "tools/torvik/commands.h"
#include "tools/torvik/settings.h"

namespace torvik::serve {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The plug-in instance the dashboard drives: the one this process loaded
// first, then, after the board booted or another program changed the
// firmware's settings, a fresh one (as the host application is started
// anew after a reboot), so that nothing cached from before is shown.
class PluginInstance {
public:
    // Uses the items already registered in this process, so fresh_ stays null and there is nothing
    // to unload.
    static std::unique_ptr<PluginInstance> First() {
        std::unique_ptr<PluginInstance> p(new PluginInstance);
        p->items_ = RegisteredItems();
        return p;
    }
    // Returns null when the load fails. Callers assign the result to plugin_ only when it is
    // non-null, so a failed load leaves the dashboard on the instance it had.
    static std::unique_ptr<PluginInstance> Anew(std::string& error) {
        std::unique_ptr<FreshPlugin> fresh = FreshPlugin::Load(error);
        if (!fresh) return nullptr;
        std::unique_ptr<PluginInstance> p(new PluginInstance);
        p->items_ = fresh->items();
        p->fresh_ = std::move(fresh);
        return p;
    }
    const std::vector<HostItem>& items() const { return items_; }

private:
    PluginInstance() = default;
    // Declared before items_ so that it is destroyed after them: members go in reverse order, and
    // the items came from this plug-in.
    std::unique_ptr<FreshPlugin> fresh_;
    std::vector<HostItem> items_;
};

namespace {

// How often the board thread looks for changes made by other programs (the
// firmware's settings, a boot) between polls.
constexpr uint32_t kSettingsCheckMs = 2000;
// The shortest time between two attempts to reach a board that does not answer.
constexpr uint32_t kReconnectMs = 2000;
constexpr size_t kChangesShown = 500;
// Bounds the board thread's wait as well as the silence on the stream: run() wakes this long after
// the last event to send a comment.
constexpr int kStreamQuietSeconds = 10;

// Wall-clock time, for stamps that leave the process. Intervals and deadlines use the steady
// Clock, which a change of the system time does not move.
double UnixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The result points at the item list but shares ownership of the whole plug-in, so the instance
// stays loaded until the last holder of the list lets go. A failed load gives null and its reason
// is dropped.
std::shared_ptr<const std::vector<HostItem>> FreshItems() {
    std::string ignored;
    std::shared_ptr<FreshPlugin> fresh(FreshPlugin::Load(ignored).release());
    if (!fresh) return nullptr;
    return std::shared_ptr<const std::vector<HostItem>>(fresh, &fresh->items());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The kind of quantity a sensor measures, from its unit.
struct SensorKind {
    const char* unit;
    const char* kind;
};
// The degree sign and the C are separate literals because C is a hex digit: written together, the
// escape would run on into it.
constexpr SensorKind kSensorKinds[] = {
    {"\xC2\xB0" "C", "temperature"}, {"RPM", "fan"}, {"V", "voltage"}, {"mV", "voltage"}, {"W", "power"},
};

// The match is exact, case included: "mV" and "V" both give "voltage", while a unit missing from
// the table gives "other".
std::string KindOfUnit(const std::string& unit) {
    for (const SensorKind& k : kSensorKinds)
        if (unit == k.unit) return k.kind;
    return "other";
}

// One complete event, ended by the blank line. dump() without an indent escapes line breaks and
// stays on one line, so a single data field is enough: name "settings" with a pending count of 2
// gives "event: settings", then "data: {"pending":2}".
std::string Event(const std::string& name, const Json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}


// The board's record of its last boot: boot.json in its state directory
// (the board process writes it), or the board in this process.
std::string BootRecordText() {
#if !defined(_WIN32)
    // A board in this process is asked directly and its file is not looked at; before its first
    // boot the text is empty.
    if (sim::Board* b = sim::boardInThisProcess()) return b->lastBoot() ? b->lastBoot()->toJson().dump() : "";
#endif
    const std::string dir = BoardStateDir();
    if (dir.empty()) return "";
    std::string error;
    // A file that cannot be read gives the same empty text as a board without a state directory,
    // so callers have one case to handle.
    return host_files::ReadWholeFile(dir + "/boot.json", error).value_or("");
}


}  // namespace

Dashboard::Dashboard(const DashboardConfig& config) : config_(config), intervalMs_(config.intervalMs) {}

Dashboard::~Dashboard() { stop(); }

// A second call while the thread exists returns at once. Otherwise the caller blocks until run()
// has done its first reads, whether or not the board answered.
void Dashboard::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
    // The page and the API answer from the first read of the board on.
    std::unique_lock<std::mutex> lock(jobsMutex_);
    jobsReady_.wait(lock, [this] { return ready_.load(); });
}

// Must not be called from the board thread, and so not from onEvent, onPollsDone or a reply: a
// thread cannot join itself. A job already running is finished first; run() looks at the flag
// before the queue, so jobs still waiting are not started.
void Dashboard::stop() {
    {
        // The flag is set under the lock so that the board thread cannot test it, find it false
        // and go to sleep just after the notification.
        std::lock_guard<std::mutex> lock(jobsMutex_);
        stopping_ = true;
    }
    jobsReady_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Returns without waiting for the job. Jobs run in the order they were posted, on the board
// thread, and may post further jobs, since run() does not hold jobsMutex_ while one runs.
void Dashboard::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        jobs_.push_back(std::move(job));
    }
    jobsReady_.notify_all();
}

// The reference belongs to the current instance and dangles once plugin_ is replaced, so fetch it
// again after every replacement.
const std::vector<HostItem>& Dashboard::items() const { return plugin_->items(); }

// Call it without mutex_ held, as its callers here do: the mutex is not recursive, and a handler
// that used one of the getters would block on it. The time is noted even with no handler set.
void Dashboard::emit(const std::string& event, const Json& data) {
    lastEvent_ = Clock::now();
    if (onEvent) onEvent(Event(event, data));
}

void Dashboard::run() {
    // Comes first because items(), and through it discover() and poll(), dereferences plugin_.
    plugin_ = PluginInstance::First();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        board_.stateDir = BoardStateDir();
        board_.since = host_files::IsoTimeNow();
    }
    board_.answering = probe();
    discover();
    bootRecord_ = BootRecordText();
    // With false, the record found at startup is only remembered and is not counted as a boot this
    // server saw.
    readBoardRecord(false);
    // Taken before the settings are read: a change that lands in between makes the next check see
    // a difference and read them again.
    variables_ = FirmwareSettingsSnapshot();
    refreshSettings(false);
    std::string historyError;
    history_ = ChangeHistory::ForBoard(historyError);
    // The server goes on without a history; record() and readChanges() then skip the file.
    if (!history_) fprintf(stderr, "torvik serve: warning: no history of changes: %s\n", historyError.c_str());
    readChanges(false);
    readFirmware();
    // Made before ready_ is set, so that with an answering board latest() already has a snapshot
    // when start() returns.
    poll();
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        // Set under jobsMutex_ for the same reason as the stop flag: start() waits on this
        // condition and could otherwise miss the wake-up.
        ready_ = true;
    }
    jobsReady_.notify_all();

    Clock::time_point nextPoll = Clock::now() + std::chrono::milliseconds(intervalMs_.load()), nextCheck = Clock::now() + std::chrono::milliseconds(kSettingsCheckMs);
    Clock::time_point nextReconnect = Clock::now();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(jobsMutex_);
            // Sleeps until the earliest deadline, or until a job or a stop arrives. With a poll
            // due in 400 ms, a check in 1500 ms and the last event 3 s ago, it wakes after 400 ms.
            // In noWait mode it does not sleep here at all.
            if (!config_.noWait)
                jobsReady_.wait_until(lock, std::min({nextPoll, nextCheck, lastEvent_ + std::chrono::seconds(kStreamQuietSeconds)}), [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) break;
            if (!jobs_.empty()) {
                // Moved out under the lock but run after its release, so other threads can post
                // while the job works on the board.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        if (job) {
            job();
            // Back to the queue rather than on to the timers: waiting jobs are worked off before
            // the next poll, which is late by as long as they take.
            continue;
        }
        const Clock::time_point now = Clock::now();
        bool answering;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answering = board_.answering;
        }
        if (!answering) {
            if (now >= nextReconnect) {
                nextReconnect = now + std::chrono::milliseconds(kReconnectMs);
                // The board stopped, or stopped and started again: its
                // power-on now is a new one (or none), which only a fresh
                // instance of the plug-in may be trusted with.
                std::string ignored;
                if (board_link::ReachBoardAnew(ignored) && probe()) {
                    std::string error;
                    if (std::unique_ptr<PluginInstance> anew = PluginInstance::Anew(error)) plugin_ = std::move(anew);
                    discover();
                    readBoardRecord(true);
                    refreshSettings(false);
                }
            }
            nextPoll = now + std::chrono::milliseconds(intervalMs_.load());
            continue;
        }
        if (config_.noWait || now >= nextPoll) {
            poll();
            // Counts from the planned time, not from now, so that small delays do not add up. With
            // a 1000 ms interval and a poll planned for 5000, waking at 5003 plans 6000; waking at
            // 7200 would plan 6000 too, already past, so the next line takes 8200 instead of
            // making up the missed polls in a burst.
            nextPoll += std::chrono::milliseconds(intervalMs_.load());
            if (nextPoll < now) nextPoll = now + std::chrono::milliseconds(intervalMs_.load());
            // The board's clock moves as the host waits (at once for a board in this process).
#if !defined(_WIN32)
            if (config_.noWait) Sleep(intervalMs_.load());
#endif
            // Only polls the board answered are counted. Clearing maxPolls makes the callback fire
            // once, and clearing noWait returns the loop to its timed waits.
            if (config_.maxPolls && counters_.polls.load() >= config_.maxPolls) {
                if (onPollsDone) onPollsDone();
                config_.maxPolls = 0;
                config_.noWait = false;
            }
        }
        // An event stream that hears nothing for long is taken for gone by
        // the server's write timeout: a comment keeps it open.
        if (onEvent && Clock::now() - lastEvent_ > std::chrono::seconds(kStreamQuietSeconds)) {
            // Set by hand because the comment does not go through emit(); otherwise the next pass
            // would send another at once.
            lastEvent_ = Clock::now();
            onEvent(": quiet\n\n");
        }
        // The clock is read again because the poll above may have taken a while.
        if (!config_.noWait && Clock::now() >= nextCheck) {
            nextCheck = Clock::now() + std::chrono::milliseconds(kSettingsCheckMs);
            // Comes before the comparison: if the board booted, this call loads a fresh plug-in
            // and updates variables_, so the settings the boot changed are not taken for another
            // program's and read a second time.
            readBoardRecord(true);
            std::optional<std::string> variables = FirmwareSettingsSnapshot();
            if (variables != variables_) {
                variables_ = variables;
                refreshSettings(true);
            }
            readChanges(true);
        }
    }
    // Released here, so that the plug-in is let go on the thread that made the calls into it.
    plugin_.reset();
}

// ProbeBoard gives a reason when the board does not answer and nothing when it does, so an empty
// optional means success.
bool Dashboard::probe() {
    std::optional<std::string> why = ProbeBoard(DefaultPluginPath());
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = board_.answering;
    board_.answering = !why;
    board_.problem = why.value_or("");
    // Counts the step from answering to not answering, not each failed probe: a board that misses
    // five polls in a row is one loss, and one that was absent from the start is none.
    if (was && why) ++counters_.boardLosses;
    return !why;
}

// The sensors: the items with limits, in registration order.
void Dashboard::discover() {
    std::vector<Sensor> sensors;
    // Filled in step with sensors: index k means the same sensor in both, and also in the ring,
    // the poll's readings and the "values" array of the event.
    sensorItems_.clear();
    for (const HostItem& item : items()) {
        const Decoding d = Decode(item.info);
        // The decoded form decides, not the limits: a reading without limits is still listed, with
        // lower and upper unset.
        if (d.form != Form::Reading) continue;
        Sensor s;
        s.id = item.info.id;
        s.idHex = Hex8(item.info.id);
        s.label = Label(item.info);
        s.unit = d.unit;
        s.kind = KindOfUnit(d.unit);
        s.decimals = d.decimals;
        if (std::optional<Limits> l = LimitsOf(item.info)) {
            s.lower = l->lower;
            s.upper = l->upper;
        }
        sensors.push_back(s);
        sensorItems_.push_back(item);
    }
    bool same;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        same = sensors.size() == sensors_.size();
        // The same ids in the same order mean that the ring's columns still fit, so past readings
        // survive a reload of the plug-in. One sensor more, or two swapped, and the ring starts
        // over, because it knows its columns by position only.
        for (size_t k = 0; same && k < sensors.size(); ++k) same = sensors[k].id == sensors_[k].id;
        sensors_ = sensors;
    }
    if (!same || ring_.bytes() == 0) ring_.reset(sensors.size(), config_.ringSlots);
}

void Dashboard::poll() {
    const Clock::time_point start = Clock::now();
    // A poll without an answer is not counted and adds nothing to the ring; latest_ keeps the last
    // good snapshot, and the page learns of it from the board event.
    if (!probe()) {
        emit("board", boardJson());
        return;
    }
    Clock::duration inPlugin = Clock::now() - start;  // the probe is a driver call too
    const DisplayContext ctx = ContextFor(items());
    auto snapshot = std::make_shared<PollSnapshot>();
    // The counter moves only after the snapshot is published, so the first poll is number 1.
    snapshot->poll = counters_.polls.load() + 1;
    snapshot->time = UnixNow();
    snapshot->readings.reserve(sensorItems_.size());
    std::vector<float> values;
    values.reserve(sensorItems_.size());
    Json v = Json::array(), alarms = Json::array();
    for (size_t k = 0; k < sensorItems_.size(); ++k) {
        const HostItem& item = sensorItems_[k];
        const Clock::time_point before = Clock::now();
        const torvik::Reading r = Read(item);
        inPlugin += Clock::now() - before;
        SensorReading reading;
        const Shown shown = Show(item.info, r.status.value, ctx);
        // Needs both a good status and a value that can be shown. Only a bad status counts as a
        // plug-in error below; a good status without a value is merely unavailable.
        reading.available = IsOk(r.status.status) && shown.value.has_value();
        if (!IsOk(r.status.status)) ++counters_.pluginErrors;
        reading.value = reading.available ? *shown.value : 0;
        reading.alarm = reading.available && Alarm(item.info, r.status.value);
        reading.text = StatusValueText(item.info, r.status, ctx);
        // A missing reading still takes its place, so later sensors keep their index: NaN in the
        // ring, null in the event because JSON has no NaN.
        values.push_back(reading.available ? float(reading.value) : NAN);
        v.push_back(reading.available ? Json(reading.value) : Json(nullptr));
        // The sensor's index, not its id.
        if (reading.alarm) alarms.push_back(k);
        snapshot->readings.push_back(std::move(reading));
    }
    ring_.push(snapshot->time, values);
    // Taken before publishing, so the snapshot's own duration leaves out the time spent in event
    // handlers; the two counters at the end include it.
    const Clock::duration took = Clock::now() - start;
    snapshot->seconds = Seconds(took);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the pointer is swapped. A reader that took the previous snapshot keeps it alive,
        // and this one is not changed after this point.
        latest_ = snapshot;
    }
    ++counters_.polls;
    emit("reading", Json{{"poll", snapshot->poll}, {"time", snapshot->time}, {"values", std::move(v)}, {"alarms", alarms}});
    counters_.pollNanos += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    // The poll's time less the probe and the Read calls: of 12 ms with 9 ms spent in those, 3 ms
    // are added here and 12 ms to pollNanos.
    counters_.ownNanos += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start - inPlugin).count());
}

namespace {

// A setting's value in units and as a number for /metrics (an option or a
// switch by its index).
void ValueFields(const HostItem& item, const std::optional<SettingValue>& v, const SettingState& state,
                 const DisplayContext& ctx, std::string& text, std::optional<double>& number) {
    // An unknown value leaves the text empty and the number unset, as the fresh row has them.
    if (!v) return;
    text = ValueText(item, *v, state.described, ctx);
    // A record has a text but no single number.
    if (v->record) return;
    const Shown shown = Show(item.info, v->value, ctx);
    // Where Show has no number to offer, the raw value stands in, so that every value that is not
    // a record gets one.
    number = shown.value ? *shown.value : double(v->value);
}

}  // namespace

// The settings as list groups them, each with its live and stored value;
// `anew`: the firmware's settings changed behind this instance (another
// program), so a fresh instance reads them.
void Dashboard::refreshSettings(bool anew) {
    if (anew) {
        std::string error;
        // If the load fails, the rows are read through the current instance instead.
        if (std::unique_ptr<PluginInstance> fresh = PluginInstance::Anew(error)) {
            plugin_ = std::move(fresh);
            discover();
        }
    }
    const DisplayContext ctx = ContextFor(items());
    // Read once, before the loop, so that all rows are judged against the same stored settings.
    const FirmwareSettings firmware = FirmwareSettings::Read();
    std::vector<SettingRow> rows;
    for (const HostItem& item : items()) {
        const Decoding d = Decode(item.info);
        if (d.form == Form::None || d.form == Form::Reading || item.info.label == nullptr) continue;
        const torvik::Reading r = Read(item);
        // Read-only and disabled items are kept even where IsSetting says no, so the page can show
        // them.
        if (!IsSetting(item, r) && !(item.info.flags & (ITEM_FLAG_READ_ONLY | ITEM_FLAG_DISABLED))) continue;
        const SettingState state = StateOf(item, r, firmware);
        SettingRow s;
        s.id = item.info.id;
        s.idHex = Hex8(item.info.id);
        s.label = Label(item.info);
        s.keeping = KeepingName(state.keeping);
        ValueFields(item, state.live, state, ctx, s.live, s.liveValue);
        ValueFields(item, state.stored, state, ctx, s.stored, s.storedValue);
        s.pending = state.pending();
        s.json = ItemJson(item, r, ctx, state);
        s.json["groupName"] = GroupName(GroupOf(item.info.id));
        rows.push_back(std::move(s));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = std::move(rows);
    }
    // After the lock is released: publishSettings() takes mutex_ again through settings() and
    // would otherwise block on itself.
    publishSettings();
}

void Dashboard::publishSettings() {
    size_t pending = 0;
    // Each flag adds 0 or 1, so the event carries the number of pending rows and not the rows
    // themselves.
    for (const SettingRow& s : settings()) pending += s.pending;
    emit("settings", Json{{"pending", pending}});
}

// A failed write to the history is only a warning, since the change to the board has already been
// made. With no changes or no history nothing is written.
void Dashboard::record(std::vector<ChangeRecord> changes) {
    std::string error;
    if (!changes.empty() && history_ && !history_->record(std::move(changes), error))
        fprintf(stderr, "torvik serve: warning: the change is not in the board's history: %s\n", error.c_str());
    readChanges(true);
}

// The list is read again when the file changed: a set from the command line
// reaches the page so.
void Dashboard::readChanges(bool announce) {
    if (!history_) return;
    std::string error;
    std::optional<std::vector<ChangeRecord>> list = history_->list(kChangesShown, error);
    // If the history cannot be read, the list shown before stays.
    if (!list) return;
    auto same = [](const ChangeRecord& a, const ChangeRecord& b) {
        return a.time == b.time && a.id == b.id && a.program == b.program && a.after == b.after;
    };
    bool changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lists of equal length are told apart by their last entry alone. The order of the tests
        // matters: back() is reached only when the lengths match and the new list is not empty, so
        // changes_ is not empty either.
        changed = list->size() != changes_.size() || (!list->empty() && !same(list->back(), changes_.back()));
        changes_ = *list;
    }
    if (changed && announce) emit("change", list->empty() ? Json::object() : ChangeRecordJson(list->back()));
}

// Kept in a unique_ptr local to the job, so the session lasts until the job returns, on its early
// exits too.
class BoardSession {
public:
    explicit BoardSession(const std::string& what) : session_(what, kSessionWaitMs) {}
    board_link::Session session_;
    // A set of another program holds the session for a few driver calls.
    static constexpr uint32_t kSessionWaitMs = 3000;
};

// On false the reply has already been sent, so the caller just returns and must not answer again.
bool Dashboard::takeSession(const std::string& what, std::unique_ptr<BoardSession>& session, const Reply& reply) {
    session = std::make_unique<BoardSession>("torvik serve " + what);
    const board_link::Session& s = session->session_;
    // A driver library without sessions has no board of ours to share.
    const bool held = s.held() || s.unsupported();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptied on success, which clears the notice left by an earlier refusal.
        board_.busy = held ? "" : s.refusal();
    }
    emit("board", boardJson());
    if (!held) reply(409, Json{{"error", s.refusal() + "; nothing was changed"}, {"busy", s.holder()}, {"ok", false}});
    return held;
}

// The firmware's identity and the last boot; a boot since the last look
// ends what was pending for it, and the plug-in is loaded anew over the
// board as POST left it.
void Dashboard::readBoardRecord(bool announce) {
    const std::string text = BootRecordText();
    // A boot is recognised by the record's text differing from the one last seen.
    const bool booted = announce && text != bootRecord_;
    bootRecord_ = text;
    std::optional<FirmwareIdentity> identity = ReadFirmwareIdentity();
    // Parsed without exceptions: empty or broken text gives a value that is not an object, and the
    // fields of the last good record stay.
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (identity) {
            board_.model = identity->model;
            board_.firmwareVersion = identity->version;
        }
        if (record.is_object()) {
            board_.lastReset = record.value("cause", "");
            // Milliseconds to seconds: 2500 becomes 2.5.
            board_.lastBootBoardSeconds = double(record.value("startMs", uint64_t(0))) / 1000.0;
            board_.applied = record.value("applied", std::vector<std::string>{});
            board_.refused = record.value("refused", std::vector<std::string>{});
        }
        if (booted) ++board_.boots;
    }
    if (!booted) return;
    std::string error;
    if (std::unique_ptr<PluginInstance> anew = PluginInstance::Anew(error)) plugin_ = std::move(anew);
    discover();
    variables_ = FirmwareSettingsSnapshot();
    // False because the instance was replaced just above; true would load yet another.
    refreshSettings(false);
    emit("board", boardJson());
}

// --- what the page reads ---

std::vector<Sensor> Dashboard::sensors() const {
    // This getter and its neighbours copy under the lock and return, so callers hold nothing while
    // they work on the result.
    std::lock_guard<std::mutex> lock(mutex_);
    return sensors_;
}

std::shared_ptr<const PollSnapshot> Dashboard::latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

std::vector<SettingRow> Dashboard::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

BoardState Dashboard::board() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return board_;
}

std::vector<ChangeRecord> Dashboard::changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

Json Dashboard::sensorsJson() const {
    const std::vector<Sensor> list = sensors();
    std::shared_ptr<const PollSnapshot> last = latest();
    Json out = Json::array();
    for (size_t k = 0; k < list.size(); ++k) {
        const Sensor& s = list[k];
        Json limits = nullptr;
        // Both limits are needed; a sensor with only one of them gets null.
        if (s.lower && s.upper) limits = {{"lower", *s.lower}, {"upper", *s.upper}};
        Json j{{"id", s.id},     {"idHex", s.idHex},       {"label", s.label}, {"kind", s.kind},
               {"unit", s.unit}, {"decimals", s.decimals}, {"limits", limits}};
        // The list and the snapshot are taken under separate locks, so discover() may have changed
        // the sensors since that poll. A sensor without a reading at its index is shown as
        // unavailable instead of reading past the end.
        const SensorReading* r = last && k < last->readings.size() ? &last->readings[k] : nullptr;
        j["value"] = r && r->available ? Json(r->value) : Json(nullptr);
        j["text"] = r ? r->text : "";
        j["alarm"] = r && r->alarm;
        j["available"] = r && r->available;
        out.push_back(std::move(j));
    }
    return {{"poll", last ? last->poll : 0},
            {"time", last ? Json(last->time) : Json(nullptr)},
            {"intervalMs", intervalMs()},
            {"sensors", std::move(out)}};
}

Json Dashboard::historyJson(double seconds, size_t maxPoints) const {
    // The span is counted back from now: 600 asks for the last ten minutes.
    Json j = ring_.query(UnixNow() - seconds, maxPoints);
    Json ids = Json::array();
    for (const Sensor& s : sensors()) ids.push_back(s.idHex);
    j["sensors"] = ids;
    return j;
}

Json Dashboard::settingsJson() const {
    Json list = Json::array();
    size_t pending = 0;
    for (const SettingRow& s : settings()) {
        list.push_back(s.json);
        pending += s.pending;
    }
    return {{"pending", pending}, {"settings", std::move(list)}};
}

Json Dashboard::boardJson() const {
    const BoardState b = board();
    return {{"answering", b.answering},
            {"problem", b.problem},
            {"stateDir", b.stateDir},
            {"model", b.model},
            {"firmwareVersion", b.firmwareVersion},
            {"lastReset", b.lastReset},
            {"lastBootBoardSeconds", b.lastBootBoardSeconds},
            {"applied", b.applied},
            {"refused", b.refused},
            {"boots", b.boots},
            {"interruptedUpdate", b.interruptedUpdate},
            {"busy", b.busy},
            {"serverSince", b.since},
            {"polls", counters_.polls.load()},
            {"intervalMs", intervalMs()}};
}

Json Dashboard::changesJson() const {
    Json list = Json::array();
    for (const ChangeRecord& c : changes()) list.push_back(ChangeRecordJson(c));
    return {{"changes", std::move(list)}};
}

// --- what the page asks for, on the board thread ---

void Dashboard::setInterval(uint32_t ms) {
    // Takes effect at once for readers, but the next poll keeps its planned time: after a change
    // from 5000 to 1000 ms the poll already due comes as planned, and the ones after it a second
    // apart. The event tells open pages the new interval.
    intervalMs_ = ms;
    post([this] { emit("board", boardJson()); });
}

// Request and reply are copied into the job, because this call returns before the job runs.
void Dashboard::set(const Json& request, Reply reply) {
    post([this, request, reply] {
        SetRequest r;
        r.item = request.value("item", "");
        // "value" and "values" may come together, the single one first; entries that are not
        // strings are passed over.
        if (request.contains("value") && request["value"].is_string()) r.values.push_back(request["value"].get<std::string>());
        if (request.contains("values") && request["values"].is_array())
            for (const auto& v : request["values"])
                if (v.is_string()) r.values.push_back(v.get<std::string>());
        // Without "to": where the item keeps its value.
        std::string to = request.value("to", "");
        // An item kept in one place is set there, any other in both. An unknown name also gives
        // "both" and is left for SetSetting to judge.
        if (to.empty()) {
            std::string unknown;
            const HostItem* item = FindItem(items(), r.item, unknown);
            const Keeping keeping = item ? KeepingOf(item->info.id) : Keeping::LiveAndStored;
            to = keeping == Keeping::Stored ? "stored" : keeping == Keeping::Live ? "live" : "both";
        }
        if (to != "live" && to != "stored" && to != "both")
            return reply(400, Json{{"error", "\"to\" is live, stored or both, not \"" + to + "\""}});
        // "both" turns on the two flags, "live" only this one and "stored" only the next.
        r.immediate = to == "live" || to == "both";
        r.apply = to == "stored" || to == "both";
        std::unique_ptr<BoardSession> session;
        if (!takeSession("set", session, reply)) return;
        const SetResult o = SetSetting(items(), r, FreshItems, BoardAnswers);
        // Leaves before the history and the reload, so the rows shown stay as they were.
        if (o.outcome == Outcome::Refused) return reply(422, Json{{"error", o.line}, {"item", r.item}, {"ok", false}});
        const bool live = o.outcome == Outcome::Live || o.outcome == Outcome::LiveAndStored;
        const bool stored = o.outcome == Outcome::Stored || o.outcome == Outcome::LiveAndStored;
        // Setting a value the item already has is answered like any other set but leaves no entry
        // in the history.
        if (o.item && !o.unchanged && (live || stored)) {
            ChangeRecord c;
            c.program = config_.program;
            c.action = "set";
            c.id = o.item->info.id;
            c.label = Label(o.item->info);
            c.before = o.beforeText;
            c.after = o.wantText;
            c.live = live;
            c.stored = stored;
            record({c});
        }
        // The result names the item by this instance's descriptor: made
        // before the instance is replaced.
        const Json result = SetResultJson(o, ContextFor(items()), std::nullopt);
        // The board as a new host process reads it: this instance has made a set.
        std::string error;
        if (std::unique_ptr<PluginInstance> anew = PluginInstance::Anew(error)) plugin_ = std::move(anew);
        discover();
        // Noted again after the set, so that the timed check does not take it for another
        // program's change.
        variables_ = FirmwareSettingsSnapshot();
        refreshSettings(false);
        // Sent last, so a page that asks for the settings on getting the reply sees the rows
        // already read again.
        reply(o.exitCode == 0 ? 200 : 409, result);
    });
}

void Dashboard::loadProfile(Json file, bool dryRun, Reply reply, const std::string& action) {
    post([this, file = std::move(file), dryRun, reply, action] {
        std::string error;
        std::optional<LoadHistory> history = ThisBoardLoadHistory(error);
        LoadOptions options;
        options.dryRun = dryRun;
        options.fresh = FreshItems;
        options.boardAnswers = BoardAnswers;
        // A dry run needs neither the history nor the session; a real load is turned down without
        // a history, before anything is set.
        if (!dryRun) {
            if (!history) return reply(409, Json{{"error", "refused: " + error + "; nothing was set"}});
            // Points into the local optional, which lives until the job returns and so outlasts
            // LoadSettings.
            options.journal = &*history;
        }
        // Another board model's file is refused, as load refuses it.
        if (file.is_object() && file.contains("board") && file["board"].is_object() && file["board"].contains("model") &&
            file["board"]["model"].is_string()) {
            std::optional<FirmwareIdentity> here = ReadFirmwareIdentity();
            const std::string there = file["board"]["model"].get<std::string>();
            // Refuses only when both models are known and differ; a file without a model, or a
            // board whose model cannot be read, passes.
            if (here && !here->model.empty() && there != here->model)
                return reply(422, Json{{"error", "refused: the file was saved on a " + there + ", this board is a " +
                                                     here->model + "; nothing was set"},
                                       {"ok", false}});
        }
        std::unique_ptr<BoardSession> session;
        if (!dryRun && !takeSession(action, session, reply)) return;
        LoadResult r = LoadSettings(items(), nlohmann::json(file), options);
        Json j = LoadResultJson(r);
        j["dryRun"] = dryRun;
        if (!r.ok) j["error"] = r.reason;
        if (!dryRun) {
            // Reached for a failed load as well, and so is the reload below: the rows are read
            // from the board again whatever the outcome.
            RecordLoad(r, action, action == "undo" ? "" : "from the dashboard", config_.program.c_str());
            readChanges(true);
            std::string ignored;
            if (std::unique_ptr<PluginInstance> anew = PluginInstance::Anew(ignored)) plugin_ = std::move(anew);
            discover();
            variables_ = FirmwareSettingsSnapshot();
            refreshSettings(false);
        }
        reply(r.ok ? 200 : 422, j);
    });
}

// Works in two jobs: this one reads the undo file, and loadProfile() posts the load itself, which
// sends the reply. Jobs queued in the meantime run between the two.
void Dashboard::undoLoad(Reply reply) {
    post([this, reply] {
        std::string error;
        std::optional<LoadHistory> history = ThisBoardLoadHistory(error);
        if (!history) return reply(409, Json{{"error", error}});
        // Asked separately so that a board without a recorded load gets a plain answer instead of
        // a file error.
        if (!host_files::FileExists(history->undoPath()))
            return reply(409, Json{{"error", "nothing to undo: no load on this board has been recorded"}});
        std::optional<nlohmann::json> file = json_file::ReadOwn(history->undoPath(), error);
        if (!file) return reply(409, Json{{"error", error}});
        loadProfile(Json(*file), false, reply, "undo");
    });
}

// Takes no session because it changes nothing, but still runs as a job since it goes through the
// plug-in's items. If the identity cannot be read, the model and version are left unset.
void Dashboard::saveProfile(Reply reply) {
    post([this, reply] {
        Origin origin;
        if (std::optional<FirmwareIdentity> id = ReadFirmwareIdentity()) {
            origin.boardModel = id->model;
            origin.firmwareVersion = id->version;
        }
        origin.time = host_files::IsoTimeNow();
        reply(200, SaveSettings(items(), origin));
    });
}

void Dashboard::reboot(Reply reply) {
    post([this, reply] {
        std::unique_ptr<BoardSession> session;
        if (!takeSession("reboot", session, reply)) return;
        std::string output, error;
        bool ok = false;
#if !defined(_WIN32)
        if (sim::Board* b = sim::boardInThisProcess()) {
            const sim::BootRecord& r = b->reboot();
            output = r.toJson().dump();
            ok = true;
        } else
#endif
        {
            // `vboard reboot` in the board process, through the board tool's own code.
            std::optional<int> status = board_link::RunBoardTool({"reboot", "."}, output, error);
            // An optional without a value is not equal to 0, so a tool that could not be run
            // counts as a failure too.
            ok = status == 0;
            // A tool that ran and failed explains itself in its output; one that did not run
            // leaves its reason in error.
            if (status && !ok) error = output;
        }
        if (!ok) return reply(502, Json{{"error", error.empty() ? "the reboot failed" : error}});
        // Done before the reply: it finds the new boot record, counts the boot and loads the
        // plug-in anew, so the board state sent back is the one after the reboot.
        readBoardRecord(true);
        reply(200, Json{{"rebooted", true}, {"output", output}, {"board", boardJson()}});
    });
}

}  // namespace torvik::serve
