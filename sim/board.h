// The virtual board: it owns the buses (ports, physical memory, MSRs), the
// clock, the trace, the fault plan, the devices and the firmware, all built
// from a profile, and the state directory that survives a power cycle.
//
// A process has one board (sim::board(), inside libkalo / KALO.dll); tests
// reset it with sim::resetBoard. The board tool builds its own Board objects
// over a state directory.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/bus/memory.h"
#include "sim/bus/msr.h"
#include "sim/bus/ports.h"
#include "sim/clock.h"
#include "sim/devices/acpi_pm.h"
#include "sim/devices/apm.h"
#include "sim/devices/clock_generator.h"
#include "sim/devices/cpu.h"
#include "sim/devices/fan_headers.h"
#include "sim/devices/pch_gpio.h"
#include "sim/devices/pci.h"
#include "sim/devices/post_code.h"
#include "sim/devices/power.h"
#include "sim/devices/rail_controller.h"
#include "sim/devices/rails.h"
#include "sim/devices/smbus_host.h"
#include "sim/devices/superio.h"
#include "sim/devices/vr_controller.h"
#include "sim/faults.h"
#include "sim/firmware/acpi_tables.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/global_lock.h"
#include "sim/firmware/post.h"
#include "sim/firmware/variables.h"
#include "sim/profile.h"
#include "sim/state.h"
#include "sim/trace.h"
#include "sim/types.h"

namespace sim {

class Board;

// What an SMI handler sees: the command byte, the port it was written to,
// and the general registers at the time of the write (word 0 is EAX), which
// it may change.
struct SmiContext {
    Board& board;
    uint8_t code;
    IoPort port;
    std::array<uint32_t, 7>& regs;
};
using SmiHandler = std::function<void(SmiContext&)>;

struct BoardOptions {
    bool virtualClock = true;
    // Where RAM comes from (the board process: files its clients map).
    PhysMemory::RamProvider ram;
};

class Board {
public:
    // profile: a complete profile (defaultProfile() with patches applied).
    // stateDir empty: state in memory. Throws StateError for a malformed
    // state file.
    Board(nlohmann::json profile, const std::string& stateDir, BoardOptions options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Opens a board over a state directory: its profile.json (a patch over
    // the default) if present, else the default profile. Opening writes
    // nothing; a store's file appears with its first change.
    static std::unique_ptr<Board> open(const std::string& stateDir, BoardOptions options = {});
    // Writes a new board's variables and flash into its state directory
    // (`vboard init`); throws StateError.
    void writeOutState();

    PortSpace& ports() { return ports_; }
    PhysMemory& memory() { return memory_; }
    MsrSpace& msrs() { return msrs_; }
    Clock& clock() { return clock_; }
    Trace& trace() { return trace_; }
    FaultPlan& faults() { return faults_; }
    VariableStore& variables() { return *variables_; }
    Pci& pci() { return pci_; }
    const nlohmann::json& profile() const { return profile_; }
    StateDir& state() { return state_; }

    // Devices and firmware.
    AcpiPmBlock& acpiPm() { return *acpiPm_; }
    ApmPorts& apm() { return *apm_; }
    // The processor: ratio registers, overclocking mailbox, graphics ratio.
    Cpu& cpu() { return *cpu_; }
    PackagePower& packagePower() { return *packagePower_; }
    // Super I/O chip: configuration registers, GPIO groups, hardware monitor.
    SuperIo& superio() { return *superio_; }
    // SMBus host controller (null when its BAR is unprogrammed), the two
    // regulator controllers on its bus, the PCH GPIO communities and the
    // board rails they set.
    SmbusHost* smbus() { return smbus_.get(); }
    VrController& vr() { return *vr_; }
    RailController& railController() { return *railController_; }
    PchGpio& pchGpio() { return *pchGpio_; }
    // How the fan headers are driven (Super I/O pins, PCH sense pads).
    const FanHeaders& fanHeaders() const { return *fanHeaders_; }
    const BoardRails& rails() const { return *rails_; }
    const AcpiTables& acpiTables() const { return acpi_; }
    FirmwareGlobalLock& firmwareLock() { return *firmwareLock_; }
    uint32_t& globalLockWord();  // FACS offset 16, in RAM
    // SPI flash, CMOS and the update services (flash, secure flash, variables).
    FlashSubsystem& flash() { return *flash_; }
    // The clock generator (BCLK) and the POST code port 0x80.
    ClockGenerator& clockGenerator() { return clockGenerator_; }
    const PostCodePort& postCode() const { return postCode_; }

    // Boots (docs/boot.md): every device's volatile state back to its reset
    // values, then the firmware's POST programs the hardware from the stored
    // settings, on the board's clock. A board is built with the profile's
    // reset values and boots only when asked (or when the watchdog resets
    // it). reboot: a warm reset; powerCycle: the power removed and restored
    // (CMOS keeps its battery); powerOn: the cold start of a board whose
    // power was off.
    const BootRecord& reboot() { return boot(ResetCause::Reboot); }
    const BootRecord& powerCycle() { return boot(ResetCause::PowerCycle); }
    const BootRecord& powerOn() { return boot(ResetCause::PowerOn); }
    // The last boot, kept in the state directory (boot.json); none for a
    // board that never booted.
    const std::optional<BootRecord>& lastBoot() const { return lastBoot_; }
    static constexpr const char* kBootRecordFile = "boot.json";
    // Fans stalled from outside (`vboard fault DIR fan-stall FAN`):
    // {"stalled": ["chassisFan1"]}. A broken fan stays broken across resets
    // and power cycles, until the fault is cleared.
    static constexpr const char* kFanFaultsFile = "fan-faults.json";
    // The stalled fans the directory keeps (their profile names); StateError
    // for a malformed file or an unknown fan.
    static std::vector<std::string> readStalledFans(const StateDir& state);
    static void writeStalledFans(StateDir& state, const std::vector<std::string>& fans);
    // This board's firmware locks the package power limits at boot.
    bool limitsLockedByFirmware() const;

    // Software SMIs raised by a byte write to the SMI command port; handlers
    // run synchronously inside the port write. A later handler for the same
    // code replaces the earlier one.
    void addSmiHandler(uint8_t code, SmiHandler handler);
    // The general registers the next SMI sees (SetPortValReg loads them).
    std::array<uint32_t, 7>& cpuRegisters() { return cpuRegs_; }

    // GetSystemFirmwareTable as the OS offers it: provider 'ACPI', a table
    // signature; returns the table's size, copying it only when it fits.
    // 0 when the service or the table does not exist.
    static constexpr uint32_t kProviderAcpi = 0x41435049;
    bool hasFirmwareTableService() const;
    uint32_t getSystemFirmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size);

private:
    void buildMemory();
    void buildDevices();
    void buildCpu();
    void buildFirmware();
    void raiseSmi(uint8_t code);
    const BootRecord& boot(ResetCause cause);
    void resetDevices(bool powerRemoved);

    nlohmann::json profile_;
    Clock clock_;
    Trace trace_;
    FaultPlan faults_;
    PortSpace ports_;
    PhysMemory memory_;
    MsrSpace msrs_;
    StateDir state_;
    std::unique_ptr<VariableStore> variables_;
    Pci pci_;
    std::unique_ptr<AcpiPmBlock> acpiPm_;
    std::unique_ptr<ApmPorts> apm_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<PackagePower> packagePower_;
    std::unique_ptr<SuperIo> superio_;
    std::unique_ptr<SmbusHost> smbus_;
    std::unique_ptr<VrController> vr_;
    std::unique_ptr<RailController> railController_;
    std::unique_ptr<PchGpio> pchGpio_;
    std::unique_ptr<BoardRails> rails_;
    std::unique_ptr<FanHeaders> fanHeaders_;
    AcpiTables acpi_;
    std::unique_ptr<FirmwareGlobalLock> firmwareLock_;
    std::unique_ptr<FlashSubsystem> flash_;
    ClockGenerator clockGenerator_;
    PostCodePort postCode_;
    std::optional<BootRecord> lastBoot_;
    std::map<uint8_t, SmiHandler> smiHandlers_;
    std::array<uint32_t, 7> cpuRegs_{};
};

// The process's board: created on first use from $VBOARD_STATE (see
// docs/board-profile.md); throws StateError when that state is malformed.
Board& board();
// The process's board when it lives in this process (creating it then), or
// null when it lives in the board process of $VBOARD_STATE.
Board* boardInThisProcess();
// A fresh board: the default profile merged with profileOverrides (JSON merge
// patch); empty stateDir = state in memory. Throws ProfileError/StateError
// (and keeps the old board) on a bad profile or state.
void resetBoard(const nlohmann::json& profileOverrides = {}, const std::string& stateDir = "");
// Makes board the process's board and hands back the one it replaces (a
// fuzz target keeps its boards between inputs).
std::unique_ptr<Board> exchangeBoard(std::unique_ptr<Board> board);

// OutputDebugStringA of the Linux kernel32 stand-in: one entry per call,
// the text as passed, the latest kDebugLineLimit of them (a bounded record,
// so a long run stays flat; a line is cut at kDebugLineBytes).
constexpr size_t kDebugLineLimit = 4096;
constexpr size_t kDebugLineBytes = 1024;
std::vector<std::string> debugLines();
// Lines let go since the last clear because the record was full.
uint64_t debugLinesDropped();
void clearDebugLines();

}  // namespace sim
