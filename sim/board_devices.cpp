// What the board is made of. Adding a device is a few lines here: create it
// (its reset state from the profile), claim its ports or its MMIO window, and
// wire its environment hooks. See sim/README.md.
#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "sim/firmware/mailbox.h"

namespace sim {

namespace {
// PCI functions on bus 0.
constexpr PciAddress kHostBridge{0, 0, 0};
constexpr PciAddress kGraphics{0, 2, 0};
constexpr PciAddress kSmbus{0, 31, 4};
constexpr uint16_t kIntelVendor = 0x8086;

// Host bridge registers the graphics probe reads.
constexpr uint16_t kGgc = 0x50;    // graphics control: bit 1 IVD (VGA disabled)
constexpr uint16_t kDeven = 0x54;  // device enable: bit 4 D2EN (graphics)
constexpr uint32_t kGgcIgdEnabled = 0x000001C0;  // 64 MiB pre-allocated, VGA on
constexpr uint32_t kGgcIgdDisabled = 0x00000002;
constexpr uint32_t kDevenBase = 0x00008009;      // D0EN, D1EN (PEG), D15EN
constexpr uint32_t kDevenD2En = 1u << 4;
}  // namespace

void Board::buildMemory() {
    for (const auto& r : {layout::kConventionalRam, layout::kBiosArea, layout::kLowExtendedRam, layout::kFirmwareReserved})
        memory_.addRam(r.base, r.size, r.name);
    uint64_t pool = profileNumber(profile_, "memory", "allocationPoolBytes");
    memory_.addRam(layout::kAllocationPoolBase, pool, "allocation pool");
    memory_.setAllocationPool(layout::kAllocationPoolBase, pool);
    memory_.addMmio(Pci::kEcamBase, Pci::kEcamSize, &pci_, "PCI Express configuration (ECAM)");
}

void Board::buildDevices() {
    // PCI functions.
    const bool igd = profileFlag(profile_, "cpu", "integratedGraphics");
    auto& host = pci_.add(kHostBridge, std::make_unique<PciFunction>(
                                           kIntelVendor, uint16_t(profileNumber(profile_, "pci", "hostBridgeDeviceId")),
                                           0x06000001));
    host.set32(kGgc, igd ? kGgcIgdEnabled : kGgcIgdDisabled);
    host.set32(kDeven, kDevenBase | (igd ? kDevenD2En : 0));
    if (igd)
        pci_.add(kGraphics, std::make_unique<PciFunction>(
                                kIntelVendor, uint16_t(profileNumber(profile_, "pci", "graphicsDeviceId")), 0x03000004));
    auto& smbus = pci_.add(kSmbus, std::make_unique<PciFunction>(
                                       kIntelVendor, uint16_t(profileNumber(profile_, "pci", "smbusDeviceId")), 0x0C050011));
    const IoPort smbusBase = IoPort(profileNumber(profile_, "smbus", "ioBase") & 0xFFE0);
    smbus.set32(0x20, smbusBase | 1u);  // SMBus I/O BAR (32 bytes)
    smbus.set8(0x40, 0x01);             // host configuration: HST_EN

    // The SMBus host at its BAR, the regulator controllers on its bus, the
    // PCH GPIO sideband window and the rails those set.
    vr_ = std::make_unique<VrController>(vrConfig(profile_, "profile"));
    railController_ = std::make_unique<RailController>(railControllerConfig(profile_, "profile"));
    if (smbusBase != 0) {
        smbus_ = std::make_unique<SmbusHost>(smbusBase, faults_, unsigned(profileNumber(profile_, "smbus", "busyStatusReads")));
        ports_.attach(smbusBase, IoPort(smbusBase + SmbusHost::kBlockSize - 1), smbus_.get(), "SMBus host controller");
        if (vr_->present()) smbus_->attach(VrController::kAddress, vr_.get());
        if (railController_->present()) smbus_->attach(RailController::kAddress, railController_.get());
    }
    pchGpio_ = std::make_unique<PchGpio>(pchGpioConfig(profile_, "profile"));
    memory_.addMmio(PchGpio::kWindowBase, PchGpio::kWindowSize, pchGpio_.get(), "PCH sideband (GPIO communities)");
    rails_ = std::make_unique<BoardRails>(*vr_, *railController_, *pchGpio_);

    // ACPI power-management block and the APM ports.
    const IoPort pmBase = IoPort(profileNumber(profile_, "acpi", "pm1aEventBlock"));
    acpiPm_ = std::make_unique<AcpiPmBlock>(pmBase, clock_, profileFlag(profile_, "acpi", "globalLockEnabled"));
    ports_.attach(pmBase, IoPort(pmBase + AcpiPmBlock::kBlockSize - 1), acpiPm_.get(), "ACPI PM block");
    acpiPm_->sci = [this](const char* source) {
        TraceEvent e;
        e.kind = TraceKind::Sci;
        e.time_ms = clock_.now_ms();
        e.note = source;
        trace_.record(e);
    };

    const IoPort smiPort = IoPort(profileNumber(profile_, "acpi", "smiCommandPort"));
    apm_ = std::make_unique<ApmPorts>(smiPort);
    ports_.attach(smiPort, IoPort(smiPort + 1), apm_.get(), "APM control/status");
    apm_->smi = [this](uint8_t code) { raiseSmi(code); };

    // Super I/O: configuration ports, hardware monitor and its reading window.
    superio_ = std::make_unique<SuperIo>(clock_, superIoConfig(profile_, "profile"));
    superio_->attach(ports_);
    superio_->resetLine = [this] { boot(ResetCause::Watchdog); };
    ports_.attach(PostCodePort::kPort, PostCodePort::kPort, &postCode_, "POST code port");
    // The fan headers: their switch pins set how the fans are driven, and
    // the drive mode shows on the PCH sense pads.
    fanHeaders_ = std::make_unique<FanHeaders>(*superio_);
    superio_->headerDrivesPwm = [this](SioReading fan) { return fanHeaders_->drivesPwm(fan); };
    pchGpio_->drivenLevel = [this](uint32_t pad) { return fanHeaders_->senseLevel(pad); };
}

void Board::buildCpu() {
    // CPUID leaf 0: vendor; leaf 1: family/model/stepping signature.
    const uint32_t family = uint32_t(profileNumber(profile_, "cpu", "family"));
    const uint32_t model = uint32_t(profileNumber(profile_, "cpu", "model"));
    const uint32_t stepping = uint32_t(profileNumber(profile_, "cpu", "stepping"));
    msrs_.setCpuid(0, 0, {0x20, 0x756E6547, 0x6C65746E, 0x49656E69});  // "GenuineIntel"
    uint32_t signature = stepping | (model & 0xF) << 4 | (family > 0xF ? 0xF : family) << 8 |
                         (model >> 4) << 16 | (family > 0xF ? family - 0xF : 0) << 20;
    msrs_.setCpuid(1, 0, {signature, 0x00800800, 0x7FFAFBFF, 0xBFEBFBFF});

    // The processor's ratio and platform MSRs, CPUID leaf 6, the
    // overclocking mailbox and the graphics ratio registers.
    cpu_ = std::make_unique<Cpu>(cpuConfig(profile_, "profile"), faults_);
    cpu_->attach(msrs_, memory_);

    // Package power: the RAPL registers and the energy counter on the clock.
    packagePower_ = std::make_unique<PackagePower>(clock_, packagePowerConfig(profile_, "profile"));
    packagePower_->attach(msrs_);
    // The monitor's temperatures follow what the package draws, and so does
    // VCORE through the regulator's load-line (a board without the
    // regulator's controller has a plain rail model).
    superio_->packagePowerMilliwatts = [this] { return packagePower_->drawMilliwatts(); };
    if (vr_->present())
        superio_->vcoreMillivolts = [this] {
            return uint32_t(vr_->coreMillivoltsUnderLoad(packagePower_->drawMilliwatts()));
        };
}

void Board::buildFirmware() {
    acpi_ = buildAcpiTables(memory_, profile_);
    variables_ = std::make_unique<VariableStore>(state_, profileVariables(profile_));

    firmwareLock_ = std::make_unique<FirmwareGlobalLock>(&globalLockWord(), *acpiPm_, clock_);
    acpiPm_->globalLockReleasedToFirmware = [this] { firmwareLock_->onReleaseSignal(); };
    faults_.onHoldGlobalLock([this](std::optional<uint64_t> ms) { firmwareLock_->hold(ms); });

    if (profileFlag(profile_, "firmware", "mailbox"))
        addSmiHandler(mailbox::kSmiCode,
                      [](SmiContext& smi) { serveMailbox(smi.board.memory(), layout::kMailbox, smi.board.variables()); });
}

}  // namespace sim
