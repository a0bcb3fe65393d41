// SHA-256, for the digests the front end shows and keeps: a backup's, and a
// capsule's in the recovery file. The platform's own implementation does the
// work (OpenSSL natively, the CNG API on Windows, which Wine provides): a
// capsule is 24 MiB and its digest is taken on every update.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fenwick_tool {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const uint8_t* data, size_t size);
    std::array<uint8_t, 32> digest();  // ends the computation

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal of a whole buffer's digest.
std::string sha256Hex(const uint8_t* data, size_t size);
std::string toHex(const uint8_t* data, size_t size);

}  // namespace fenwick_tool
