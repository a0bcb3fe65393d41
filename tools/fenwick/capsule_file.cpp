#include "tools/fenwick/capsule_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "tools/fenwick/sha256.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"
#include "updater/tag.h"

namespace fenwick_tool {
namespace {

// A text field of the tag, up to its terminator or its room.
std::string field(const uint8_t* p, uint32_t room) {
    // Stops at the first zero byte or at the end of the room, so an unterminated field is not
    // overrun. Bytes outside printable ASCII become '?', which keeps control characters off the
    // terminal.
    std::string s;
    for (uint32_t i = 0; i < room && p[i] != 0; ++i) s += p[i] >= 0x20 && p[i] < 0x7F ? char(p[i]) : '?';
    return s;
}

std::string systemReason() { return std::strerror(errno); }

#if !defined(_WIN32)
constexpr size_t kHugePage = 0x200000;
#endif

}  // namespace

CapsuleBuffer::CapsuleBuffer(size_t size) : size_(size) {
    if (size == 0) return;
#if defined(_WIN32)
    data_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!data_) throw std::bad_alloc();
#else
    // Room to align the start, then what lies outside the buffer given back.
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > base) ::munmap(p, aligned - base);
    if (base + kHugePage > aligned) ::munmap(reinterpret_cast<void*>(aligned + size), base + kHugePage - aligned);
    data_ = reinterpret_cast<uint8_t*>(aligned);
    ::madvise(data_, size, MADV_HUGEPAGE);  // advice: a kernel without huge pages maps small ones
#endif
}

CapsuleBuffer& CapsuleBuffer::operator=(const CapsuleBuffer& o) {
    if (this != &o) assign(o.data_, o.size_);
    return *this;
}

CapsuleBuffer& CapsuleBuffer::operator=(CapsuleBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

void CapsuleBuffer::assign(const uint8_t* bytes, size_t size) {
    if (size != size_) *this = CapsuleBuffer(size);
    if (size) std::memcpy(data_, bytes, size);
}

void CapsuleBuffer::release() {
    if (!data_) return;
#if defined(_WIN32)
    VirtualFree(data_, 0, MEM_RELEASE);
#else
    ::munmap(data_, size_);
#endif
    data_ = nullptr;
    size_ = 0;
}

// Prints each byte as two hex digits, which are the decimal digits of a BCD pair: 0x0811 gives
// "08.11", five characters and the terminator in a buffer of eight.
std::string versionText(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X.%02X", unsigned(v >> 8), unsigned(v & 0xFF));
    return buf;
}

std::optional<TagInfo> readTag(const uint8_t* flash) {
    uint32_t at = 0;
    if (!fenwick::FindTagOffset(flash, at)) return std::nullopt;
    return tagInfo(flash + at, at);
}

TagInfo tagInfo(const uint8_t* t, uint32_t at) {
    using namespace fenwick;
    TagInfo tag;
    tag.offset = at;
    tag.refusal = t[kTagRefusalOffset];
    tag.version = loadLe16(t + kTagVersionOffset);
    // The room of a field is the distance to the next one, so model ends where customer begins.
    tag.model = field(t + kTagModelOffset, kTagCustomerOffset - kTagModelOffset);
    tag.customer = field(t + kTagCustomerOffset, kTagProjectOffset - kTagCustomerOffset);
    tag.project = field(t + kTagProjectOffset, 5);
    tag.versionText = field(t + kTagVersionTextOffset, 5);
    tag.date = field(t + kTagDateOffset, 10);
    return tag;
}

const uint8_t* CapsuleFile::image() const {
    uint32_t offset = fenwick::loadLe16(bytes.data() + fenwick::kCapsuleImageOffsetOffset);
    // The image must fit whole behind the offset: with a file of 0x1801000 bytes and an image of
    // 0x1800000, that allows at most 0x1000. A larger value falls back to the header size. bytes
    // must already hold the full file.
    if (offset > fenwick::kCapsuleFileSize - fenwick::kImageSize) offset = fenwick::kCapsuleHeaderSize;
    return bytes.data() + offset;
}
uint8_t* CapsuleFile::image() { return const_cast<uint8_t*>(static_cast<const CapsuleFile*>(this)->image()); }

std::optional<CapsuleFile> loadCapsule(const std::string& path, std::string& error) {
    const uint64_t want = fenwick::kCapsuleFileSize;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%llu bytes (0x%llX)", (unsigned long long)want, (unsigned long long)want);
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        error = path + ": " + (ec ? ec.message() : std::string(std::strerror(ENOENT)));
        return std::nullopt;
    }
    if (fs::is_directory(st)) {
        error = path + ": a directory, not a capsule file";
        return std::nullopt;
    }
    if (!fs::is_regular_file(st)) {
        error = path + ": not a regular file";
        return std::nullopt;
    }
    const uint64_t size = fs::file_size(path, ec);
    if (ec) {
        error = path + ": " + ec.message();
        return std::nullopt;
    }
    if (size != want) {
        error = path + ": " + std::to_string(size) + " bytes; a capsule for this board is " + wanted;
        return std::nullopt;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + systemReason();
        return std::nullopt;
    }
    CapsuleFile c;
    c.path = path;
    c.bytes = CapsuleBuffer(want);
    size_t got = std::fread(c.bytes.data(), 1, c.bytes.size(), f);
    bool more = std::fgetc(f) != EOF;  // grew since the size was taken
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed || got != want || more) {
        error = path + ": " + (failed ? "cannot read: " + systemReason() : "changed while it was read");
        return std::nullopt;
    }
    c.sha256 = sha256Hex(c.bytes.data(), c.bytes.size());
    return c;
}

}  // namespace fenwick_tool
