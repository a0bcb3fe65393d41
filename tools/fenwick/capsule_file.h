// A capsule file as the front end hands it to the library: checked to be a
// regular file of exactly the capsule size before any buffer is filled (the
// library takes a pointer without a length and reads that many bytes), with
// its SHA-256 and what its image's identity tag says.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <cstddef>

namespace fenwick_tool {

struct TagInfo {
    std::string model, customer, project, versionText, date;
    uint16_t version = 0;  // BCD digit pairs: 0x0811 is 08.11
    uint8_t refusal = 0;
    uint32_t offset = 0;   // flash offset of the tag
};
// The tag of a 24 MiB image, if it carries one. Text fields are read within
// their room in the tag, never past it.
std::optional<TagInfo> readTag(const uint8_t* flash);
// The fields of the 157 tag bytes at tag (found at flash offset offset).
TagInfo tagInfo(const uint8_t* tag, uint32_t offset);
std::string versionText(uint16_t version);  // "08.11"

// Zero-filled memory for a capsule, which the library reads whole in both
// passes. Natively it is aligned to 2 MiB and asks for transparent huge
// pages: filling 24 MiB then costs a dozen page faults instead of six
// thousand, which on a busy machine are most of the time a capsule takes to
// load. On Windows plain committed pages.
class CapsuleBuffer {
public:
    CapsuleBuffer() = default;
    explicit CapsuleBuffer(size_t size);  // throws std::bad_alloc
    CapsuleBuffer(const CapsuleBuffer& o) : CapsuleBuffer(o.size_) { assign(o.data_, o.size_); }
    CapsuleBuffer& operator=(const CapsuleBuffer& o);
    CapsuleBuffer(CapsuleBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    CapsuleBuffer& operator=(CapsuleBuffer&& o) noexcept;
    ~CapsuleBuffer() { release(); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // size bytes copied from bytes, the buffer made that size.
    void assign(const uint8_t* bytes, size_t size);

private:
    void release();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct CapsuleFile {
    std::string path;
    CapsuleBuffer bytes;         // the whole file, 0x1801000 bytes
    std::string sha256;          // of the file as read
    // The 24 MiB image inside (at the header's image offset, which the
    // library checks; the header's own offset if it lies within the file).
    const uint8_t* image() const;
    uint8_t* image();
};

// Loads path; on failure nullopt and one line in error naming the path and
// what is wrong (the system's reason, or the size found and the size wanted).
std::optional<CapsuleFile> loadCapsule(const std::string& path, std::string& error);

}  // namespace fenwick_tool
