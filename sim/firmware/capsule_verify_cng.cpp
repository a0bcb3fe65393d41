// Capsule signature verification with the Windows CNG API (Windows builds
// of KALO.dll; Wine provides bcrypt in both widths).
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "sim/firmware/capsule.h"
#include "sim/firmware/capsule_signature_block.h"

namespace sim::capsule {
namespace {

// Hashes both parts as one stream, header first, matching the order used when signing. The chain
// stops at the first failure, and handles that are still null tell the cleanup what was never
// opened.
bool sha256(const SignedParts& parts, uint8_t (&digest)[32]) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
              BCryptHashData(hash, const_cast<PUCHAR>(parts.header.data()), ULONG(parts.header.size()), 0) == 0 &&
              BCryptHashData(hash, const_cast<PUCHAR>(parts.image.data()), ULONG(parts.image.size()), 0) == 0 &&
              BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

// CNG expects a fixed header followed directly by big-endian numbers. For RSA the exponent
// precedes the modulus: a 3-byte exponent gives 24 + 3 + 256 = 283 bytes. For P-256 it is X then
// Y, 8 + 32 + 32 = 72 bytes.
std::vector<uint8_t> keyBlob(const TrustAnchor& a) {
    std::vector<uint8_t> blob;
    if (a.algorithm == Algorithm::Rsa2048) {
        BCRYPT_RSAKEY_BLOB h{};
        h.Magic = BCRYPT_RSAPUBLIC_MAGIC;
        h.BitLength = ULONG(a.modulus.size() * 8);
        h.cbPublicExp = ULONG(a.exponent.size());
        h.cbModulus = ULONG(a.modulus.size());
        blob.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
        blob.insert(blob.end(), a.exponent.begin(), a.exponent.end());
        blob.insert(blob.end(), a.modulus.begin(), a.modulus.end());
    } else {
        BCRYPT_ECCKEY_BLOB h{};
        h.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
        h.cbKey = 32;
        blob.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
        blob.insert(blob.end(), a.x.begin(), a.x.end());
        blob.insert(blob.end(), a.y.begin(), a.y.end());
    }
    return blob;
}

}  // namespace

// The anchor decides the algorithm; a block naming the other one is refused before any hashing. A
// false result covers a malformed capsule, a failed CNG call and a wrong signature alike.
bool verify(const TrustAnchor& anchor, std::span<const uint8_t> capsule) {
    auto parts = signedParts(capsule);
    auto block = readSignatureBlock(capsule);
    if (!parts || !block || block->algorithm != anchor.algorithm) return false;
    bool rsa = anchor.algorithm == Algorithm::Rsa2048;
    if (block->signature.size() != (rsa ? 256u : 64u)) return false;
    uint8_t digest[32];
    if (!sha256(*parts, digest)) return false;

    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    std::vector<uint8_t> blob = keyBlob(anchor);
    bool ok = BCryptOpenAlgorithmProvider(&alg, rsa ? BCRYPT_RSA_ALGORITHM : BCRYPT_ECDSA_P256_ALGORITHM,
                                          nullptr, 0) == 0 &&
              BCryptImportKeyPair(alg, nullptr, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB, &key,
                                  blob.data(), ULONG(blob.size()), 0) == 0;
    if (ok) {
        // PKCS#1 v1.5 encodes the hash algorithm beside the digest, so CNG must be told which one
        // to expect.
        BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
        // CNG takes ECDSA signatures as r followed by s, just as the capsule stores them, so no
        // conversion is needed. Zero is the success status.
        ok = BCryptVerifySignature(key, rsa ? &pkcs1 : nullptr, digest, sizeof digest,
                                   const_cast<PUCHAR>(block->signature.data()), ULONG(block->signature.size()),
                                   rsa ? BCRYPT_PAD_PKCS1 : 0) == 0;
    }
    // The key goes before the provider it was imported through.
    if (key) BCryptDestroyKey(key);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

}  // namespace sim::capsule
