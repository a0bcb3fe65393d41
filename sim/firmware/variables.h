// The firmware's UEFI variable store: variables named by (UCS-2 name, vendor
// GUID) with attributes and byte contents. It is non-volatile: every change
// is written to the state directory (variables.json) before the call that
// made it returns.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/guid.h"

namespace sim {

class StateDir;

// UEFI attribute bits.
constexpr uint32_t kVarNonVolatile = 0x1, kVarBootService = 0x2, kVarRuntime = 0x4;
constexpr uint32_t kVarDefaultAttributes = kVarNonVolatile | kVarBootService | kVarRuntime;
// The largest variable this store holds (the size of a typical NVRAM
// variable limit); also bounds how far a field write can grow a variable.
constexpr uint32_t kVarMaxSize = 0x10000;

struct Variable {
    std::u16string name;
    Guid guid;
    uint32_t attributes = kVarDefaultAttributes;
    std::vector<uint8_t> data;
};

std::u16string toUcs2(std::string_view ascii);
std::string fromUcs2(std::u16string_view name);  // non-ASCII characters become '?'

enum class FieldResult { Ok, NoVariable, OutOfRange, BadSize };

class VariableStore {
public:
    // Loads the variables from state's variables.json; when the file is
    // absent, takes defaults and writes them. Throws StateError for a
    // malformed file (nothing is changed then).
    VariableStore(StateDir& state, std::vector<Variable> defaults);

    const std::vector<Variable>& all() const { return vars_; }
    const Variable* find(std::u16string_view name, const Guid& guid) const;

    void put(Variable v);  // create or replace
    bool erase(std::u16string_view name, const Guid& guid);

    // A little-endian field of 1, 2 or 4 bytes inside a variable's data.
    FieldResult readField(std::u16string_view name, const Guid& guid, uint32_t offset, uint32_t size,
                          uint32_t& value) const;
    // A field past the end grows the variable (zero-filled) up to kVarMaxSize,
    // as the firmware's read-modify-write of the whole variable does; a
    // missing variable is not created.
    FieldResult writeField(std::u16string_view name, const Guid& guid, uint32_t offset, uint32_t size,
                           uint32_t value);

    static nlohmann::json toJson(const std::vector<Variable>& vars);
    // Throws StateError naming source and the field.
    static std::vector<Variable> fromJson(const nlohmann::json& j, const std::string& source);

private:
    Variable* findMutable(std::u16string_view name, const Guid& guid);
    void save();

    StateDir& state_;
    std::vector<Variable> vars_;
};

}  // namespace sim
