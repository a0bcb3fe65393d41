// Flash access for one exported call: the 24 MiB flash window, the 128 KiB
// SMI data buffer and the 17-byte FlashParamBlock, and the flash SMIs.
#include "updater/smi_flash.h"
#include "updater/write_phase.h"

// Declared ahead of its definition with C linkage and the export attribute, so the definition at
// the end of the file takes both.
extern "C" FENWICK_EXPORT uint32_t QELM_get_bios_image(uint8_t* buffer, uint32_t* length);

namespace fenwick {
namespace {

inline constexpr uint8_t kSmiFlashBegin = 0x20;
inline constexpr uint8_t kSmiClearNv = 0x21;
inline constexpr uint8_t kSmiFlashErase = 0x22;
inline constexpr uint8_t kSmiFlashWrite = 0x23;
inline constexpr uint8_t kSmiFlashEnd = 0x24;
inline constexpr uint8_t kPostEraseFailed = 0xCC;
inline constexpr uint8_t kPostWriteFailed = 0xDD;

inline constexpr uint32_t kDataBufferSize = 0x20000;
inline constexpr uint32_t kParamBlockSize = 17;
// FlashParamBlock fields.
inline constexpr uint32_t kParamBuffer = 0;
inline constexpr uint32_t kParamSicf = 4;
inline constexpr uint32_t kParamOffset = 8;
inline constexpr uint32_t kParamLength = 12;
inline constexpr uint32_t kParamStatus = 16;
inline constexpr uint32_t kSicfWriteWord = 0x80000000;
// Put in the status byte before an erase or write: a handler that does not
// run cannot leave a stale 0 (success) behind.
inline constexpr uint8_t kStatusNotRun = 0xFF;

// Holds one open access period: OpenFlashAccess fills it and CloseFlashAccess clears it, so
// pointers taken from it must not be kept past the close.
struct FlashAccess {
    uint8_t* window;
    KaloHandle windowHandle;
    PhysBuffer data;
    PhysBuffer param;
    uint16_t smiPort;
};
constinit FlashAccess g_access = {};
// Lives on between SmiFlash calls, which set just the fields they need: the buffer address stored
// by begin still stands in the later erase and write records.
constinit ProgressRecord g_progress = {};

void FlashSmi(uint8_t function) {
    KaloSmiRegs regs = {};
    regs.word[1] = g_access.param.physical;
    regs.word[2] = 0;
    TriggerSmi(function, regs);
}

// Erase and write report through the status byte (non-zero: failed); the
// failure goes to port 0x80 and the caller's verify decides what follows.
void ReportingFlashSmi(uint8_t function, uint8_t failureCode) {
    g_access.param.linear[kParamStatus] = kStatusNotRun;
    SetPortVal(kFlashOpPort, function, 1);
    FlashSmi(function);
    if (g_access.param.linear[kParamStatus] != 0) PostCode(failureCode);
}

// Rewrites the four words on each call, so no value of an earlier operation reaches the handler.
// The status byte is left to FlashSmi.
void FillParams(uint32_t sicf, uint32_t offset, uint32_t length) {
    uint8_t* p = g_access.param.linear;
    storeLe32(p + kParamBuffer, g_access.data.physical);
    storeLe32(p + kParamSicf, sicf);
    storeLe32(p + kParamOffset, offset);
    storeLe32(p + kParamLength, length);
}

// Four running sums, so that the additions of a 4 KiB chunk do not wait on
// one another; x86 is little-endian, so a word load is the u32 of the record.
uint32_t Checksum(const uint8_t* data, uint32_t length) {
    uint32_t sum[4] = {0, 0, 0, 0};
    uint32_t i = 0;
    for (; i + 16 <= length; i += 16) {
        uint32_t w[4];
        __builtin_memcpy(w, data + i, sizeof w);
        for (int k = 0; k < 4; ++k) sum[k] += w[k];
    }
    for (; i + 4 <= length; i += 4) sum[0] += loadLe32(data + i);
    return ~(sum[0] + sum[1] + sum[2] + sum[3]);
}

}  // namespace

// Null until OpenFlashAccess has mapped the flash, and null again after CloseFlashAccess.
const uint8_t* FlashWindow() { return g_access.window; }

// On failure it closes what it opened, so a caller must call CloseFlashAccess only after a 0
// return.
uint32_t OpenFlashAccess() {
    // Set before any step can fail, so the error returns below leave this text for the front end.
    SetMessage("Driver shell error.");
    g_access = FlashAccess{};
    g_access.window = MapPhysToLin(kFlashWindowBase, kImageSize, &g_access.windowHandle);
    if (!g_access.window) return uint32_t(Status::FlashAccess);

    uint32_t status = 0;
    uint32_t dataAddress = 0, paramAddress = 0;
    // Must come before SecureFlashDescriptor, whose answer depends on the ASFH search made in
    // here.
    if (!PrepareSecureFlashBuffers()) {
        status = uint32_t(Status::SecureBuffers);
    } else if (SecureFlashDescriptor(dataAddress, paramAddress)) {
        // These addresses come from the ASFH descriptor, so allocated stays false and
        // ReleaseBuffer unmaps the memory without freeing it.
        g_access.data.physical = dataAddress;
        g_access.param.physical = paramAddress;
    } else {
        // The result can be ignored: a failed allocation leaves physical at 0, which the checks
        // below turn into a status.
        AllocateBuffer(g_access.data, kDataBufferSize);
        AllocateBuffer(g_access.param, kParamBlockSize);
    }
    // Each check runs only while status is still 0, so the first step that fails decides the code
    // returned.
    if (status == 0 && g_access.data.physical == 0) status = uint32_t(Status::DataBufferAlloc);
    if (status == 0 && g_access.param.physical == 0) status = uint32_t(Status::ParamBlockAlloc);
    if (status == 0 && !MapBuffer(g_access.data, kDataBufferSize))
        status = uint32_t(Status::DataBufferMap);
    if (status == 0 && !MapBuffer(g_access.param, kParamBlockSize))
        status = uint32_t(Status::ParamBlockMap);
    if (status != 0) {
        CloseFlashAccess();
        return status;
    }
    g_access.smiPort = kSmiPort;
    return 0;
}

// Copes with a half-opened state, since a null window, an unmapped buffer or an unallocated one is
// skipped. The secure-flash buffers are not released here and serve later calls.
void CloseFlashAccess() {
    if (g_access.window) UnmapPhysicalMemory(g_access.windowHandle, g_access.window);
    ReleaseBuffer(g_access.data);
    ReleaseBuffer(g_access.param);
    g_access = FlashAccess{};
}

// Hands the callback a copy of the record, so g_progress itself is not exposed to it. A zero
// callback means no progress reports.
void SmiFlash::notify() {
    if (g_module.callback == 0) return;
    KaloProgressRecord copy;
    CopyBytes(copy.bytes, reinterpret_cast<const uint8_t*>(&g_progress), sizeof copy.bytes);
#if defined(__x86_64__) || defined(_WIN64)
    SEG32_CALLBACK(g_module.callback, &copy);
#else
    SEG32_CALLBACK(g_module.callback, copy);
#endif
}

// Reports after its SMI, unlike erase, write and end, which report before theirs.
void SmiFlash::begin() {
    g_progress.function = kSmiFlashBegin;
    g_progress.bufferAddress = g_access.data.physical;
    FlashSmi(kSmiFlashBegin);
    notify();
}

// What the firmware does with the request is its own, and it reports
// nothing: the status byte is not examined.
void SmiFlash::clearNv() {
    static constexpr char kClearNv[8] = "ClearNV";
    CopyBytes(g_access.data.linear, reinterpret_cast<const uint8_t*>(kClearNv), sizeof kClearNv);
    FillParams(0, 0, 0);
    FlashSmi(kSmiClearNv);
}

void SmiFlash::erase(uint32_t offset, uint32_t length) {
    g_progress.flashOffset = offset;
    g_progress.length = length;
    g_progress.function = kSmiFlashErase;
    notify();
    FillParams(0, offset, length);
    ReportingFlashSmi(kSmiFlashErase, kPostEraseFailed);
}

void SmiFlash::write(uint32_t offset, uint32_t length, const uint8_t* data, bool sicf) {
    // Chunks are at most 4 KiB; the data buffer holds 128 KiB.
    if (length > kDataBufferSize) length = kDataBufferSize;
    g_progress.flashOffset = offset;
    g_progress.length = length;
    CopyBytes(g_access.data.linear, data, length);
    g_progress.checksum = Checksum(g_access.data.linear, length);
    g_progress.function = kSmiFlashWrite;
    notify();
    FillParams(sicf ? kSicfWriteWord : 0, offset, length);
    ReportingFlashSmi(kSmiFlashWrite, kPostWriteFailed);
}

void SmiFlash::end() {
    g_progress.function = kSmiFlashEnd;
    g_progress.bufferAddress = g_access.data.physical;
    notify();
    FlashSmi(kSmiFlashEnd);
}

}  // namespace fenwick

using namespace fenwick;

// On entry *length is the buffer's capacity and must be at least 0x01800000; on success it becomes
// exactly that size. The pointers are tested before *length is read.
extern "C" uint32_t QELM_get_bios_image(uint8_t* buffer, uint32_t* length) {
    SetMessage("Incorrect bios size in DMI.");
    if (length == nullptr || buffer == nullptr || *length < kImageSize)
        return uint32_t(Status::FlashAccess);
    uint32_t status = OpenFlashAccess();
    if (status != 0) return status;
    // Needs the buffers readied by OpenFlashAccess. Firmware that demands signed updates gets no
    // read-back, and the access is closed before returning.
    if (QuerySecureFlash()) {
        SetMessage("BIOS backup is not supported due to security policy.");
        CloseFlashAccess();
        return uint32_t(Status::ReadbackRefused);
    }
    SmiFlash driver;
    WritePhase<SmiFlash> phase(driver, nullptr, g_module.flags);
    phase.FlashBegin();
    // The image is read straight from the mapped window; the SMIs only bracket the copy.
    CopyBytes(buffer, FlashWindow(), kImageSize);
    *length = kImageSize;
    phase.FlashEnd();
    CloseFlashAccess();
    SetMessage("Image read successfully completed.");
    return 0;
}
