/*
 * Turns trust anchors into JSON text and back, and builds, checks and slices capsules. The same
 * two algorithm strings are written and read here, so a change to either must be made on both
 * sides. assemble fills the header fields that headerValid later tests, and signedParts cuts its
 * spans only after headerValid has passed, so its fixed offsets stay within the buffer.
 */
#include "sim/firmware/capsule.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "sim/bytes.h"

namespace sim::capsule {
namespace {

std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Two digits make one byte: "4A" gives 4 << 4 | 10 = 0x4A. An empty string yields an empty vector,
// not nullopt, so callers must check lengths themselves.
std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<uint8_t> out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = nib(s[i]), l = nib(s[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(uint8_t(h << 4 | l));
    }
    return out;
}

}  // namespace

std::string toJson(const TrustAnchor& a) {
    nlohmann::json j;
    if (a.algorithm == Algorithm::Rsa2048) {
        j = {{"algorithm", "rsa2048-pkcs1-sha256"}, {"modulus", hex(a.modulus)}, {"exponent", hex(a.exponent)}};
    } else {
        j = {{"algorithm", "ecdsa-p256-sha256"}, {"x", hex(a.x)}, {"y", hex(a.y)}};
    }
    return j.dump(2) + "\n";
}

std::optional<TrustAnchor> trustAnchorFromJson(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which fails the is_object test
    // below.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("algorithm") || !j["algorithm"].is_string()) return std::nullopt;
    TrustAnchor a;
    auto field = [&](const char* name) -> std::optional<std::vector<uint8_t>> {
        if (!j.contains(name) || !j[name].is_string()) return std::nullopt;
        return unhex(j[name].get<std::string>());
    };
    std::string alg = j["algorithm"];
    if (alg == "rsa2048-pkcs1-sha256") {
        auto n = field("modulus"), e = field("exponent");
        // 2048 bits are exactly 256 bytes; the exponent may take 1 to 8.
        if (!n || !e || n->size() != 256 || e->empty() || e->size() > 8) return std::nullopt;
        a.algorithm = Algorithm::Rsa2048;
        a.modulus = *n;
        a.exponent = *e;
    } else if (alg == "ecdsa-p256-sha256") {
        auto x = field("x"), y = field("y");
        if (!x || !y || x->size() != 32 || y->size() != 32) return std::nullopt;
        a.algorithm = Algorithm::EcdsaP256;
        a.x = *x;
        a.y = *y;
    } else {
        return std::nullopt;
    }
    return a;
}

// The length test comes first because the later ones read fields up to offset 29. The file must be
// exactly 0x1000 + 0x1800000 = 0x1801000 bytes.
bool headerValid(std::span<const uint8_t> c) {
    if (c.size() < kHeaderSize) return false;
    if (std::memcmp(c.data(), kCapsuleGuid, 16) != 0) return false;
    if (loadLe32(c.data() + kHeaderSizeOffset) != kHeaderSize) return false;
    if (loadLe32(c.data() + kImageSizeOffset) != kFileSize) return false;
    if (c.size() != kFileSize) return false;
    return loadLe16(c.data() + kImageOffsetOffset) == kHeaderSize;
}

std::optional<SignedParts> signedParts(std::span<const uint8_t> c) {
    if (!headerValid(c)) return std::nullopt;
    return SignedParts{c.subspan(0, kSignedHeaderBytes), c.subspan(kHeaderSize)};
}

std::vector<uint8_t> assemble(std::span<const uint8_t> image) {
    std::vector<uint8_t> c(kHeaderSize + image.size(), 0);
    std::memcpy(c.data(), kCapsuleGuid, 16);
    storeLe32(c.data() + kHeaderSizeOffset, kHeaderSize);
    storeLe32(c.data() + kFlagsOffset, 0);
    // The field holds the fixed file size, not the size of c, so an image of another length gives
    // a capsule that headerValid refuses.
    storeLe32(c.data() + kImageSizeOffset, kFileSize);
    storeLe16(c.data() + kImageOffsetOffset, uint16_t(kHeaderSize));
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (!image.empty()) std::memcpy(c.data() + kHeaderSize, image.data(), image.size());
    return c;
}

}  // namespace sim::capsule
