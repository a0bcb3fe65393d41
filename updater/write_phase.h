// The write phase of an update: which regions are compared, erased and
// programmed, in which order, and how the running board's BSA_ record and
// SICF store are carried into the new image. Written once, over a flash
// driver, so that the update library (flash SMIs) and the front end's plan
// (a recording driver over a copy of the flash) follow the same rules.
//
// A Driver provides:
//   const uint8_t* flash() const      current flash contents, kImageSize bytes
//   bool equal(const uint8_t* a, const uint8_t* b, uint32_t n) const
//                                     every comparison with the flash goes here
//                                     (a replay can count what the phase compares)
//   bool checkPass() const            counting only: nothing erased or written
//   uint32_t& blockCount()            QELM_block_count
//   void begin(); void end();                      flash SMIs 0x20, 0x24
//   void clearNv();                                SMI 0x21 (the firmware reports nothing)
//   void erase(uint32_t offset, uint32_t length);  SMI 0x22 with its progress
//   void write(uint32_t offset, uint32_t length, const uint8_t* data, bool sicf);  SMI 0x23, the same
// A failed erase or write shows on port 0x80 only: the verify that follows
// decides about a retry, so a retry that programs the chunk is a success.
//   void notify();                    progress record as it stands
//   void post(uint8_t code); void cmos(uint8_t index, uint8_t value);
// No runtime library is used: this header is compiled into the deliverable.
#pragma once
#include <stdint.h>

#include "updater/fenwick.h"
#include "updater/flash_layout.h"

namespace fenwick {

inline constexpr uint8_t kCmosUpdateMarkerIndex = 0x6E;
inline constexpr uint8_t kCmosUpdateMarker = 0x5A;  // set while the flash is being rewritten
inline constexpr uint8_t kCmosFlashEndIndex = 0x78;
inline constexpr uint32_t kWriteRetries = 20;

// POST codes on port 0x80 during the sequence.
enum PostCode : uint8_t {
    kPostWriteBegin = 0xF0,
    kPostUsMain = 0xFE,
    kPostBootBlock = 0xF1,
    kPostFsp = 0xF2,
    kPostBbAfterMemory = 0xF3,
    kPostData = 0xF4,
    kPostUsMrRom = 0xF5,
    kPostMain = 0xF8,
    kPostSicf = 0xE1,
    kPostBackup = 0xE2,
    kPostNvramBackup = 0xFA,
    kPostNvram = 0xFB,
    kPostSignature = 0xFC,
    kPostWriteDone = 0xFF,
};

namespace detail {
inline bool equal(const uint8_t* a, const uint8_t* b, uint32_t n) {
    return n == 0 || __builtin_memcmp(a, b, n) == 0;
}
inline void copy(uint8_t* d, const uint8_t* s, uint32_t n) {
    if (n) __builtin_memcpy(d, s, n);
}
inline uint32_t blocksIn(uint32_t size) { return size / kBlockSize + (size % kBlockSize ? 1 : 0); }
}  // namespace detail

// Bytes at the start of a range's first chunk that the verify leaves out
// when the chunk starts a firmware volume: the header (HeaderLength), the
// extended header (its ExtHeaderSize, the u32 at 16 inside it) and the 24
// bytes after them. Fields that point outside the chunk give 0 (the whole
// chunk is verified); the result never exceeds the chunk.
inline uint32_t VerifySkipLength(const uint8_t* data, uint32_t chunk) {
    if (chunk < kFvExtHeaderOffsetOffset + 2) return 0;
    if (loadLe32(data + kFvSignatureOffset) != kFvSignature) return 0;
    uint64_t skip = loadLe16(data + kFvHeaderLengthOffset) + 24u;
    uint16_t ext = loadLe16(data + kFvExtHeaderOffsetOffset);
    if (ext != 0) {
        if (uint32_t(ext) + kFvExtHeaderSizeOffset + 4 > chunk) return 0;
        skip += loadLe32(data + ext + kFvExtHeaderSizeOffset);
    }
    return skip > chunk ? chunk : uint32_t(skip);
}

// Position of the first "BSA_" in [0, size - 4] whose length field and
// payload lie inside the region, with its payload length; false if none.
// A record whose length would leave the region is not followed.
inline bool FindBsaRecord(const uint8_t* region, uint32_t size, uint32_t& at, uint32_t& length) {
    if (size < 8) return false;
    for (uint32_t i = 0; i + 4 <= size; ++i) {
        if (region[i] != 'B' || region[i + 1] != 'S' || region[i + 2] != 'A' || region[i + 3] != '_')
            continue;
        if (i + 8 > size) return false;
        uint32_t n = loadLe32(region + i + 4);
        if (uint64_t(i) + 8 + n > size) return false;
        at = i;
        length = n;
        return true;
    }
    return false;
}

// Copies the running board's BSA_ payload into the image when both records
// exist with the same payload length.
inline void PreserveBsaRecord(const uint8_t* flash, uint8_t* image) {
    int idx = FindRegion("FV_US_MAIN");
    if (idx < 0) return;
    const FlashRegion& r = kRegionTable[idx];
    uint32_t runAt = 0, runLen = 0, imgAt = 0, imgLen = 0;
    if (!FindBsaRecord(flash + r.offset, r.size, runAt, runLen)) return;
    if (!FindBsaRecord(image + r.offset, r.size, imgAt, imgLen)) return;
    if (runLen != imgLen) return;
    detail::copy(image + r.offset + imgAt + 8, flash + r.offset + runAt + 8, runLen);
}

// One record of a SICF store, bounds-checked against the store.
struct SicfRecord {
    uint32_t offset;  // within the store
    uint32_t tag;
    uint32_t size;    // 8 + padded payload
};

// Walks a store's records in order; stops at the end tag, the end of the
// store, or a record whose length would run past the store. False only in
// the last case: the records after that one cannot be found.
template <class Visit>
bool WalkSicfStore(const uint8_t* store, Visit&& visit) {
    uint32_t at = kSicfStoreHeaderSize;
    while (at + 8 <= kSicfStoreSize) {
        uint32_t tag = loadLe32(store + at);
        if (tag == kSicfEndTag) return true;
        uint64_t size = 8 + ((uint64_t(loadLe32(store + at + 4)) + 3) & ~uint64_t(3));
        if (at + size > kSicfStoreSize) return false;
        if (!visit(SicfRecord{at, tag, uint32_t(size)})) return true;
        at += uint32_t(size);
    }
    return true;
}

// Builds the merged store (running header, the running records that are not
// SICF in order, then the image's first SICF record, 0xFF after) over the
// image's store. False, and the image's store unchanged, when the image has
// no SICF record, when the merged records would not fit in the 16 KiB
// store, or when a running record's length runs past the store (the records
// after it cannot be walked): the running store is then left as it is
// rather than truncated.
inline bool MergeSicfStores(const uint8_t* runningStore, uint8_t* imageStore) {
    SicfRecord sicf{0, 0, 0};
    bool found = false;
    WalkSicfStore(imageStore, [&](const SicfRecord& rec) {
        if (rec.tag != kSicfTag) return true;
        sicf = rec;
        found = true;
        return false;
    });
    if (!found) return false;

    uint32_t keep = 0;
    const bool walked = WalkSicfStore(runningStore, [&](const SicfRecord& rec) {
        if (rec.tag != kSicfTag) keep += rec.size;
        return true;
    });
    if (!walked || kSicfStoreHeaderSize + keep + sicf.size > kSicfStoreSize) return false;

    uint8_t merged[kSicfStoreSize];
    __builtin_memset(merged, 0xFF, sizeof merged);
    detail::copy(merged, runningStore, kSicfStoreHeaderSize);
    uint32_t at = kSicfStoreHeaderSize;
    WalkSicfStore(runningStore, [&](const SicfRecord& rec) {
        if (rec.tag != kSicfTag) {
            detail::copy(merged + at, runningStore + rec.offset, rec.size);
            at += rec.size;
        }
        return true;
    });
    detail::copy(merged + at, imageStore + sicf.offset, sicf.size);
    detail::copy(imageStore, merged, kSicfStoreSize);
    return true;
}

// The same over whole 24 MiB images (the running flash and the new image).
inline bool MergeSicfStore(const uint8_t* flash, uint8_t* image) {
    return MergeSicfStores(flash + kSicfStoreOffset, image + kSicfStoreOffset);
}

// A chunk that still differs from the image after its retries (whatever the
// handler's status bytes said on the way: a write the firmware refuses
// leaves it different) makes the phase fail. The remaining regions are
// still written, but the FV_US_MAIN signature is not programmed and the CMOS
// update marker stays set, so the board reads as an update that did not
// complete rather than a good one.
template <class Driver>
class WritePhase {
public:
    WritePhase(Driver& d, uint8_t* image, uint32_t flags) : d_(d), image_(image), flags_(flags) {}

    void FlashBegin() {
        if (!d_.checkPass()) d_.begin();
    }
    void FlashClearNv() { d_.clearNv(); }
    void FlashEnd() {
        d_.cmos(kCmosFlashEndIndex, 0);
        if (!d_.checkPass()) d_.end();
    }
    void FlashErase(uint32_t offset, uint32_t length) {
        if (!d_.checkPass()) d_.erase(offset, length);
    }
    void FlashWrite(uint32_t offset, uint32_t length, const uint8_t* data) {
        if (d_.checkPass()) {
            ++d_.blockCount();
            return;
        }
        --d_.blockCount();
        d_.write(offset, length, data, sicfWrite_);
    }

    void CountRegionBlocks(uint32_t size) { d_.blockCount() += detail::blocksIn(size); }

    void SkipRegionBlocks(uint32_t size) {
        uint32_t& count = d_.blockCount();
        uint32_t target = count - detail::blocksIn(size);
        while (count > target) {
            d_.notify();
            --count;
        }
        d_.notify();
    }

    void EraseRange(uint32_t offset, uint32_t size) {
        for (uint32_t done = 0; done < size;) {
            uint32_t c = size - done < kBlockSize ? size - done : kBlockSize;
            FlashErase(offset + done, c);
            done += c;
        }
    }

    // Compare, erase, write and verify 4 KiB at a time; unchanged chunks
    // cost one comparison, except the last of the range, always rewritten.
    void WriteRegion(uint32_t offset, const uint8_t* data, uint32_t size) {
        if (d_.checkPass()) {
            CountRegionBlocks(size);
            return;
        }
        const uint8_t* flash = d_.flash();
        for (uint32_t done = 0; done < size;) {
            uint32_t remaining = size - done;
            uint32_t c = remaining < kBlockSize ? remaining : kBlockSize;
            uint32_t o = offset + done;
            const uint8_t* src = data + done;
            uint32_t skip = done == 0 ? VerifySkipLength(src, c) : 0;
            for (uint32_t attempts = kWriteRetries;; --attempts) {
                if (remaining > kBlockSize && d_.equal(flash + o, src, c)) {
                    --d_.blockCount();
                    d_.notify();
                    break;
                }
                FlashErase(o, c);
                FlashWrite(o, c, src);
                if (d_.equal(flash + o + skip, src + skip, c - skip)) break;
                if (attempts == 0) {  // left as it is; writing goes on
                    writeFailed_ = true;
                    break;
                }
                ++d_.blockCount();
            }
            done += c;
        }
    }

    void UpdateRegion(const char* name) {
        int idx = FindRegion(name);
        if (idx < 0) return;
        const FlashRegion& r = kRegionTable[idx];
        if (d_.checkPass()) {
            CountRegionBlocks(r.size);
        } else if (!d_.equal(image_ + r.offset, d_.flash() + r.offset, r.size)) {
            WriteRegion(r.offset, image_ + r.offset, r.size);
        } else {
            SkipRegionBlocks(r.size);
        }
    }

    void SetVolumeSignature(bool blank) {
        if (d_.checkPass()) return;
        storeLe32(image_ + usMain().offset + kFvSignatureOffset, blank ? 0xFFFFFFFFu : kFvSignature);
    }

    void WriteVolumeSignature() {
        if (d_.checkPass()) {
            ++d_.blockCount();
            return;
        }
        if (writeFailed_) return;  // the volume stays unsigned: the update is not complete
        uint32_t at = usMain().offset + kFvSignatureOffset;
        FlashWrite(at, 4, image_ + at);  // programmed over the erased signature, no erase
        if (!d_.equal(d_.flash() + at, image_ + at, 4)) writeFailed_ = true;
    }

    // From flash begin to the end of the write phase. True when every chunk
    // the phase wrote verified and the FV_US_MAIN signature reads back.
    bool Run() {
        const bool selected = flags_ & UPDATE_FLAG_SELECTED;
        const bool usMainAsIs = flags_ & UPDATE_FLAG_US_MAIN_AS_IS;
        const bool clearNv = flags_ & UPDATE_FLAG_CLEAR_NV;
        d_.post(kPostWriteBegin);
        FlashBegin();
        if (clearNv) FlashClearNv();
        if (!selected && !d_.checkPass()) {
            const FlashRegion& nv = kRegionTable[FindRegion("NVRAM")];
            const FlashRegion& nvb = kRegionTable[FindRegion("NVRAM_BACKUP")];
            EraseRange(nv.offset, nv.size);
            EraseRange(nvb.offset, nvb.size);
        }
        if (!usMainAsIs && !d_.checkPass()) PreserveBsaRecord(d_.flash(), image_);
        d_.cmos(kCmosUpdateMarkerIndex, kCmosUpdateMarker);
        if (!selected || usMainAsIs) {
            d_.post(kPostUsMain);
            SetVolumeSignature(true);
            UpdateRegion("FV_US_MAIN");
            SetVolumeSignature(false);
        }
        if (!selected) {
            d_.post(kPostBootBlock);
            UpdateRegion("FV_BB");
            d_.post(kPostFsp);
            UpdateRegion("FV_FSP_S");
            UpdateRegion("FV_FSP_M");
            UpdateRegion("FV_FSP_T");
            d_.post(kPostBbAfterMemory);
            UpdateRegion("FV_BB_AFTER_MEMORY_WRAPPER");
            d_.post(kPostData);
            UpdateRegion("FV_DATA");
            d_.post(kPostUsMrRom);
            UpdateRegion("FV_US_MR_ROM");
            d_.post(kPostMain);
            UpdateRegion("FV_MAIN");
        }
        if (!(flags_ & UPDATE_FLAG_BACKUP_VOLUME)) {
            if (MergeSicfStore(d_.flash(), image_)) {
                d_.post(kPostSicf);
                sicfWrite_ = true;
                WriteRegion(kSicfStoreOffset, image_ + kSicfStoreOffset, kSicfStoreSize);
                sicfWrite_ = false;
            }
        } else {
            d_.post(kPostBackup);
            UpdateRegion("FV_BACKUP");
        }
        if (!selected || clearNv) {
            d_.post(kPostNvramBackup);
            UpdateRegion("NVRAM_BACKUP");
            d_.post(kPostNvram);
            UpdateRegion("NVRAM");
        }
        if (!selected || usMainAsIs) {
            d_.post(kPostSignature);
            WriteVolumeSignature();
        }
        if (!d_.checkPass()) d_.blockCount() = 0;
        FlashEnd();
        d_.post(kPostWriteDone);
        if (!writeFailed_) d_.cmos(kCmosUpdateMarkerIndex, 0);
        return !writeFailed_;
    }

private:
    static const FlashRegion& usMain() { return kRegionTable[FindRegion("FV_US_MAIN")]; }

    Driver& d_;
    uint8_t* image_;
    uint32_t flags_;
    bool sicfWrite_ = false;
    bool writeFailed_ = false;
};

}  // namespace fenwick
