// SHA-256 (FIPS 180-4), for the digests the front end shows and keeps: a
// backup's, and a capsule's in the recovery file. One implementation for the
// native and the Windows builds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fenwick_tool {

class Sha256 {
public:
    Sha256();
    void update(const uint8_t* data, size_t size);
    std::array<uint8_t, 32> digest();  // ends the computation

private:
    void block(const uint8_t* p);

    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

// Lower-case hexadecimal of a whole buffer's digest.
std::string sha256Hex(const uint8_t* data, size_t size);
std::string toHex(const uint8_t* data, size_t size);

}  // namespace fenwick_tool
