/*
 * Builds a virtual board from a JSON profile, then runs the events that cut across its devices:
 * resets, software SMIs and firmware table reads. Construction goes from memory to devices, CPU
 * and firmware, and then overlays what the state directory recorded: stalled fans and the last
 * boot. Constructing a board does not boot it. A command-port write arrives at raiseSmi through a
 * callback wired in buildDevices, and the watchdog enters boot the same way.
 */
#include "sim/board.h"

#include <cstring>

namespace sim {

Board::Board(nlohmann::json profile, const std::string& stateDir, BoardOptions options)
    : profile_(std::move(profile)),
      clock_(options.virtualClock),
      ports_(trace_, clock_, faults_),
      memory_(trace_, clock_, faults_),
      msrs_(trace_, clock_),
      state_(stateDir.empty() ? StateDir() : StateDir(stateDir)) {
    // The build order matters: the RAM provider is set before buildMemory adds RAM, buildCpu hooks
    // into the superio_ and vr_ made by buildDevices, and buildFirmware needs RAM and acpiPm_ for
    // the global lock.
    memory_.setRamProvider(std::move(options.ram));
    buildMemory();
    buildDevices();
    buildCpu();
    buildFirmware();
    flash_ = std::make_unique<FlashSubsystem>(*this);
    // The dereference relies on readStalledFans having thrown for any name fanOfKey does not know.
    for (const std::string& fan : readStalledFans(state_)) superio_->stallFan(*SuperIo::fanOfKey(fan), true);
    if (auto text = state_.read(kBootRecordFile)) {
        nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
        lastBoot_ = BootRecord::fromJson(j);  // a damaged record is no record
    }
}

Board::~Board() = default;

std::unique_ptr<Board> Board::open(const std::string& stateDir, BoardOptions options) {
    nlohmann::json profile = defaultProfile();
    if (!stateDir.empty()) {
        StateDir dir(stateDir);
        if (auto text = dir.read(StateDir::kProfileFile)) {
            nlohmann::json patch = nlohmann::json::parse(*text, nullptr, false);
            if (patch.is_discarded()) throw ProfileError(dir.describe(StateDir::kProfileFile) + ": not valid JSON");
            profile = applyProfile(profile, patch, dir.describe(StateDir::kProfileFile));
        }
    }
    return std::make_unique<Board>(std::move(profile), stateDir, options);
}

std::vector<std::string> Board::readStalledFans(const StateDir& state) {
    std::vector<std::string> fans;
    std::optional<std::string> text = state.read(kFanFaultsFile);
    if (!text) return fans;
    // With exceptions off, bad JSON yields a discarded value, which fails the is_object test below
    // and becomes a StateError.
    const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    const std::string where = state.describe(kFanFaultsFile);
    if (!j.is_object() || !j.contains("stalled") || !j["stalled"].is_array())
        throw StateError(where + ": expected {\"stalled\": [fan names]}");
    for (const nlohmann::json& fan : j["stalled"]) {
        if (!fan.is_string() || !SuperIo::fanOfKey(fan.get<std::string>()))
            throw StateError(where + ": " + fan.dump() + " is no fan (cpuFan, chassisFan1-3, pump)");
        fans.push_back(fan.get<std::string>());
    }
    return fans;
}

void Board::writeStalledFans(StateDir& state, const std::vector<std::string>& fans) {
    // Removing a file that is already absent sets no error, so clearing twice succeeds. State held
    // in memory stores an empty list instead, which reads back as no fans.
    if (state.persistent() && fans.empty()) {
        std::error_code ec;
        std::filesystem::remove(state.path() / kFanFaultsFile, ec);
        if (ec) throw StateError(state.describe(kFanFaultsFile) + ": cannot remove: " + ec.message());
        return;
    }
    state.write(kFanFaultsFile, nlohmann::json{{"stalled", fans}}.dump() + "\n");
}

void Board::writeOutState() {
    variables_->writeOut();
    flash_->flash().writeOut();
}

uint32_t& Board::globalLockWord() {
    // Valid only once buildFirmware has filled acpi_, since the address comes from facs.
    return *reinterpret_cast<uint32_t*>(memory_.ram(acpi_.facs + acpi::kFacsGlobalLock, 4));
}

void Board::addSmiHandler(uint8_t code, SmiHandler handler) { smiHandlers_[code] = std::move(handler); }

void Board::raiseSmi(uint8_t code) {
    acpiPm_->setSmiStatus(AcpiPmBlock::kApmSts);
    auto it = smiHandlers_.find(code);
    TraceEvent e;
    e.kind = TraceKind::Smi;
    e.time_ms = clock_.now_ms();
    e.value = code;
    e.port = apm_->commandPort();
    // Copied before the handler runs, so the trace keeps the registers as the write left them; the
    // handler's changes go to cpuRegs_ itself. A code without a handler is still traced, with ok
    // false.
    e.regs = cpuRegs_;
    e.ok = it != smiHandlers_.end();
    trace_.record(e);
    if (it == smiHandlers_.end()) return;
    SmiContext ctx{*this, code, apm_->commandPort(), cpuRegs_};
    it->second(ctx);
}

bool Board::limitsLockedByFirmware() const { return profileFlag(profile_, "power", "limitsLocked"); }

void Board::resetDevices(bool powerRemoved) {
    cpu_->reset();
    packagePower_->reset();
    superio_->reset(powerRemoved);
    // Null when the profile's SMBus base is 0.
    if (smbus_) smbus_->reset();
    vr_->reset();
    railController_->reset();
    pchGpio_->reset();
    acpiPm_->reset();
    apm_->reset();
    firmwareLock_->reset();
    clockGenerator_.reset();
    flash_->reset();
}

const BootRecord& Board::boot(ResetCause cause) {
    TraceEvent e;
    e.kind = TraceKind::Reset;
    e.time_ms = clock_.now_ms();
    e.note = resetCauseName(cause);
    trace_.record(e);
    // Reboot and Watchdog pass false; of the devices, just the Super I/O is told the difference.
    resetDevices(cause == ResetCause::PowerCycle || cause == ResetCause::PowerOn);
    lastBoot_ = runPost(*this, cause);
    try {
        state_.write(kBootRecordFile, lastBoot_->toJson().dump(2) + "\n");
    } catch (const StateError&) {
        // The record is a report; the boot itself has happened.
    }
    // Refers to lastBoot_, so the next boot overwrites what the caller sees.
    return *lastBoot_;
}

bool Board::hasFirmwareTableService() const { return profileFlag(profile_, "firmware", "getSystemFirmwareTable"); }

uint32_t Board::getSystemFirmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) {
    if (!hasFirmwareTableService() || provider != kProviderAcpi) return 0;
    auto table = acpi_.find(id);
    if (!table) return 0;
    // The table as it stands in memory now (the OS reads the firmware's copy).
    if (buffer && size >= table->length)
        memory_.read(table->address, std::span<uint8_t>(static_cast<uint8_t*>(buffer), table->length));
    return table->length;
}

}  // namespace sim
