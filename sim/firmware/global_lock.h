// The firmware as the second owner of the ACPI global lock (the word at FACS
// offset 16: bit 0 Pending, bit 1 Owned). It takes the lock with the same
// compare-and-exchange protocol as the OS; when the OS owns it, it sets
// Pending and waits for the OS's release signal (BIOS_RLS or GBL_RLS), then
// takes it. When it releases a lock whose Pending bit the OS set, it signals
// the OS by setting GBL_STS (an SCI).
#pragma once
#include <cstdint>
#include <optional>

#include "sim/clock.h"
#include "sim/types.h"

namespace sim {

class PhysMemory;
class AcpiPmBlock;

class FirmwareGlobalLock {
public:
    FirmwareGlobalLock(uint32_t* lockWord, AcpiPmBlock& pm, Clock& clock);
    ~FirmwareGlobalLock();

    // Take the lock (now, or once the OS releases it) and keep it for ms of
    // board time; nullopt keeps it until release() is called.
    void hold(std::optional<uint64_t> ms);
    void release();
    // A reset: the firmware neither holds nor waits, the lock word is free.
    void reset();

    bool holding() const { return holding_; }
    bool waiting() const { return waiting_; }

    // The OS wrote its release signal.
    void onReleaseSignal();

private:
    bool tryAcquire();

    uint32_t* word_;
    AcpiPmBlock& pm_;
    Clock& clock_;
    bool holding_ = false;
    bool waiting_ = false;
    std::optional<uint64_t> holdMs_;
    std::optional<Clock::TimerId> timer_;
};

}  // namespace sim
