// Reading the signature block of a capsule header (layout in capsule.h).
#pragma once
#include <cstring>
#include <optional>
#include <span>

#include "sim/firmware/capsule.h"
#include "sim/bytes.h"

namespace sim::capsule {

struct SignatureBlock {
    Algorithm algorithm;
    std::span<const uint8_t> signature;
};

// The signature is a view into the capsule, which must outlive the result. The header size check
// covers the largest block, which ends at 0x100 + 8 + 512 = 0x308. Whether the length suits the
// algorithm is left to verify.
inline std::optional<SignatureBlock> readSignatureBlock(std::span<const uint8_t> capsule) {
    if (capsule.size() < kHeaderSize) return std::nullopt;
    const uint8_t* b = capsule.data() + kSignatureBlockOffset;
    if (std::memcmp(b, kSignatureMagic, 4) != 0) return std::nullopt;
    uint16_t alg = loadLe16(b + 4), len = loadLe16(b + 6);
    if (alg != uint16_t(Algorithm::Rsa2048) && alg != uint16_t(Algorithm::EcdsaP256)) return std::nullopt;
    if (len == 0 || len > kMaxSignatureSize) return std::nullopt;
    return SignatureBlock{Algorithm(alg), capsule.subspan(kSignatureBlockOffset + 8, len)};
}

}  // namespace sim::capsule
