/*
 * Takes and releases the shared lock word on the firmware's side. hold() either gets the lock and
 * starts the optional timer, or leaves Pending set and waits; onReleaseSignal() then tries again
 * with the remembered time, which therefore counts from the acquisition. release(), called
 * directly or by the timer, signals the OS only if it finds Pending set.
 */
#include "sim/firmware/global_lock.h"

#include <atomic>

#include "sim/devices/acpi_pm.h"
#include "sim/firmware/acpi_tables.h"

namespace sim {

FirmwareGlobalLock::FirmwareGlobalLock(uint32_t* lockWord, AcpiPmBlock& pm, Clock& clock)
    : word_(lockWord), pm_(pm), clock_(clock) {}

FirmwareGlobalLock::~FirmwareGlobalLock() {
    if (timer_) clock_.cancel(*timer_);
}

// The ACPI acquire: new = Owned, plus Pending when it was owned already.
bool FirmwareGlobalLock::tryAcquire() {
    std::atomic_ref<uint32_t> word(*word_);
    uint32_t old = word.load();
    uint32_t next;
    do {
        // Word 0 becomes 2 and the call succeeds; 2 becomes 3 and it fails. A failed exchange
        // reloads old, so next is worked out afresh each round.
        next = (old & ~(acpi::kGlobalLockPending | acpi::kGlobalLockOwned)) | acpi::kGlobalLockOwned;
        if (old & acpi::kGlobalLockOwned) next |= acpi::kGlobalLockPending;
    } while (!word.compare_exchange_weak(old, next));
    return !(old & acpi::kGlobalLockOwned);
}

void FirmwareGlobalLock::hold(std::optional<uint64_t> ms) {
    holdMs_ = ms;
    if (timer_) {
        clock_.cancel(*timer_);
        timer_.reset();
    }
    if (!holding_) {
        if (!tryAcquire()) {
            waiting_ = true;
            return;
        }
        holding_ = true;
        waiting_ = false;
    }
    if (holdMs_) timer_ = clock_.schedule(clock_.now_ms() + *holdMs_, [this] {
        // Cleared first, so release() does not cancel the timer that is just firing.
        timer_.reset();
        release();
    });
}

void FirmwareGlobalLock::release() {
    if (timer_) {
        clock_.cancel(*timer_);
        timer_.reset();
    }
    waiting_ = false;
    if (!holding_) return;
    holding_ = false;
    std::atomic_ref<uint32_t> word(*word_);
    uint32_t old = word.load();
    while (!word.compare_exchange_weak(old, old & ~(acpi::kGlobalLockPending | acpi::kGlobalLockOwned))) {
    }
    if (old & acpi::kGlobalLockPending) pm_.firmwareReleasesGlobalLock();
}

void FirmwareGlobalLock::reset() {
    if (timer_) clock_.cancel(*timer_);
    timer_.reset();
    holding_ = waiting_ = false;
    holdMs_.reset();
    std::atomic_ref<uint32_t>(*word_).store(0);
}

void FirmwareGlobalLock::onReleaseSignal() {
    if (!waiting_) return;
    waiting_ = false;
    hold(holdMs_);
}

}  // namespace sim
