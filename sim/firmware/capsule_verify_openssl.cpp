// Capsule signature verification with OpenSSL (Linux builds).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "sim/firmware/capsule.h"
#include "sim/firmware/capsule_signature_block.h"

namespace sim::capsule {
namespace {

// The free function is part of the type, so the pointers below need no deleter argument and
// release their objects on every early return.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Builds an OpenSSL key from the anchor's raw numbers, or returns null if a step fails. Only the
// public half is supplied, so the key can verify but not sign.
PkeyPtr publicKey(const TrustAnchor& a) {
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // The builder keeps pointers to pushed values and copies them only in OSSL_PARAM_BLD_to_param,
    // so these must live outside the branches that fill them.
    BnPtr n, e;
    std::vector<uint8_t> point;
    const char* type = nullptr;
    if (a.algorithm == Algorithm::Rsa2048) {
        type = "RSA";
        n.reset(BN_bin2bn(a.modulus.data(), int(a.modulus.size()), nullptr));
        e.reset(BN_bin2bn(a.exponent.data(), int(a.exponent.size()), nullptr));
        if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
            return nullptr;
    } else {
        type = "EC";
        point.push_back(0x04);  // uncompressed point
        point.insert(point.end(), a.x.begin(), a.x.end());
        point.insert(point.end(), a.y.begin(), a.y.end());
        // A length of 0 makes OpenSSL measure the string itself. The point is 1 + 32 + 32 = 65
        // bytes.
        if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
            !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
            return nullptr;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

// ECDSA signatures travel as r || s; OpenSSL verifies DER.
std::vector<uint8_t> ecdsaDer(std::span<const uint8_t> raw) {
    // The input must be 64 bytes long, which verify checks before calling. An empty result means
    // failure.
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed here on
    // failure and by sig afterwards. BN_free accepts null.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // The first call only measures. DER integers vary in length: a 32-byte value with its top bit
    // set takes a leading zero and becomes 33 bytes.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    std::vector<uint8_t> der(len > 0 ? size_t(len) : 0);
    // i2d_ECDSA_SIG advances the pointer it is given, hence the separate copy.
    unsigned char* p = der.data();
    if (len <= 0 || i2d_ECDSA_SIG(sig.get(), &p) != len) return {};
    return der;
}

}  // namespace

// Structure, algorithm and signature length are settled before OpenSSL sees the signature. The
// length test for ECDSA must precede ecdsaDer, which reads 64 bytes unconditionally.
bool verify(const TrustAnchor& anchor, std::span<const uint8_t> capsule) {
    auto parts = signedParts(capsule);
    auto block = readSignatureBlock(capsule);
    if (!parts || !block || block->algorithm != anchor.algorithm) return false;
    PkeyPtr key = publicKey(anchor);
    if (!key) return false;
    std::vector<uint8_t> sig(block->signature.begin(), block->signature.end());
    if (anchor.algorithm == Algorithm::EcdsaP256) {
        if (sig.size() != 64) return false;
        sig = ecdsaDer(sig);
        if (sig.empty()) return false;
    } else if (sig.size() != 256) {
        return false;
    }
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0) return false;
    if (anchor.algorithm == Algorithm::Rsa2048 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        return false;
    // Header part, then image part: the digest depends on this order, and sign feeds them the same
    // way.
    if (EVP_DigestVerifyUpdate(md.get(), parts->header.data(), parts->header.size()) <= 0 ||
        EVP_DigestVerifyUpdate(md.get(), parts->image.data(), parts->image.size()) <= 0)
        return false;
    // Only 1 means a match; 0 is a mismatch and a negative value an error, so a plain truth test
    // would accept errors.
    return EVP_DigestVerifyFinal(md.get(), sig.data(), sig.size()) == 1;
}

}  // namespace sim::capsule
