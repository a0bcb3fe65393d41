#include "tests/updater/updater_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "updater/write_phase.h"

namespace updater_test {

// mkdtemp fills in the X's in place, so the template is a writable array. Only the first key's
// anchor is kept; the second key pair exists just to sign.
Keys::Keys() {
    char tmpl[] = "/tmp/fenwick-keys-XXXXXX";
    dir = mkdtemp(tmpl);
    board = dir / "board.pem";
    other = dir / "other.pem";
    anchor = sim::capsule::generateKeyPair(sim::capsule::Algorithm::Rsa2048, board);
    sim::capsule::generateKeyPair(sim::capsule::Algorithm::Rsa2048, other);
}
Keys::~Keys() { std::filesystem::remove_all(dir); }

Keys& keys() {
    static Keys k;
    return k;
}

sim::image::ImageSpec newerSpec() {
    sim::image::ImageSpec s;
    s.version = 0x0820;
    s.changedRegions = {"FV_MAIN", "FV_BB", "FV_US_MAIN", "NVRAM", "NVRAM_BACKUP"};
    s.boardSeed = 0;  // factory payloads
    return s;
}

const std::vector<uint8_t>& runningImage() { return sim::defaultFlashImage(); }

std::vector<uint8_t> capsuleOf(const sim::image::ImageSpec& want, bool otherKey) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    // The key spells out the spec's values: newerSpec() starts with "2080/0/", from 0x0820 and
    // seed 0. A field that tests vary has to appear here, or they get another spec's capsule.
    std::string key = std::to_string(want.version) + "/" + std::to_string(want.boardSeed) + "/" +
                      std::to_string(want.sicfRecord) + "/" + std::to_string(otherKey) + "/" +
                      want.identity.model + want.identity.customer + want.identity.project +
                      std::to_string(want.identity.refusal) + "/" + std::to_string(want.identity.withTag);
    for (const auto& r : want.changedRegions) key += "," + r;
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto c = sim::capsule::assemble(sim::image::build(want));
        sim::capsule::sign(c, otherKey ? keys().other : keys().board);
        it = cache.emplace(key, std::move(c)).first;
    }
    // Returned by value, because an update writes carried-over records into the caller's buffer
    // and the cached capsule must stay as signed.
    return it->second;
}

std::vector<uint8_t> signedCapsule(const std::vector<uint8_t>& image) {
    auto c = sim::capsule::assemble(image);
    sim::capsule::sign(c, keys().board);
    return c;
}

std::vector<uint8_t> expectedFlash(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& running) {
    std::vector<uint8_t> want(capsule.begin() + kCapsuleHeaderSize, capsule.end());
    PreserveBsaRecord(running.data(), want.data());
    EXPECT_TRUE(MergeSicfStore(running.data(), want.data()));
    std::vector<uint8_t> store(want.begin() + kSicfStoreOffset, want.begin() + kSicfStoreOffset + kSicfStoreSize);
    for (const char* keep : {"ME", "FV_EVENT_LOG", "IGD", "FV_BACKUP"}) {
        const auto& r = kRegionTable[FindRegion(keep)];
        std::memcpy(want.data() + r.offset, running.data() + r.offset, r.size);
    }
    std::memcpy(want.data() + kSicfStoreOffset, store.data(), kSicfStoreSize);
    return want;
}

std::vector<size_t> walkShard(const char* name, size_t count) {
    unsigned shard = 0, shards = 1;
    if (const char* s = std::getenv(name)) {
        EXPECT_TRUE(std::sscanf(s, "%u/%u", &shard, &shards) == 2 && shard < shards) << name << "=" << s;
        if (shards == 0) shards = 1;
    }
    std::vector<size_t> points;
    for (size_t n = shard; n < count; n += shards) points.push_back(n);
    return points;
}

std::vector<uint8_t> smiCodes() {
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void.
    EXPECT_EQ(sim::board().trace().dropped(), 0u) << "the trace let events go: the sequence is incomplete";
    std::vector<uint8_t> out;
    for (const auto& e : sim::board().trace().events())
        if (e.kind == sim::TraceKind::Smi) out.push_back(uint8_t(e.value));
    return out;
}

std::vector<uint8_t> portWrites(uint16_t port) {
    EXPECT_EQ(sim::board().trace().dropped(), 0u) << "the trace let events go: the sequence is incomplete";
    std::vector<uint8_t> out;
    for (const auto& e : sim::board().trace().events())
        if (e.kind == sim::TraceKind::PortOut && e.address == port) out.push_back(uint8_t(e.value));
    return out;
}

void UpdaterTest::boot(const nlohmann::json& profile, const std::string& stateDir) {
    lib.reset();
    sim::resetBoard(profile, stateDir);
    sim::board().flash().secureFlash().setTrustAnchor(keys().anchor);
    sim::board().trace().clear();
    lib = std::make_unique<Fenwick>();
}

}  // namespace updater_test
