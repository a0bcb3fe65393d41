/*
 * Computes SHA-256 through the platform's library: CNG on Windows, OpenSSL elsewhere. The
 * constructor starts the hash, update feeds it any number of pieces in order, and digest finishes
 * it, so an object gives one digest and takes no more data afterwards. Every provider error ends
 * in hashFailed, which leaves callers no error to check.
 */
#include "tools/fenwick/sha256.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace fenwick_tool {

namespace {
// The hash providers fail only when the system is broken (out of memory, a
// library without SHA-256): no digest can be given then, and a wrong one
// must never be.
[[noreturn]] void hashFailed(const char* what) {
    // Aborting also keeps digest from returning its array, which is still uninitialised when the
    // finishing call fails.
    std::fprintf(stderr, "fenwick: SHA-256 is not available (%s)\n", what);
    std::abort();
}
}  // namespace

#if defined(_WIN32)

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash object was created from the provider, so it goes first; the null checks cover a
    // handle that was never opened.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0)
        hashFailed("BCryptCreateHash");
}

void Sha256::update(const uint8_t* data, size_t size) {
    // BCryptHashData takes at most 4 GiB - 1 at a time.
    while (size) {
        // Pieces of 1 GiB stay inside ULONG: 0x50000000 bytes go as 0x40000000, then 0x10000000.
        const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
        if (BCryptHashData(state_->hash, const_cast<PUCHAR>(data), n, 0) != 0) hashFailed("BCryptHashData");
        data += n;
        size -= n;
    }
}

std::array<uint8_t, 32> Sha256::digest() {
    std::array<uint8_t, 32> out;
    if (BCryptFinishHash(state_->hash, out.data(), ULONG(out.size()), 0) != 0) hashFailed("BCryptFinishHash");
    return out;
}

#else

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) hashFailed("EVP_DigestInit_ex");
}

void Sha256::update(const uint8_t* data, size_t size) {
    // An empty piece is skipped, so data may be null when size is 0.
    if (size && EVP_DigestUpdate(state_->ctx, data, size) != 1) hashFailed("EVP_DigestUpdate");
}

std::array<uint8_t, 32> Sha256::digest() {
    std::array<uint8_t, 32> out;
    unsigned length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size())
        hashFailed("EVP_DigestFinal_ex");
    return out;
}

#endif

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

std::string toHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::string sha256Hex(const uint8_t* data, size_t size) {
    Sha256 h;
    h.update(data, size);
    auto d = h.digest();
    return toHex(d.data(), d.size());
}

}  // namespace fenwick_tool
