// The board's Super I/O chip: configuration registers, ten GPIO groups and
// the hardware monitor with its fan and temperature inputs.
//
// Driver face, three port ranges:
//   0x2E/0x2F    configuration index/data. Writing the key 0x87 twice in a
//                row to 0x2E enters configuration mode, 0xAA written to 0x2E
//                leaves it. Outside the mode, writes to 0x2F are ignored and
//                both ports read 0xFF; inside it, 0x2E reads back the index.
//                Registers 0x00-0x2F are global (0x07 selects the logical
//                device, 0x20/0x21 read the chip ID and ignore writes);
//                0x30-0xFF belong to the selected logical device (0x30 is its
//                activation register). Logical devices 0x00-0x1F exist; the
//                per-device registers of any other number read 0xFF and drop
//                writes.
//   0x295/0x296  hardware-monitor index/data. Register 0x4E is the bank
//                select in every bank: bits 3:0 the bank (sixteen banks of
//                256 registers), bits 7:4 other control bits, kept as
//                written (0x80 at reset). The reading registers below are
//                read-only; every other register is plain read/write, 0 at
//                reset.
//   0x0A00-0x0AFF the monitor's reading page as a flat window, one byte per
//                register, read-only. Offsets without a reading read 0xFF.
//
// Readings (window offset = register; banked location in brackets):
//   temperatures, signed 8-bit degrees C:  CPU 0x71, CPU package 0x52,
//                                          motherboard 0x10       [bank 0]
//   fan speeds, 16-bit RPM, high byte first: CPU 0x3C/0x3D, chassis 1
//                0x3A/0x3B, chassis 2 0x40/0x41, chassis 3 0x42/0x43,
//                pump 0x44/0x45                                   [bank 0]
//                Reading a fan's high byte latches its low byte until the low
//                byte is read, so the two halves always belong together.
//   voltage inputs, counts at the pin:     VCORE 0x00, +5V 0x01, 3VCC 0x03,
//                +12V 0x04, DRAM 0x0A                             [bank 3]
//                8 mV a count, 16 mV on inputs 0x02, 0x03 and 0x07-0x0B
//                (those have the chip's internal halving divider).
//
// GPIO: group g lives in logical device D with direction register R and data
// register R+1 (the table in superio.cpp); bit n of 0x30 of D enables it.
// Direction bit 1 = input (all inputs at reset), 0 = output. The data
// register latches writes; a read returns the latch for output pins and the
// level the board applies for input pins. A pin drives its latch only while
// it is an output of an enabled group. Pins 26 and 27 share their balls with
// the fan controller's second control pair: while bit 3 of global register
// 0x2C is set they carry that function and the GPIO latch reaches neither.
//
// RGB LED controller: logical device 0x12, register 0xF0 the LEDs in S0
// (running), 0xF1 in S5 (soft-off): bit 0 lit, bit 1 the pattern; 0x03 at
// reset. The firmware programs them while it boots.
//
// Environment face: the levels the board applies to the GPIO inputs; the
// package power the processor draws (a hook the board wires); readings that
// move with the board's clock (docs/board-profile.md, "superio"), each of
// which can be pinned to a raw register value.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/bus/ports.h"
#include "sim/devices/superio_watchdog.h"

namespace sim {

class Clock;

// The monitor's readings, in the order of the profile's "pinned" section.
enum class SioReading : uint8_t {
    CpuTemp,
    PackageTemp,
    BoardTemp,
    CpuFan,
    Chassis1Fan,
    Chassis2Fan,
    Chassis3Fan,
    PumpFan,
    Vcore,
    Rail12V,
    Rail5V,
    Rail3V3,
    Dram,
};
constexpr size_t kSioReadingCount = 13;
constexpr size_t kSioTemperatureCount = 3;
constexpr size_t kSioFanCount = 5;

struct SuperIoConfig {
    uint16_t chipId = 0xD42B;
    std::array<uint8_t, 10> gpioInputs{};  // levels the board applies, per group

    // Thermal model: each temperature approaches ambient + rise x package
    // power with a first-order lag, plus a small ripple.
    uint32_t ambientC = 30;
    uint32_t thermalLagMs = 20000;
    uint32_t rippleTenthsC = 5;
    uint32_t ripplePeriodMs = 10000;
    std::array<uint32_t, kSioTemperatureCount> milliCPerWatt{450, 480, 60};

    // The chip's automatic fan curve on the CPU temperature.
    uint32_t curveLowC = 40;
    uint32_t curveHighC = 85;
    uint32_t curveMinDutyPercent = 30;
    uint32_t spinLagMs = 3000;
    struct Fan {
        uint32_t maxRpm = 0;      // 0: nothing on the header
        bool followCurve = true;  // false: fixed dutyPercent
        uint32_t dutyPercent = 100;
        bool pwmInput = true;     // a four-wire fan; false: three wires, speed by voltage only
    };
    std::array<Fan, kSioFanCount> fans{};

    // Rails as the board supplies them, in mV. Without a regulator model
    // (the vcoreMillivolts hook) VCORE follows package power.
    uint32_t vcoreIdleMv = 850;
    uint32_t vcoreMaxMv = 1350;
    uint32_t vcoreFullWatts = 200;
    uint32_t rail12vMv = 12096;
    uint32_t rail5vMv = 5040;
    uint32_t rail3v3Mv = 3328;
    uint32_t dramMv = 1200;

    std::array<std::optional<uint16_t>, kSioReadingCount> pinned{};
};

// The "superio" section of a (merged) profile; throws ProfileError naming the
// field when a value does not fit.
SuperIoConfig superIoConfig(const nlohmann::json& profile, const std::string& source);

class SuperIo : public BytePortDevice {
public:
    static constexpr IoPort kConfigIndexPort = 0x2E;
    static constexpr IoPort kConfigDataPort = 0x2F;
    static constexpr IoPort kHwmIndexPort = 0x295;
    static constexpr IoPort kHwmDataPort = 0x296;
    static constexpr IoPort kWindowBase = 0x0A00;
    static constexpr IoPort kWindowLast = 0x0AFF;
    static constexpr uint8_t kEntryKey = 0x87;
    static constexpr uint8_t kExitKey = 0xAA;
    static constexpr uint8_t kDeviceSelect = 0x07;
    static constexpr uint8_t kChipIdHigh = 0x20;
    static constexpr uint8_t kChipIdLow = 0x21;
    static constexpr uint8_t kActivation = 0x30;
    static constexpr uint8_t kBankSelect = 0x4E;
    static constexpr uint8_t kBankSelectReset = 0x80;
    static constexpr unsigned kLogicalDevices = 0x20;
    static constexpr unsigned kBanks = 16;
    static constexpr unsigned kGpioGroups = 10;
    static constexpr uint64_t kModelStepMs = 100;  // the monitor's conversion cycle
    static constexpr uint8_t kLedDevice = 0x12, kLedS0 = 0xF0, kLedS5 = 0xF1;
    static constexpr uint8_t kLedLit = 0x01, kLedPattern = 0x02;

    SuperIo(Clock& clock, const SuperIoConfig& config);

    // Claims the configuration, hardware-monitor and window ports.
    void attach(PortSpace& ports);

    // A reset: every register (configuration space, GPIO, hardware monitor,
    // watchdog) back to its reset value, a fixed fan duty back to the
    // profile's. What the board applies (pin levels, pinned readings) and
    // the physics (temperatures, fan speeds) carry on.
    void reset(bool powerRemoved = false);

    // Environment face: GPIO.
    void setGpioInputs(unsigned group, uint8_t levels);
    uint8_t gpioInputs(unsigned group) const;
    uint8_t gpioDirection(unsigned group) const;  // 1 = input
    uint8_t gpioLatch(unsigned group) const;
    bool gpioGroupEnabled(unsigned group) const;
    // What the pins carry: outputs of an enabled group drive their latch,
    // every other pin shows the board's level.
    uint8_t gpioPins(unsigned group) const;
    // Configures a pin as the firmware's GPIO setup does: its group enabled,
    // the pin an output at level, or an input. Pins are numbered group * 10
    // + bit (50 = group 5, bit 0).
    void setGpioPin(uint8_t pin, bool output, bool level);

    // Environment face: registers as the chip holds them (no side effects).
    bool inConfigMode() const { return configMode_; }
    uint8_t selectedDevice() const { return device_; }
    uint8_t configRegister(uint8_t device, uint8_t reg) const;
    void setConfigRegister(uint8_t device, uint8_t reg, uint8_t value);
    uint8_t bankSelect() const { return bankSelect_; }
    uint8_t hwmRegister(uint8_t bank, uint8_t reg) const;
    void setHwmRegister(uint8_t bank, uint8_t reg, uint8_t value);  // 0x4E: the bank select

    // Environment face: readings. raw() is the register value now (a fan's
    // 16-bit count, a temperature's byte, a voltage input's counts).
    uint16_t raw(SioReading reading);
    void pin(SioReading reading, uint16_t raw);
    void unpin(SioReading reading);
    // The model's state now, in natural units.
    double temperatureC(SioReading reading);
    double fanRpm(SioReading reading);
    double fanDutyPercent(SioReading reading);
    // A fixed duty for one fan (the chip's manual mode), or back to the curve.
    void setFanDuty(SioReading fan, uint32_t percent);
    void followFanCurve(SioReading fan);
    // A fan whose rotor is stalled (seized, or its cable pulled) gives its
    // tachometer no pulses: the monitor counts 0 RPM at once, whatever the
    // drive, until it turns again.
    void stallFan(SioReading fan, bool stalled);
    bool fanStalled(SioReading fan) const;
    // The profile's name of a fan ("chassisFan1"), and the fan of a name.
    static const char* fanKey(SioReading fan);
    static std::optional<SioReading> fanOfKey(const std::string& key);
    // Rails as supplied, mV (what the board puts on the divider).
    void setRailMillivolts(SioReading rail, uint32_t mv);
    // The watchdog timer (superio_watchdog.h), brought up to the clock.
    SioWatchdog& watchdog();
    // Called when a timeout asserts the board reset (the watchdog's reset
    // output); the board resets itself.
    std::function<void()> resetLine;
    // What is on a fan header: anything at all, and a fan with a PWM input.
    bool fanFitted(SioReading fan) const;
    bool fanHasPwmInput(SioReading fan) const;
    // The temperature that drives a fan's curve now, from its header's
    // source selectors (superio_fan_sources.cpp); +infinity with no source.
    double fanSourceTemperatureC(SioReading fan);

    // The package power the processor draws now, in mW; unset: 0.
    std::function<uint32_t()> packagePowerMilliwatts;
    // VCORE as the CPU regulator puts it out under the present load, in mV;
    // unset: the profile's rail model.
    std::function<uint32_t()> vcoreMillivolts;
    // Whether a fan's header drives it in PWM mode (its power pin at 12 V,
    // the speed set by the PWM line) rather than DC mode (the power pin at
    // duty x 12 V, the PWM line held high); unset: PWM.
    std::function<bool(SioReading fan)> headerDrivesPwm;

protected:
    uint8_t inByte(IoPort port) override;
    void outByte(IoPort port, uint8_t value) override;

private:
    uint8_t configRead();
    void configWrite(uint8_t value);
    uint8_t hwmRead(uint8_t bank, uint8_t reg);
    void hwmWrite(uint8_t bank, uint8_t reg, uint8_t value);
    // The byte of a reading register, or nullopt when (bank, reg) holds none.
    std::optional<uint8_t> readingByte(uint8_t bank, uint8_t reg);
    std::optional<uint8_t> windowByte(uint8_t reg);
    uint8_t readingRegisterByte(size_t readingIndex, bool lowByte);

    // Brings the thermal and fan state up to the clock, in kModelStepMs steps
    // on a fixed grid, so the readings do not depend on how often they are read.
    void advanceModel();
    void stepModel(uint64_t atMs);
    void settleModel(uint64_t atMs);
    double powerWatts() const;
    double temperatureTarget(size_t t, double watts) const;
    double dutyTarget(size_t fan, double cpuC) const;
    // The share of its full speed a fan turns at under that duty, from the
    // header's drive mode and the kind of fan.
    double speedShare(size_t fan, double dutyPercent) const;
    double rpmTarget(size_t fan) const;
    // superio_fan_sources.cpp: the selectors' reset values, which of them are
    // in force (global register 0x28 bit 4 gates changes) and what one selects.
    void resetFanSources();
    void fanSourceRegisterWritten(uint8_t bank, uint8_t reg, bool environment);
    void globalRegisterWritten(uint8_t reg);
    double drivingTemperatureC(size_t fan) const;
    std::optional<double> sourceTemperature(uint8_t headerBank, uint8_t selector) const;
    // superio_watchdog.cpp: the watchdog's registers in the configuration space.
    SioWatchdog::Settings watchdogSettings() const;
    void advanceWatchdog();
    // Keeps a timer on the clock for the next timeout that asserts the reset.
    void scheduleWatchdog();
    std::optional<uint8_t> watchdogRead(uint8_t device, uint8_t reg);
    std::optional<uint8_t> watchdogPeek(uint8_t device, uint8_t reg) const;
    // true: the watchdog took the write; poke: the environment's write.
    bool watchdogWrite(uint8_t device, uint8_t reg, uint8_t value, bool poke);
    double ripple(size_t t, uint64_t atMs) const;
    uint16_t liveRaw(size_t readingIndex, uint64_t atMs);

    Clock& clock_;
    SuperIoConfig config_;
    const SuperIoConfig initial_;  // as built: what a reset returns to

    // Configuration space.
    bool configMode_ = false;
    bool keyHalf_ = false;  // first 0x87 seen
    uint8_t index_ = 0;
    uint8_t device_ = 0;
    std::array<uint8_t, 0x30> global_{};
    std::array<std::array<uint8_t, 0x100>, kLogicalDevices> devices_{};
    std::array<uint8_t, kGpioGroups> gpioInputs_{};
    std::optional<uint32_t> vcoreFixedMv_;  // setRailMillivolts(Vcore): a fixed supply

    // Hardware monitor.
    uint8_t hwmIndex_ = 0;
    uint8_t bankSelect_ = kBankSelectReset;
    std::array<std::array<uint8_t, 0x100>, kBanks> banks_{};
    std::array<std::optional<uint8_t>, kSioFanCount> latchedLow_{};
    // Per header (SioReading fan order): selectors 0x00, 0x1D, 0x1E and mode 0x1F in force.
    std::array<std::array<uint8_t, 4>, kSioFanCount> sourcesInForce_{};
    SioWatchdog watchdog_;
    std::optional<uint64_t> watchdogTimer_;

    // Model state.
    bool modelStarted_ = false;
    uint64_t modelAtMs_ = 0;
    std::array<double, kSioTemperatureCount> tempC_{};
    std::array<double, kSioFanCount> rpm_{};
    std::array<bool, kSioFanCount> stalled_{};
};

}  // namespace sim
