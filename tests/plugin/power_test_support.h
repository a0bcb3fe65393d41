// What the power tests read back from the board: RAPL register fields,
// variable bytes and MSR writes in the trace; and the profile changes they
// build boards from.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board.h"

namespace powertest {

using nlohmann::json;

constexpr uint32_t kMsrPowerLimit = 0x610;
constexpr uint32_t kMsrEnergy = 0x611;

inline const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");
inline const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline const sim::Guid kCpuSetupGuid = *sim::Guid::parse("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
inline const sim::Guid kPchSetupGuid = *sim::Guid::parse("4570B7F1-ADE8-4943-8DC3-406472842384");
inline const sim::Guid kSaSetupGuid = *sim::Guid::parse("72C5E28C-7783-43A1-8767-FAD73FCCAFA4");

// The register as it stands, without a trace entry.
inline uint64_t PeekMsr(uint32_t index) { return sim::board().msrs().peek(index).value_or(0xBAD0BAD0BAD0BAD0); }
inline uint32_t Pl1Field(uint64_t limit) { return uint32_t(limit & 0x7FFF); }
inline uint32_t Pl2Field(uint64_t limit) { return uint32_t(limit >> 32) & 0x7FFF; }

inline uint32_t Field(const char16_t* variable, const sim::Guid& guid, uint32_t offset, uint32_t size = 1) {
    uint32_t v = 0xBAD;
    EXPECT_EQ(sim::board().variables().readField(variable, guid, offset, size, v), sim::FieldResult::Ok);
    return v;
}
inline uint32_t ApData(uint32_t offset, uint32_t size = 1) {
    return Field(u"VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", kOcmrGuid, offset, size);
}
inline uint32_t OcmrSetting(uint32_t offset, uint32_t size = 1) {
    return Field(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, offset, size);
}

inline std::vector<uint64_t> MsrWrites(uint32_t index) {
    std::vector<uint64_t> values;
    for (const sim::TraceEvent& e : sim::board().trace().events())
        if (e.kind == sim::TraceKind::MsrWrite && e.address == index) values.push_back(e.value);
    return values;
}

// Profile changes: the package's power section, and bytes of the AP data
// and OCMR settings variables.
inline json Power(json fields) { return {{"power", std::move(fields)}}; }
inline json ApBytes(json bytes) { return {{"variables", {{"VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", {{"bytes", std::move(bytes)}}}}}}; }
inline json OcmrBytes(json bytes) { return {{"variables", {{"VARSTORE_OCMR_SETTINGS_NAME", {{"bytes", std::move(bytes)}}}}}}; }
inline json Merged(std::initializer_list<json> parts) {
    json all = json::object();
    for (const json& p : parts) all.merge_patch(p);
    return all;
}

inline std::vector<std::string> Lines(const std::vector<std::string>& all, size_t from) {
    return std::vector<std::string>(all.begin() + long(std::min(from, all.size())), all.end());
}

}  // namespace powertest
