// The signing side of capsules, for the board tool (OpenSSL, Linux builds):
// a new key pair whose private half goes to a PEM key file of its own and
// whose public half becomes the board's trust anchor, and signing a capsule
// with a key file. No key is built into the code.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "sim/firmware/capsule.h"

namespace sim::capsule {

struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes the private key (PEM, mode 0600) and returns the public key.
TrustAnchor generateKeyPair(Algorithm algorithm, const std::filesystem::path& privateKeyFile);

// The public key of a private key file.
TrustAnchor publicKeyOf(const std::filesystem::path& privateKeyFile);

// Fills the signature block of a capsule (header and size already set).
void sign(std::vector<uint8_t>& capsule, const std::filesystem::path& privateKeyFile);

}  // namespace sim::capsule
