// The board profile: a JSON document that says what the board is (processor,
// graphics, chipset IDs) and what its firmware offers (ACPI layout, services,
// UEFI variable defaults). The default profile, compiled in, is a fully
// capable board; a profile file or a test's overrides are a JSON merge patch
// (RFC 7386) over it. docs/board-profile.md describes every field.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/firmware/variables.h"
#include "sim/state.h"

namespace sim {

using ProfileError = StateError;

const nlohmann::json& defaultProfile();

// Checks a patch against the profile's fields (unknown keys, wrong types,
// removal of a fixed field) and the merged result for values out of range.
// Returns the merged profile; throws ProfileError "SOURCE: field 'a.b': why".
nlohmann::json applyProfile(const nlohmann::json& base, const nlohmann::json& patch, const std::string& source);

// Reads a profile file (a patch over the default); throws ProfileError.
nlohmann::json loadProfileFile(const std::string& path);

// Numbers in a profile are JSON unsigned integers or "0x..." strings.
uint64_t profileNumber(const nlohmann::json& value);
uint64_t profileNumber(const nlohmann::json& profile, const char* section, const char* field);
bool profileFlag(const nlohmann::json& profile, const char* section, const char* field);

// The variable defaults a profile describes.
std::vector<Variable> profileVariables(const nlohmann::json& profile);

}  // namespace sim
