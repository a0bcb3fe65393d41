// The chipset's ACPI power-management I/O block (PMBASE, 0x1800 on this
// board; the FACP's PM1a event block points at its start).
//
//   +0x00  PM1_STS  16  write 1 to clear; bit 5 GBL_STS (the firmware released
//                       the global lock), bit 0 TMR_STS, bit 8 PWRBTN_STS
//   +0x02  PM1_EN   16  read/write; bit 5 GBL_EN (global lock SCI enable)
//   +0x04  PM1_CNT  32  bit 0 SCI_EN; bit 2 GBL_RLS (write only: the OS
//                       releases the global lock to the firmware, an SMI)
//   +0x08  PM1_TMR  32  read only, 24-bit counter at 3.579545 MHz
//   +0x30  SMI_EN   32  read/write; bit 7 BIOS_RLS (write only, reads 0:
//                       writing 1 sets GBL_STS and raises an SCI)
//   +0x34  SMI_STS  32  write 1 to clear; bit 2 BIOS_STS (GBL_RLS written),
//                       bit 5 APM_STS (software SMI through the APM port)
//
// A 32-bit read at +0 returns PM1_STS | PM1_EN << 16. Bytes inside the block
// that no register covers read 0.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/bus/ports.h"

namespace sim {

class Clock;

class AcpiPmBlock : public BytePortDevice {
public:
    static constexpr IoPort kBlockSize = 0x80;
    static constexpr uint16_t kGblSts = 1u << 5;  // PM1_STS
    static constexpr uint16_t kGblEn = 1u << 5;   // PM1_EN
    static constexpr uint32_t kGblRls = 1u << 2;  // PM1_CNT
    static constexpr uint32_t kBiosRls = 1u << 7; // SMI_EN
    static constexpr uint32_t kBiosSts = 1u << 2; // SMI_STS
    static constexpr uint32_t kApmSts = 1u << 5;  // SMI_STS

    AcpiPmBlock(IoPort base, const Clock& clock, bool gblEnAtReset);

    IoPort base() const { return base_; }

    // Environment face.
    // A reset: status clear, enables as at power-on, SCI_EN set (the
    // firmware hands the OS an ACPI-mode machine).
    void reset();
    uint16_t pm1Status() const { return pm1Sts_; }
    uint16_t pm1Enable() const { return pm1En_; }
    uint32_t smiEnable() const { return smiEn_; }
    uint32_t smiStatus() const { return smiSts_; }
    void setPm1Status(uint16_t bits) { pm1Sts_ |= bits; }
    void setSmiStatus(uint32_t bits) { smiSts_ |= bits; }
    // The firmware's side of BIOS_RLS: GBL_STS is set and an SCI raised.
    void firmwareReleasesGlobalLock();

    // Wiring: the SCI line (with what raised it) and the release signal the
    // firmware sees when the OS writes BIOS_RLS or GBL_RLS.
    std::function<void(const char* source)> sci;
    std::function<void()> globalLockReleasedToFirmware;

protected:
    uint8_t inByte(IoPort port) override;
    void outByte(IoPort port, uint8_t value) override;

private:
    void raiseSci(const char* source);

    IoPort base_;
    const Clock& clock_;
    bool gblEnAtReset_;
    uint16_t pm1Sts_ = 0;
    uint16_t pm1En_ = 0;
    uint32_t pm1Cnt_ = 1;  // SCI_EN: the OS runs in ACPI mode
    uint32_t smiEn_ = 0x00000023;  // GBL_SMI_EN, EOS, APMC_EN
    uint32_t smiSts_ = 0;
};

}  // namespace sim
