/*
 * Models the power-management registers as bytes decoded by offset from base_. Port writes and the
 * firmware-side methods change the same status words, and events leave through the two optional
 * callbacks, which run inside the write that caused them.
 */
#include "sim/devices/acpi_pm.h"

#include "sim/clock.h"

namespace sim {

namespace {
// Register offsets inside the block.
constexpr unsigned kPm1Sts = 0x00, kPm1En = 0x02, kPm1Cnt = 0x04, kPm1Tmr = 0x08, kSmiEn = 0x30, kSmiSts = 0x34;
constexpr uint32_t kPm1CntWriteOnly = AcpiPmBlock::kGblRls | (1u << 13);  // GBL_RLS, SLP_EN
constexpr uint64_t kPmTimerHz = 3579545;

uint8_t byteOf(uint32_t reg, unsigned i) { return uint8_t(reg >> (8 * i)); }
template <typename T>
void setByte(T& reg, unsigned i, uint8_t v) {
    // Replaces byte i only: 0x1234 with i = 1 and v = 0xAB becomes 0xAB34.
    reg = T((reg & ~(T(0xFF) << (8 * i))) | (T(v) << (8 * i)));
}
}  // namespace

AcpiPmBlock::AcpiPmBlock(IoPort base, const Clock& clock, bool gblEnAtReset)
    : base_(base), clock_(clock), gblEnAtReset_(gblEnAtReset) {
    reset();
}

void AcpiPmBlock::reset() {
    pm1Sts_ = 0;
    pm1En_ = gblEnAtReset_ ? kGblEn : 0;
    pm1Cnt_ = 1;
    smiEn_ = 0x00000023;
    smiSts_ = 0;
}

void AcpiPmBlock::raiseSci(const char* source) {
    if (sci) sci(source);
}

void AcpiPmBlock::firmwareReleasesGlobalLock() {
    // The status bit is set whether or not GBL_EN is; the enable only decides if an SCI follows.
    pm1Sts_ |= kGblSts;
    if (pm1En_ & kGblEn) raiseSci("gbl_sts");
}

uint8_t AcpiPmBlock::inByte(IoPort port) {
    unsigned off = unsigned(port - base_);
    if (off < kPm1En) return byteOf(pm1Sts_, off - kPm1Sts);
    if (off < kPm1Cnt) return byteOf(pm1En_, off - kPm1En);
    if (off < kPm1Tmr) return byteOf(pm1Cnt_ & ~kPm1CntWriteOnly, off - kPm1Cnt);
    if (off < kPm1Tmr + 4) {
        // Multiplying before dividing keeps the fraction: 1 ms gives 3579 ticks. The 24-bit mask
        // wraps the counter about every 4.7 seconds.
        uint32_t ticks = uint32_t(clock_.now_ms() * kPmTimerHz / 1000) & 0xFFFFFF;
        return byteOf(ticks, off - kPm1Tmr);
    }
    if (off >= kSmiEn && off < kSmiEn + 4) return byteOf(smiEn_ & ~kBiosRls, off - kSmiEn);
    if (off >= kSmiSts && off < kSmiSts + 4) return byteOf(smiSts_, off - kSmiSts);
    return 0;
}

void AcpiPmBlock::outByte(IoPort port, uint8_t value) {
    unsigned off = unsigned(port - base_);
    if (off < kPm1En) {
        // With status 0x0120, writing 0x20 to the low byte leaves 0x0100.
        pm1Sts_ = uint16_t(pm1Sts_ & ~(uint16_t(value) << (8 * (off - kPm1Sts))));  // write 1 to clear
    } else if (off < kPm1Cnt) {
        setByte(pm1En_, off - kPm1En, value);
    } else if (off < kPm1Tmr) {
        unsigned i = off - kPm1Cnt;
        setByte(pm1Cnt_, i, value);
        // Shifting the byte into its register position means only a write to byte 0 can match bit
        // 2.
        if ((uint32_t(value) << (8 * i)) & kGblRls) {
            // The OS hands the lock to the firmware: an SMI, seen as BIOS_STS.
            smiSts_ |= kBiosSts;
            if (globalLockReleasedToFirmware) globalLockReleasedToFirmware();
        }
        // Write-only bits act at the moment of writing and are never kept.
        pm1Cnt_ &= ~kPm1CntWriteOnly;
    } else if (off >= kSmiEn && off < kSmiEn + 4) {
        unsigned i = off - kSmiEn;
        setByte(smiEn_, i, value);
        if ((uint32_t(value) << (8 * i)) & kBiosRls) {
            // Dropped before the callbacks run, so smiEnable() does not show the bit to them.
            smiEn_ &= ~kBiosRls;
            pm1Sts_ |= kGblSts;
            raiseSci("bios_rls");
            if (globalLockReleasedToFirmware) globalLockReleasedToFirmware();
        }
    } else if (off >= kSmiSts && off < kSmiSts + 4) {
        smiSts_ &= ~(uint32_t(value) << (8 * (off - kSmiSts)));
    }
}

}  // namespace sim
