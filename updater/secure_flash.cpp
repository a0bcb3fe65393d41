// Capsule header checks and the firmware's signed-update (secure-flash)
// service: policy SMI 0x1E, chunk upload SMI 0x1D, update method SMI 0x1F.
// The signature itself is verified inside the firmware.
#include "interfaces/acpi_lookup.h"
#include "updater/module.h"

namespace fenwick {
namespace {

inline constexpr uint8_t kSmiLoadChunk = 0x1D;
inline constexpr uint8_t kSmiReportPolicy = 0x1E;
inline constexpr uint8_t kSmiSetMethod = 0x1F;

inline constexpr uint32_t kPolicySize = 512;
inline constexpr uint32_t kPolicyClearBytes = 259;
inline constexpr uint32_t kLoadRecordAreaSize = 256;
inline constexpr uint32_t kChunkSize = 0x10000;
inline constexpr uint32_t kMethodAreaSize = 256;
inline constexpr uint32_t kAsfhDescriptorSize = 32;

inline constexpr uint32_t kAmlNameOp = 0x08;

// CapsuleLoadRecord (17 bytes, packed).
inline constexpr uint32_t kLoadAddress = 0;   // u64 chunk buffer
inline constexpr uint32_t kLoadOffset = 8;    // u32 offset within the capsule
inline constexpr uint32_t kLoadSize = 12;     // u32 chunk size
inline constexpr uint32_t kLoadStatus = 16;   // u8, 1 before the SMI, 0 = accepted
inline constexpr uint32_t kLoadRecordSize = 17;

// FlashMethodRecord (34 bytes, packed).
inline constexpr uint32_t kMethodUpdate = 0;      // u8: 2, or 4 at run time
inline constexpr uint32_t kMethodSections = 1;    // u32: always 7
inline constexpr uint32_t kMethodImageSize = 21;  // u32
inline constexpr uint32_t kMethodStatus = 29;     // u8, 0 = accepted
inline constexpr uint32_t kMethodRecordSize = 34;
inline constexpr uint8_t kMethodBoot = 2;
inline constexpr uint8_t kMethodRuntime = 4;
inline constexpr uint32_t kSectionMask = 7;

// FlashBufferDescriptor (ASFH) offsets.
inline constexpr uint32_t kAsfhDataBuffer = 8;
inline constexpr uint32_t kAsfhParamBlock = 12;
inline constexpr uint32_t kAsfhPolicy = 16;
inline constexpr uint32_t kAsfhLoadRecord = 20;
inline constexpr uint32_t kAsfhChunk = 24;
inline constexpr uint32_t kAsfhMethod = 28;

// Outlives a single exported call: the buffers, the ASFH mapping and the policy answer are
// obtained once and then reused. The pairs policyAsked/signedUpdate and asfhSearched/asfhFound
// tell "not asked yet" from "asked, and the answer was no".
struct SecureFlashState {
    bool ready;
    bool policyAsked;
    bool signedUpdate;
    bool asfhSearched;
    bool asfhFound;
    DsdtMapping asfh;
    PhysBuffer policy;
    PhysBuffer loadRecord;
    PhysBuffer chunk;
    PhysBuffer method;
};
constinit SecureFlashState g_secure = {};
constinit acpi::AcpiLookup g_acpi = {0};
constinit uint8_t g_facp[4096] = {};

// Returns false only when the buffers are not ready; true means the SMI was triggered, not that
// the firmware accepted it. Callers read the outcome from their own record.
bool SecureFlashSmi(uint8_t function, uint32_t physical) {
    if (!g_secure.ready) return false;
    KaloSmiRegs regs = {};
    regs.word[1] = physical;  // low 32 bits; the records all lie below 4 GiB
    regs.word[2] = 0;
    TriggerSmi(function, regs);
    return true;
}

// Sends the file through the one 64 KiB chunk buffer, one SMI per chunk, and stops at the first
// refusal. A capsule of 0x1801000 bytes takes 384 full chunks and a last one of 0x1000 at offset
// 0x1800000, 385 SMIs in all.
bool UploadCapsule(const uint8_t* file, uint32_t size) {
    if (!QuerySecureFlash() || file == nullptr || size == 0) return false;
    uint8_t* record = g_secure.loadRecord.linear;
    for (uint32_t offset = 0; offset < size; offset += kChunkSize) {
        uint32_t n = size - offset < kChunkSize ? size - offset : kChunkSize;
        FillBytes(record, 0, kLoadRecordSize);
        storeLe32(record + kLoadOffset, offset);
        storeLe32(record + kLoadSize, n);
        // Preset to non-zero so that a chunk counts as accepted only if the handler clears it.
        record[kLoadStatus] = 1;
        CopyBytes(g_secure.chunk.linear, file + offset, n);
        storeLe32(record + kLoadAddress, g_secure.chunk.physical);
        // Upper half of the 64-bit address, zero because the buffer lies below 4 GiB.
        storeLe32(record + kLoadAddress + 4, 0);
        SecureFlashSmi(kSmiLoadChunk, g_secure.loadRecord.physical);
        if (record[kLoadStatus] != 0) return false;
    }
    return true;
}

// Tells the firmware how the capsule will be applied. The flags come as a parameter because
// ValidateCapsule may add the run-time bit for one caller without changing g_module.
bool SetUpdateMethod(uint32_t flags, uint32_t size) {
    if (!QuerySecureFlash() || size == 0) return false;
    uint8_t* record = g_secure.method.linear;
    FillBytes(record, 0, kMethodRecordSize);
    record[kMethodUpdate] = (flags & UPDATE_FLAG_RUNTIME) ? kMethodRuntime : kMethodBoot;
    storeLe32(record + kMethodSections, kSectionMask);
    storeLe32(record + kMethodImageSize, size);
    SecureFlashSmi(kSmiSetMethod, g_secure.method.physical);
    return record[kMethodStatus] == 0;
}

// Buffers named by ASFH are only unmapped; those from AllocateBuffer are freed as well.
void ReleaseSecureBuffers() {
    ReleaseBuffer(g_secure.policy);
    ReleaseBuffer(g_secure.loadRecord);
    ReleaseBuffer(g_secure.chunk);
    ReleaseBuffer(g_secure.method);
}

}  // namespace

// Goes from the FACP table to the DSDT and scans its bytes for the first matching name. On success
// the caller owns the mapping in descriptor; a zero value or a failed mapping counts as not found.
FindNameResult FindDsdtName(uint32_t name, uint32_t mapSize, DsdtMapping& descriptor) {
    FindNameResult none = {false, 0};
    FillBytes(g_facp, 0, sizeof g_facp);
    if (!acpi::GetAcpiTable(g_acpi, acpi::kFacp, g_facp, sizeof g_facp)) return none;
    uint32_t dsdt = loadLe32(g_facp + acpi::kFacpDsdtOffset);
    if (dsdt == 0) return none;

    KaloHandle handle = 0;
    // Only the header is mapped at first, because the table's full length has to be read from it.
    uint8_t* header = MapPhysToLin(dsdt, acpi::kHeaderSize, &handle);
    if (!header) return none;
    uint32_t length = loadLe32(header + acpi::kLengthOffset);
    UnmapPhysicalMemory(handle, header);
    if (!acpi::TableLengthPlausible(dsdt, length)) return none;  // a length that lies: not followed

    uint8_t* table = MapPhysToLin(dsdt, length, &handle);
    if (!table) return none;
    FindNameResult result = none;
    // NameOp, four name characters, integer prefix, then the u32 value; the
    // value must lie inside the table.
    for (uint32_t i = 0; i + 10 <= length; ++i) {
        // Relative to i, the opcode is at 0, the name at 1 to 4, the prefix at 5 and the value at
        // 6 to 9. That makes the 10 bytes the loop bound keeps inside the table.
        if (table[i] == kAmlNameOp && loadLe32(table + i + 1) == name) {
            result = {true, loadLe32(table + i + 6)};
            break;
        }
    }
    UnmapPhysicalMemory(handle, table);
    if (!result.found || result.value == 0) return none;

    descriptor.linear = MapPhysToLin(result.value, mapSize, &descriptor.handle);
    if (!descriptor.linear) return none;
    return result;
}

// Must succeed before any secure-flash SMI is sent. Once it has, later calls return at once; after
// a failure the buffers are tried again, but the ASFH search is not.
bool PrepareSecureFlashBuffers() {
    if (g_secure.ready) return true;
    if (!g_secure.asfhSearched) {
        // Set before the search, so a search that finds nothing is not repeated either.
        g_secure.asfhSearched = true;
        g_secure.asfhFound =
            FindDsdtName(acpi::signature("ASFH"), kAsfhDescriptorSize, g_secure.asfh).found;
    }
    const uint32_t sizes[4] = {kPolicySize, kLoadRecordAreaSize, kChunkSize, kMethodAreaSize};
    // The three arrays run in parallel: entry i of sizes, fields and buffers must describe the
    // same buffer.
    const uint32_t fields[4] = {kAsfhPolicy, kAsfhLoadRecord, kAsfhChunk, kAsfhMethod};
    PhysBuffer* buffers[4] = {&g_secure.policy, &g_secure.loadRecord, &g_secure.chunk,
                              &g_secure.method};
    for (int i = 0; i < 4; ++i) {
        if (g_secure.asfhFound) {
            // The firmware has already reserved this memory, so only its address is taken and
            // allocated stays false.
            buffers[i]->physical = loadLe32(g_secure.asfh.linear + fields[i]);
        } else if (!AllocateBuffer(*buffers[i], sizes[i])) {
            buffers[i]->physical = 0;
        }
    }
    bool ok = true;
    // All four addresses must be non-zero before any is mapped, and the mapping loop stops at the
    // first failure.
    for (int i = 0; i < 4; ++i) ok = ok && buffers[i]->physical != 0;
    for (int i = 0; ok && i < 4; ++i) ok = MapBuffer(*buffers[i], sizes[i]);
    if (!ok) {
        ReleaseSecureBuffers();  // nothing half-prepared is kept
        return false;
    }
    g_secure.ready = true;
    return true;
}

// Reads through the ASFH mapping, which therefore has to stay in place after
// PrepareSecureFlashBuffers. When it returns false, both outputs are left unchanged.
bool SecureFlashDescriptor(uint32_t& dataBuffer, uint32_t& paramBlock) {
    if (!g_secure.asfhFound) return false;
    dataBuffer = loadLe32(g_secure.asfh.linear + kAsfhDataBuffer);
    paramBlock = loadLe32(g_secure.asfh.linear + kAsfhParamBlock);
    return true;
}

// Asks the firmware once and caches the answer. Call it only after PrepareSecureFlashBuffers has
// succeeded: without ready buffers the first call fixes the answer at false.
bool QuerySecureFlash() {
    if (!g_secure.policyAsked) {
        if (g_secure.ready) {
            uint8_t* policy = g_secure.policy.linear;
            // Cleared first, so if the handler writes nothing both bytes read 0 and the policy
            // counts as unsigned.
            FillBytes(policy, 0, kPolicyClearBytes);
            SecureFlashSmi(kSmiReportPolicy, g_secure.policy.physical);
            g_secure.signedUpdate = policy[0] != 0 && policy[1] != 0;
        }
        g_secure.policyAsked = true;
    }
    return g_secure.signedUpdate;
}

// Checks the header, uploads the capsule on a check pass, then sets the update method where the
// caller requires it. image moves from the capsule header to the flash image only on success; on
// an error it still points at the header.
uint32_t ValidateCapsule(uint8_t*& image) {
    if (!QuerySecureFlash()) return uint32_t(Status::Security);
    const uint8_t* header = image;
    // The null test and the GUID come first, so no other header field is read from a file that is
    // not a capsule.
    bool isCapsule = header != nullptr && BytesEqual(header, kCapsuleGuid, 16) &&
                     loadLe32(header + kCapsuleHeaderSizeOffset) == kCapsuleHeaderSize;
    // An image offset that would put the 24 MiB image past the end of the
    // capsule is not followed.
    if (isCapsule && loadLe16(header + kCapsuleImageOffsetOffset) > kCapsuleFileSize - kImageSize)
        isCapsule = false;
    if (!isCapsule) {
        SetMessage("The file format is not correct. Ensure that the filename extension is .CAP.");
        return uint32_t(Status::NotCapsule);
    }
    // This field counts the whole capsule with its 4 KiB header, 0x1801000, and not the 0x1800000
    // bytes of flash.
    if (loadLe32(header + kCapsuleImageSizeOffset) != kCapsuleFileSize) {
        SetMessage("Failed to securely load BIOS.");
        return uint32_t(Status::CapsuleLoad);
    }
    const bool checkPass = IsCheckPass();
    if (checkPass && !UploadCapsule(header, kCapsuleFileSize)) {
        SetMessage("Failed to securely load BIOS.");
        return uint32_t(Status::CapsuleLoad);
    }

    // A local copy: the run-time bit added below reaches SetUpdateMethod but not the module's flag
    // word.
    uint32_t flags = g_module.flags;
    bool verify = false;
    if (flags & UPDATE_FLAG_RUNTIME) {
        verify = true;
    } else if (checkPass) {
        // On a check pass without the run-time flag, caller 0x0102 sets the method, while 0x0101
        // and callers outside class 0x01, such as 0x0200, skip it.
        verify = CallerClass01() && CallerId() != 0x0101;
    } else {
        verify = true;
        // On an update pass this caller is given the run-time method, 4, even if it did not pass
        // the flag.
        if (CallerId() == 0x0300) flags |= UPDATE_FLAG_RUNTIME;
    }
    if (verify && !SetUpdateMethod(flags, kCapsuleFileSize)) {
        SetMessage("Security verification failed.");
        return uint32_t(Status::Security);
    }
    // With an offset of 0x1000, the largest accepted, the 24 MiB image ends exactly at the end of
    // the capsule.
    image += loadLe16(header + kCapsuleImageOffsetOffset);
    return 0;
}

}  // namespace fenwick
