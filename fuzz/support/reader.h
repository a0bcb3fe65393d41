// Reads a fuzz input from the front, little-endian; past the end every
// read gives zeros, so any input is a complete one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool empty() const { return at_ >= end_; }
    size_t left() const { return size_t(end_ - at_); }

    uint8_t u8() { return at_ < end_ ? *at_++ : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    // Up to n bytes (fewer at the end of the input).
    const uint8_t* bytes(size_t& n) {
        if (n > left()) n = left();
        const uint8_t* p = at_;
        at_ += n;
        return p;
    }
    // The rest of the input.
    std::string rest() {
        size_t n = left();
        const uint8_t* p = bytes(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace fuzz
