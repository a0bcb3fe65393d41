// A capsule file as the front end hands it to the library: checked to be a
// regular file of exactly the capsule size before any buffer is filled (the
// library takes a pointer without a length and reads that many bytes), with
// its SHA-256 and what its image's identity tag says.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

struct CapsuleFile {
    std::string path;
    std::vector<uint8_t> bytes;  // the whole file, 0x1801000 bytes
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
