/*
 * Generates key pairs, reads them back from PEM files and signs capsules in place. Generating,
 * reading the public key and signing each pass the key through anchorOf, which picks the algorithm
 * from the key itself and extracts the public numbers. Failures that are detected surface as
 * KeyError.
 */
#include "sim/firmware/capsule_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>


namespace sim::capsule {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A nonzero pad fixes the width by adding leading zeros: a coordinate that needs only 31 bytes
// still fills 32. Zero means the shortest form. OpenSSL allocates bn here, so it is freed before
// returning.
std::vector<uint8_t> bnParam(EVP_PKEY* key, const char* name, size_t pad) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) throw KeyError(std::string("key lacks ") + name);
    std::vector<uint8_t> out(pad ? pad : size_t(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), int(out.size()));
    BN_free(bn);
    return out;
}

TrustAnchor anchorOf(EVP_PKEY* key) {
    TrustAnchor a;
    if (EVP_PKEY_is_a(key, "RSA")) {
        if (EVP_PKEY_get_bits(key) != 2048) throw KeyError("RSA key is not 2048 bits");
        a.algorithm = Algorithm::Rsa2048;
        a.modulus = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 256);
        // The exponent has no fixed width; 65537 becomes the three bytes 01 00 01.
        a.exponent = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    } else if (EVP_PKEY_is_a(key, "EC")) {
        a.algorithm = Algorithm::EcdsaP256;
        a.x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
        a.y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    } else {
        throw KeyError("key is neither RSA-2048 nor ECDSA P-256");
    }
    return a;
}

PkeyPtr readKey(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) throw KeyError(file.string() + ": cannot open the key file");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) throw KeyError(file.string() + ": not a PEM private key");
    return PkeyPtr(key);
}

}  // namespace

TrustAnchor generateKeyPair(Algorithm algorithm, const std::filesystem::path& file) {
    PkeyPtr key(algorithm == Algorithm::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("prime256v1"));
    if (!key) throw KeyError("key generation failed");
    // fopen asks for mode 0666, and the mask 077 cuts that to 0600 at creation, so a new key file
    // is at no moment readable by others. The mask belongs to the whole process and is restored at
    // once.
    mode_t old = umask(077);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    umask(old);
    if (!f) throw KeyError(file.string() + ": cannot create the key file");
    bool ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that it runs even after a failed write; it also flushes, so its own
    // failure counts as a write error.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw KeyError(file.string() + ": cannot write the key file");
    return anchorOf(key.get());
}

TrustAnchor publicKeyOf(const std::filesystem::path& file) { return anchorOf(readKey(file).get()); }

// The header fields must be final before this call, since they lie in the signed first 0x20 bytes.
// Each throw comes before the signature block is touched, so a failed call leaves the capsule as
// it was.
void sign(std::vector<uint8_t>& capsule, const std::filesystem::path& file) {
    if (capsule.size() < kHeaderSize) throw KeyError("capsule shorter than its header");
    PkeyPtr key = readKey(file);
    TrustAnchor anchor = anchorOf(key.get());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0)
        throw KeyError("signing setup failed");
    if (anchor.algorithm == Algorithm::Rsa2048) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    // The same bytes the firmware verifies: header part, then the image as it stands.
    EVP_DigestSignUpdate(md.get(), capsule.data(), kSignedHeaderBytes);
    // Header bytes 0x20 to 0xFFF are left out, which lets the signature be stored at 0x100 without
    // changing what was signed.
    EVP_DigestSignUpdate(md.get(), capsule.data() + kHeaderSize,
                         capsule.size() - kHeaderSize);
    size_t len = 0;
    // The call without a buffer gives an upper bound; a DER signature can turn out shorter, hence
    // the resize after the real call.
    EVP_DigestSignFinal(md.get(), nullptr, &len);
    std::vector<uint8_t> der(len);
    if (EVP_DigestSignFinal(md.get(), der.data(), &len) <= 0) throw KeyError("signing failed");
    der.resize(len);

    std::vector<uint8_t> sig = der;
    if (anchor.algorithm == Algorithm::EcdsaP256) {
        const unsigned char* p = der.data();
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
        if (!es) throw KeyError("malformed ECDSA signature");
        // The capsule stores r and s as 32 bytes each, so short values are padded with leading
        // zeros.
        sig.assign(64, 0);
        BN_bn2binpad(ECDSA_SIG_get0_r(es), sig.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), sig.data() + 32, 32);
        ECDSA_SIG_free(es);
    }
    uint8_t* b = capsule.data() + kSignatureBlockOffset;
    // Clears all 520 bytes the block can occupy, so a 64-byte signature leaves no tail of an
    // earlier 256-byte one.
    std::memset(b, 0, 8 + kMaxSignatureSize);
    std::memcpy(b, kSignatureMagic, 4);
    uint16_t alg = uint16_t(anchor.algorithm), n = uint16_t(sig.size());
    b[4] = uint8_t(alg);
    b[5] = uint8_t(alg >> 8);
    b[6] = uint8_t(n);
    b[7] = uint8_t(n >> 8);
    std::memcpy(b + 8, sig.data(), sig.size());
}

}  // namespace sim::capsule
