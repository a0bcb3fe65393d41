// The update sequence: capsule validation, the write-phase gate, the board
// identity check, the write phase, and the "FTMActiveFlag" variable through
// the firmware's variable-service SMI.
#include "interfaces/acpi_lookup.h"
#include "updater/smi_flash.h"
#include "updater/write_phase.h"

namespace fenwick {
namespace {

inline constexpr uint8_t kSmiVariable = 0xEF;
inline constexpr uint32_t kVariableSetSubfunction = 3;
inline constexpr uint32_t kAnvmDescriptorSize = 24;
inline constexpr uint32_t kRegisterImageSize = 128;
inline constexpr uint32_t kRegisterImageUsed = 48;
inline constexpr uint32_t kRequestSize = 128;
inline constexpr uint32_t kNameBufferSize = 512;
// The 512-byte name buffer holds 255 UTF-16 characters and the NUL.
inline constexpr uint32_t kNameMaxChars = kNameBufferSize / 2 - 1;
inline constexpr uint32_t kDataBufferSize = 0x20000;
inline constexpr uint32_t kDataCopyLimit = 0x1A000;

// VariableRequest fields.
inline constexpr uint32_t kRequestGuid = 0;
inline constexpr uint32_t kRequestName = 16;
inline constexpr uint32_t kRequestAttributes = 20;
inline constexpr uint32_t kRequestSizeField = 24;
inline constexpr uint32_t kRequestData = 28;

// {4034591C-48EA-4CDC-864F-E7CB61CFD0F2}
inline constexpr uint8_t kFtmGuid[16] = {0x1C, 0x59, 0x34, 0x40, 0xEA, 0x48, 0xDC, 0x4C,
                                         0x86, 0x4F, 0xE7, 0xCB, 0x61, 0xCF, 0xD0, 0xF2};
inline constexpr char16_t kFtmName[] = u"FTMActiveFlag";
inline constexpr uint32_t kFtmAttributes = 7;  // non-volatile, boot and runtime access

struct VariableService {
    bool prepared;
    bool anvmFound;
    DsdtMapping anvm;
    PhysBuffer registers;
    PhysBuffer request;
    PhysBuffer name;
    PhysBuffer data;
};
constinit VariableService g_variables = {};

bool PrepareVariableBuffers() {
    if (g_variables.prepared) return true;
    PhysBuffer* buffers[4] = {&g_variables.registers, &g_variables.request, &g_variables.name,
                              &g_variables.data};
    const uint32_t sizes[4] = {kRegisterImageSize, kRequestSize, kNameBufferSize, kDataBufferSize};
    if (!g_variables.anvm.linear) {
        g_variables.anvmFound =
            FindDsdtName(acpi::signature("ANVM"), kAnvmDescriptorSize, g_variables.anvm).found;
    }
    for (int i = 0; i < 4; ++i) {
        if (buffers[i]->physical != 0) continue;
        if (g_variables.anvmFound)
            buffers[i]->physical = loadLe32(g_variables.anvm.linear + 8 + 4 * i);
        else
            AllocateBuffer(*buffers[i], sizes[i]);
    }
    for (int i = 0; i < 4; ++i)
        if (buffers[i]->physical == 0) return false;
    for (int i = 0; i < 4; ++i)
        if (!buffers[i]->linear && !MapBuffer(*buffers[i], sizes[i])) return false;
    g_variables.prepared = true;
    return true;
}

void ReleaseVariableBuffers() {
    ReleaseBuffer(g_variables.registers);
    ReleaseBuffer(g_variables.request);
    ReleaseBuffer(g_variables.name);
    ReleaseBuffer(g_variables.data);
    if (g_variables.anvm.linear) UnmapPhysicalMemory(g_variables.anvm.handle, g_variables.anvm.linear);
    g_variables = VariableService{};
}

bool WriteVariableSmi(const char16_t* name, const uint8_t* guid, uint32_t attributes, uint32_t size,
                      const uint8_t* data) {
    if (!name || !guid || !data) return false;
    if (!g_variables.prepared) return false;
    // Name with its terminator, at most 255 characters plus the NUL.
    uint8_t* nameBuffer = g_variables.name.linear;
    uint32_t n = 0;
    while (n < kNameMaxChars && name[n] != 0) {
        nameBuffer[2 * n] = uint8_t(name[n]);
        nameBuffer[2 * n + 1] = uint8_t(name[n] >> 8);
        ++n;
    }
    nameBuffer[2 * n] = 0;
    nameBuffer[2 * n + 1] = 0;

    uint8_t* request = g_variables.request.linear;
    CopyBytes(request + kRequestGuid, guid, 16);
    storeLe32(request + kRequestName, g_variables.name.physical);
    storeLe32(request + kRequestAttributes, attributes);
    storeLe32(request + kRequestSizeField, size);
    storeLe32(request + kRequestData, g_variables.data.physical);
    CopyBytes(g_variables.data.linear, data, size < kDataCopyLimit ? size : kDataCopyLimit);

    uint8_t* regsImage = g_variables.registers.linear;
    FillBytes(regsImage, 0, kRegisterImageUsed);
    storeLe32(regsImage, kVariableSetSubfunction << 8 | kSmiVariable);
    storeLe32(regsImage + 4, g_variables.request.physical);
    KaloSmiRegs regs = {};
    regs.word[4] = g_variables.registers.physical;
    TriggerSmi(kSmiVariable, regs);

    if (regsImage[0] == kSmiVariable) return false;  // the handler did not run
    return (loadLe32(regsImage + 24) & 1) == 0;
}

inline constexpr char kFlashFailedMessage[] = "BIOS flash write failed. ";

// Low 16 bits of the ids whose update pass stops after the verify.
constexpr uint16_t kVerifyOnlyCallers[] = {0x0101, 0x0200, 0x0300};

bool WritePhaseAllowed() {
    if ((g_module.flags & UPDATE_FLAG_RUNTIME) || IsCheckPass()) return true;
    if (!CallerClass01()) return false;
    for (uint16_t id : kVerifyOnlyCallers)
        if (CallerId() == id) return false;
    return true;
}

}  // namespace

uint32_t RunUpdate(uint8_t* image) {
    SetMessage("Image integrity check failed.");
    uint32_t status = ValidateCapsule(image);
    if (status != 0) return status;
    if (!WritePhaseAllowed()) return 0;

    // The running firmware first, then the new image: without this board's
    // tag in it every later update would be refused.
    uint8_t running[kTagSize];
    status = ReadFirmwareTag(running);
    if (status != 0) return status;
    status = CheckBoardIdentity(running);
    if (status != 0) return status;
    status = CheckNewImageIdentity(image);
    if (status != 0) return status;

    SmiFlash driver;
    WritePhase<SmiFlash> phase(driver, image, g_module.flags);
    if (!phase.Run()) {
        // An erase, write or request the firmware did not carry out, or a
        // chunk that never verified: the new firmware is not (all) there.
        SetMessage(kFlashFailedMessage);
        return uint32_t(Status::FlashAccess);
    }
    SetMessage("BIOS update successfully completed. ");

    if (!IsCheckPass() && (g_module.flags & UPDATE_FLAG_SET_FTM)) {
        static constexpr uint8_t kOne = 1;
        if (PrepareVariableBuffers()) WriteVariableSmi(kFtmName, kFtmGuid, kFtmAttributes, 1, &kOne);
        ReleaseVariableBuffers();
    }
    return 0;
}

}  // namespace fenwick
