// What the item tests read back from the board after the plug-in ran:
// variable fields, Super I/O registers as the chip holds them, mailbox SMIs
// and the profile changes they build boards from.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/platform/acpi.h"
#include "sim/board.h"

namespace readback {

using nlohmann::json;

inline const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");
inline const sim::Guid kGlobalGuid = *sim::Guid::parse("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

inline uint32_t Field(const char16_t* variable, const sim::Guid& guid, uint32_t offset, uint32_t size = 1) {
    uint32_t v = 0xBAD;
    EXPECT_EQ(sim::board().variables().readField(variable, guid, offset, size, v), sim::FieldResult::Ok);
    return v;
}
inline void SetField(const char16_t* variable, const sim::Guid& guid, uint32_t offset, uint32_t size, uint32_t value) {
    ASSERT_EQ(sim::board().variables().writeField(variable, guid, offset, size, value), sim::FieldResult::Ok);
}

inline size_t MailboxSmis() {
    size_t n = 0;
    for (const auto& e : sim::board().trace().events()) n += e.kind == sim::TraceKind::Smi && e.value == kMailboxSmi;
    return n;
}

// Profile change: bytes of one variable.
inline json VariableBytes(const char* variable, json bytes) {
    return {{"variables", {{variable, {{"bytes", std::move(bytes)}}}}}};
}

// The lines sent from index `from` on.
inline std::vector<std::string> LinesFrom(const std::vector<std::string>& all, size_t from) {
    return std::vector<std::string>(all.begin() + long(std::min(from, all.size())), all.end());
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace readback
