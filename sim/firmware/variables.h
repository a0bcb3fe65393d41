// The firmware's UEFI variable store: variables named by (UCS-2 name, vendor
// GUID) with attributes and byte contents. It is non-volatile: every change
// is written to the state directory (variables.json) before the call that
// made it returns, and a change that cannot be written is not made.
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

// Names travel through JSON as UTF-8. A name is 1 to kVarMaxName UCS-2
// characters (the mailbox's 240-byte name field with its terminator), none
// of them NUL; characters outside the BMP take a surrogate pair.
constexpr size_t kVarMaxName = 119;
std::optional<std::u16string> nameFromUtf8(std::string_view utf8);  // nullopt: not UTF-8
std::optional<std::string> nameToUtf8(std::u16string_view name);   // nullopt: an unpaired surrogate
bool validVariableName(std::u16string_view name);                   // length, no NUL, UTF-8 expressible

enum class FieldResult { Ok, NoVariable, OutOfRange, BadSize };

class VariableStore {
public:
    // Loads the variables from state's variables.json; when the file is
    // absent, takes the defaults (written with the first change, or by
    // writeOut). Throws StateError for a malformed or unreadable file
    // (nothing is changed then).
    VariableStore(StateDir& state, std::vector<Variable> defaults);

    // Writes the whole store (a new board's initial contents).
    void writeOut() { save(); }

    const std::vector<Variable>& all() const { return vars_; }
    const Variable* find(std::u16string_view name, const Guid& guid) const;

    // Every change below is written before it returns; when the file cannot
    // be written it throws StateError and the store keeps its old contents.
    void put(Variable v);  // create or replace; throws StateError for an invalid name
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
    // Runs change on the variables and writes them; restores the old ones
    // when the write fails.
    template <typename Change>
    auto commit(Change change);

    StateDir& state_;
    std::vector<Variable> vars_;
};

}  // namespace sim
