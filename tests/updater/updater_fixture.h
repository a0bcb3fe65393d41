// Fixtures for the update library's tests: a fresh board (default profile
// plus a case's changes), the library loaded anew as a new process would,
// capsules built from synthetic images and signed with a key made for the
// test run.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/capsule_keys.h"
#include "sim/firmware/image.h"
#include "tests/support/fresh_library.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"

namespace updater_test {

using namespace fenwick;

// The library with typed access to its exports.
class Fenwick {
public:
    Fenwick() : lib_(FENWICK_PATH) {
        check_ = lib_.fn<uint32_t(uint8_t*, uintptr_t, uint32_t)>("QELM_check_bios_image");
        update_ = lib_.fn<uint32_t(uint8_t*, uintptr_t, uint32_t)>("QELM_update_bios_firmware");
        read_ = lib_.fn<uint32_t(uint8_t*, uint32_t*)>("QELM_get_bios_image");
        version_ = lib_.fn<uint32_t()>("QELM_check_bios_sw_version");
    }
    template <class T>
    T& data(const char* name) { return *lib_.fn<T>(name); }
    uint32_t& callerId() { return data<uint32_t>("QELM_caller_id"); }
    uint32_t& blockCount() { return data<uint32_t>("QELM_block_count"); }
    std::string message() { return std::string(&data<char>("QELM_message")); }

    uint32_t check(std::vector<uint8_t>& capsule, uint32_t flags = 0, uintptr_t cb = 0) {
        return check_(capsule.data(), cb, flags);
    }
    uint32_t update(std::vector<uint8_t>& capsule, uint32_t flags = 0, uintptr_t cb = 0) {
        return update_(capsule.data(), cb, flags);
    }
    uint32_t read(uint8_t* buffer, uint32_t* length) { return read_(buffer, length); }
    uint32_t version() { return version_(); }

private:
    FreshLibrary lib_;
    uint32_t (*check_)(uint8_t*, uintptr_t, uint32_t);
    uint32_t (*update_)(uint8_t*, uintptr_t, uint32_t);
    uint32_t (*read_)(uint8_t*, uint32_t*);
    uint32_t (*version_)();
};

// One signing key per test run (RSA-2048), and a second one for "signed
// with another key".
struct Keys {
    std::filesystem::path dir, board, other;
    sim::capsule::TrustAnchor anchor;
    Keys();
    ~Keys();
};
Keys& keys();

// A signed capsule of an image want (cached per want).
std::vector<uint8_t> capsuleOf(const sim::image::ImageSpec& want, bool otherKey = false);
// A capsule of a 24 MiB image, signed with the board's key.
std::vector<uint8_t> signedCapsule(const std::vector<uint8_t>& image);
// The newer firmware the tests update to: version 08.20 changing FV_MAIN,
// FV_BB, FV_US_MAIN and NVRAM content, from the factory (generic BSA_ payload
// and SICF board records).
sim::image::ImageSpec newerSpec();
// The running board's image (boardSeed of the default image).
const std::vector<uint8_t>& runningImage();

// The image a full update must leave: the capsule's image with the running
// board's BSA_ payload and merged SICF store; the regions it never writes
// (ME, FV_EVENT_LOG, IGD, FV_BACKUP outside the SICF store) as they were.
std::vector<uint8_t> expectedFlash(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& running);

inline const uint8_t* flashBytes() { return sim::board().flash().flash().contents(); }

// The cut points 0..count-1 of a long walk that this run takes: every
// shards-th from shard on, as the environment variable names them
// (NAME=shard/shards, so that ctest runs the shards side by side); all of
// them when it is unset. A malformed value fails the test.
std::vector<size_t> walkShard(const char* name, size_t count);

// SMI codes in trace order.
std::vector<uint8_t> smiCodes();
// Values written to a port, in order.
std::vector<uint8_t> portWrites(uint16_t port);

class UpdaterTest : public ::testing::Test {
protected:
    // profile: JSON merge patch over the default profile; stateDir: the
    // board's state directory ("" in memory).
    void boot(const nlohmann::json& profile = nlohmann::json::object(), const std::string& stateDir = "");
    void SetUp() override { boot(); }
    void TearDown() override { lib.reset(); }
    Fenwick& fenwick() { return *lib; }

    std::unique_ptr<Fenwick> lib;
};

}  // namespace updater_test
