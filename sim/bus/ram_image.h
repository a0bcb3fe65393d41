// Contents that many RAM regions of one process start from (the factory
// flash image of every in-memory board). On Linux the contents sit in one
// memory file that each region maps privately: a board that reads the whole
// region and writes a little of it copies only the pages it writes, and a
// new board costs no copy at all. Elsewhere a region is a copy made at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

class RamImage {
public:
    explicit RamImage(std::span<const uint8_t> contents);
    ~RamImage();
    RamImage(const RamImage&) = delete;
    RamImage& operator=(const RamImage&) = delete;

    size_t size() const { return size_; }
    // A private, writable copy of the contents; give it back with release.
    uint8_t* copy() const;
    void release(uint8_t* bytes) const;
    // The contents written into size() bytes the caller provides.
    void copyTo(uint8_t* bytes) const;

private:
    size_t size_;
    int file_ = -1;               // Linux: the memory file
    std::vector<uint8_t> bytes_;  // elsewhere, or where no memory file can be made
};

}  // namespace sim
