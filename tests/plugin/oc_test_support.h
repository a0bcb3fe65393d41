// What the overclocking tests read back from the board: MSR accesses in the
// trace, the mailbox commands sent, the processor's mailbox state, and the
// shipped processor profiles.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "sim/profile.h"

namespace octest {

using nlohmann::json;

constexpr uint32_t kMailboxMsr = 0x150;
constexpr uint32_t kTurboLimitsMsr = 0x1AD;
constexpr uint32_t kECoreLimitsMsr = 0x650;
constexpr uint32_t kRingLimitMsr = 0x620;

inline const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");
inline constexpr char16_t kOcmrSettings[] = u"VARSTORE_OCMR_SETTINGS_NAME";

// A shipped profile (sim/profiles/NAME) with the case's changes merged over it.
inline json Profile(const char* name, const json& changes = json::object()) {
    std::string here = __FILE__;
    json patch = sim::loadProfileFile(here.substr(0, here.rfind("/tests/plugin/")) + "/sim/profiles/" + name);
    patch.merge_patch(changes);
    return patch;
}

inline std::vector<sim::TraceEvent> MsrAccesses(sim::TraceKind kind, uint32_t index) {
    EXPECT_EQ(sim::board().trace().dropped(), 0u) << "the trace let events go: the sequence is incomplete";
    std::vector<sim::TraceEvent> out;
    for (const sim::TraceEvent& e : sim::board().trace().events())
        if (e.kind == kind && e.address == index) out.push_back(e);
    return out;
}
inline std::vector<uint64_t> MsrWrites(uint32_t index) {
    std::vector<uint64_t> out;
    for (const sim::TraceEvent& e : MsrAccesses(sim::TraceKind::MsrWrite, index)) out.push_back(e.value);
    return out;
}

// A command as the plug-in writes it to MSR 0x150.
inline uint64_t Command(uint8_t command, uint8_t domain, uint32_t data) {
    return 1ull << 63 | uint64_t(domain) << 40 | uint64_t(command) << 32 | data;
}
// The commands sent with the given command byte.
inline std::vector<uint64_t> Commands(uint8_t command) {
    std::vector<uint64_t> out;
    for (uint64_t w : MsrWrites(kMailboxMsr))
        if (uint8_t(w >> 32) == command) out.push_back(w);
    return out;
}

inline sim::OcDomainState& Domain(uint8_t id) { return sim::board().cpu().ocMailbox().domain(id); }

inline uint32_t OcmrByte(uint32_t offset) {
    uint32_t v = 0xBAD;
    EXPECT_EQ(sim::board().variables().readField(kOcmrSettings, kOcmrGuid, offset, 1, v), sim::FieldResult::Ok);
    return v;
}

// Profile change: the state of one mailbox domain.
inline json MailboxDomain(const char* domain, json fields) {
    return {{"cpu", {{"ocMailbox", {{domain, std::move(fields)}}}}}};
}

}  // namespace octest
