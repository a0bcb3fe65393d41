// The capsule (.CAP) file: a 4 KiB header, then the 24 MiB flash image.
// The update library examines the first 30 header bytes (GUID, header size,
// image size, image offset); the firmware's signed-update service keeps its
// signature block further in:
//
//   0x100  "CSIG"
//   0x104  u16 algorithm (1 RSA-2048 PKCS#1 v1.5 SHA-256, 2 ECDSA P-256 SHA-256)
//   0x106  u16 signature length (256 for RSA; 64 for ECDSA, r then s, big-endian)
//   0x108  signature
//
// The signature covers header bytes 0..0x1F (so GUID, sizes and image
// offset are bound to it) followed by the whole image.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::capsule {

// Header fields (little-endian).
inline constexpr uint8_t kCapsuleGuid[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                             0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
inline constexpr uint32_t kHeaderSize = 0x1000;
inline constexpr uint32_t kImageSize = 0x01800000;
inline constexpr uint32_t kFileSize = kHeaderSize + kImageSize;
inline constexpr uint32_t kHeaderSizeOffset = 16;   // u32
inline constexpr uint32_t kFlagsOffset = 20;        // u32
inline constexpr uint32_t kImageSizeOffset = 24;    // u32: header plus image
inline constexpr uint32_t kImageOffsetOffset = 28;  // u16

inline constexpr uint32_t kSignatureBlockOffset = 0x100;
inline constexpr char kSignatureMagic[5] = "CSIG";
inline constexpr uint32_t kSignedHeaderBytes = 0x20;
inline constexpr uint32_t kMaxSignatureSize = 512;

enum class Algorithm : uint16_t { Rsa2048 = 1, EcdsaP256 = 2 };

// The firmware's trust anchor: the public key, kept in the board's state
// (trust_anchor.json). RSA: modulus and exponent, big-endian. ECDSA: the
// point's X and Y, 32 bytes each, big-endian.
struct TrustAnchor {
    Algorithm algorithm = Algorithm::Rsa2048;
    std::vector<uint8_t> modulus, exponent;  // RSA
    std::vector<uint8_t> x, y;               // ECDSA P-256
};
std::string toJson(const TrustAnchor& anchor);
std::optional<TrustAnchor> trustAnchorFromJson(const std::string& text);  // nullopt if malformed

// Header checks the signed-update service makes before the signature.
bool headerValid(std::span<const uint8_t> capsule);

// The signed bytes of a capsule, in order (header part, image part).
struct SignedParts {
    std::span<const uint8_t> header, image;
};
std::optional<SignedParts> signedParts(std::span<const uint8_t> capsule);

// Verifies the signature block against the anchor: OpenSSL in the Linux
// builds, the Windows CNG API (bcrypt) in the Windows builds.
bool verify(const TrustAnchor& anchor, std::span<const uint8_t> capsule);

// A capsule header for an image (no signature yet).
std::vector<uint8_t> assemble(std::span<const uint8_t> image);

}  // namespace sim::capsule
