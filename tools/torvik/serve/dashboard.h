// The dashboard's model: one thread owns the plug-in (it is not reentrant)
// and does every board access in turn: the sensor polls, the settings'
// refresh, the sets, loads and reboots asked for by the page. What it read
// is published as immutable snapshots and a ring of past readings, which
// the HTTP side reads without waiting on the board.
#pragma once
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/items.h"
#include "tools/torvik/change_history.h"
#include "tools/torvik/serve/sensor_ring.h"

namespace torvik::serve {

// A sensor item as the page and /metrics name it.
struct Sensor {
    ItemId id = 0;
    std::string idHex, label, unit;
    std::string kind;  // "temperature", "fan", "voltage", "power", "other"
    std::optional<double> lower, upper;
    int decimals = 0;
};

struct SensorReading {
    bool available = false;
    double value = 0;
    bool alarm = false;
    std::string text;
};

// The latest poll.
struct PollSnapshot {
    uint64_t poll = 0;
    double time = 0;       // seconds since the Unix epoch
    double seconds = 0;    // what the poll took
    std::vector<SensorReading> readings;  // by sensor
};

// One setting's row: its state (live, stored, pending) from the model the
// command line uses, and its JSON as `torvik list --json` gives it.
struct SettingRow {
    ItemId id = 0;
    std::string idHex, label;
    std::string keeping;               // "stored", "live", "live and stored"
    std::string live, stored;          // in units; empty where not known
    std::optional<double> liveValue, storedValue;  // in units, for /metrics; options by index
    bool pending = false;              // stored for the next boot, the hardware runs `live`
    nlohmann::ordered_json json;
};

struct BoardState {
    bool answering = false;
    std::string problem;           // why not
    std::string stateDir;
    std::string model, firmwareVersion;
    std::string lastReset;         // cause of the last boot
    double lastBootBoardSeconds = 0;  // the board's clock at that reset
    std::vector<std::string> applied, refused;
    uint64_t boots = 0;            // boots this server saw
    std::string interruptedUpdate; // fenwick's notice, when the last update did not finish
    std::string busy;              // the session's holder, when a change found the board busy
    std::string since;             // when this server first reached the board (ISO 8601)
};

struct Counters {
    std::atomic<uint64_t> polls{0}, pluginErrors{0}, boardLosses{0};
    std::atomic<uint64_t> pollNanos{0};     // all polls, the plug-in's calls included
    std::atomic<uint64_t> ownNanos{0};      // the server's own part of them
};

// A fenwick command from the page: "check", "plan" or "update", with
// fenwick's guards.
struct FirmwareRequest {
    std::string command;
    std::string fileName;
    bool confirmed = false;  // update: the user confirmed the write
    bool allowOlder = false, allowReinstall = false, discardRecovery = false;
};

struct DashboardConfig {
    uint32_t intervalMs = 1000;
    bool noWait = false;    // polls back to back on the board's clock (benchmarks)
    uint64_t maxPolls = 0;  // stop polling after this many (0: never)
    size_t ringSlots = SensorRing::kDefaultSlots;
    std::string program = "torvik serve";
};

class Dashboard {
public:
    using Json = nlohmann::ordered_json;
    // A result for the page: HTTP status and body.
    using Reply = std::function<void(int status, Json body)>;

    explicit Dashboard(const DashboardConfig& config);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Starts the board thread; returns once it has read the board (the
    // settings and the first poll) or found it not answering.
    void start();
    void stop();
    // Called on the board thread with every event for the live stream (one
    // complete Server-Sent Event).
    std::function<void(std::string)> onEvent;
    // The number of open event streams, for /metrics.
    std::function<size_t()> openStreams;
    // Called once maxPolls polls were made.
    std::function<void()> onPollsDone;

    // Any thread, never waiting on the board.
    std::vector<Sensor> sensors() const;
    std::shared_ptr<const PollSnapshot> latest() const;
    std::vector<SettingRow> settings() const;
    BoardState board() const;
    std::vector<ChangeRecord> changes() const;
    uint32_t intervalMs() const { return intervalMs_.load(); }
    const Counters& counters() const { return counters_; }
    const SensorRing& ring() const { return ring_; }
    bool ready() const { return ready_.load(); }

    Json sensorsJson() const;
    Json historyJson(double seconds, size_t maxPoints) const;
    Json settingsJson() const;
    Json boardJson() const;
    Json changesJson() const;
    std::string metrics() const;

    // On the board thread; `reply` is called from it.
    void setInterval(uint32_t ms);
    void set(const Json& request, Reply reply);
    // `action`: "load", or "undo" for the undo file.
    void loadProfile(Json file, bool dryRun, Reply reply, const std::string& action = "load");
    void undoLoad(Reply reply);
    void saveProfile(Reply reply);
    void reboot(Reply reply);
    // A fenwick command over the uploaded capsule; progress events while
    // the update pass writes ("update": region, blocks, percent).
    void firmware(FirmwareRequest request, std::string capsule, Reply reply);
    // What `fenwick info` said at the start and after an update.
    Json firmwareJson() const;

private:
    void run();
    void post(std::function<void()> job);
    void poll();
    bool probe();
    void discover();
    void refreshSettings(bool anew);
    void readBoardRecord(bool announce);
    void readFirmware();
    void publishSettings();
    void emit(const std::string& event, const Json& data);
    // Into the board's history (the file torvik's command line writes too),
    // then the list the page shows read again.
    void record(std::vector<ChangeRecord> changes);
    void readChanges(bool announce);
    // The board's exclusive session for one change; false, with the board
    // shown busy and `reply` told who holds it, when another program has it.
    bool takeSession(const std::string& what, std::unique_ptr<class BoardSession>& session, const Reply& reply);
    const std::vector<HostItem>& items() const;

    DashboardConfig config_;
    std::atomic<uint32_t> intervalMs_;
    Counters counters_;
    SensorRing ring_;
    std::atomic<bool> ready_{false};

    // Board thread only.
    std::unique_ptr<class PluginInstance> plugin_;
    std::vector<HostItem> sensorItems_;
    std::optional<std::string> variables_;  // the firmware's settings as last seen
    std::string bootRecord_;
    std::optional<ChangeHistory> history_;
    std::chrono::steady_clock::time_point lastEvent_{};

    // Published.
    mutable std::mutex mutex_;
    std::vector<Sensor> sensors_;
    std::shared_ptr<const PollSnapshot> latest_;
    std::vector<SettingRow> settings_;
    BoardState board_;
    std::vector<ChangeRecord> changes_;
    Json firmware_ = Json::object();

    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace torvik::serve
