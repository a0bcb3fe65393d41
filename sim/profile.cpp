/*
 * Turns JSON patches into checked board profiles and reads values back out of them. A patch is
 * first walked side by side with the default profile, whose own fields serve as the schema, then
 * merged, and only the merged result is tested for ranges and for facts that span several fields.
 * The number, flag and variable readers further down do little checking of their own, so they rely
 * on a profile that has come through those steps. Nothing here keeps state between calls.
 */
#include "sim/profile.h"

#include <sstream>

#include "sim/devices/cpu.h"
#include "sim/devices/power.h"

namespace sim {

using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& source, const std::string& field, const std::string& why) {
    throw ProfileError(source + ": field '" + field + "': " + why);
}

// Accepts a JSON unsigned number or a string of "0x" and 1 to 16 hex digits, which is why the
// length must be 3 to 18: 16 digits fill 64 bits exactly and cannot overflow. Use out only when
// the result is true.
bool parseUnsigned(const json& v, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    // Non-negative numbers are unsigned when parsed from text; a json value built in C++ from an
    // int is a signed integer and arrives here.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        out = uint64_t(v.get<int64_t>());
        return true;
    }
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    out = 0;
    for (size_t i = 2; i < s.size(); ++i) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        out = out << 4 | uint64_t(d);
    }
    return true;
}

// Keys of a variable's "bytes" object: decimal or "0x..." offsets.
bool parseOffset(const std::string& key, uint64_t& out) {
    // Wrapping the key as a JSON string lets parseUnsigned take the hex form: "0x10" is 16, while
    // "10" falls through to the decimal branch as ten.
    if (parseUnsigned(json(key), out)) return true;
    // Nine digits at most keep the value under 1,000,000,000, so std::stoull cannot throw.
    if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoull(key);
    return true;
}

// A field of the default profile is its own schema: the patch must give the
// same kind of value (numbers as unsigned integers or hex strings).
void checkAgainst(const json& schema, const json& patch, const std::string& path, const std::string& source);

// Looks at each given field by itself. A patch may touch one byte of a variable that the base
// already has, so a missing guid or size is not an error until checkMerged sees the merged result.
void checkVariablePatch(const json& patch, const std::string& path, const std::string& source) {
    if (patch.is_null()) return;  // removes the variable
    if (!patch.is_object()) fail(source, path, "expected an object (or null to remove the variable)");
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const std::string field = path + "." + it.key();
        const json& v = it.value();
        uint64_t n;
        if (it.key() == "guid") {
            if (!v.is_string() || !Guid::parse(v.get<std::string>()))
                fail(source, field, "expected a GUID XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
        } else if (it.key() == "size") {
            if (!parseUnsigned(v, n) || n == 0 || n > kVarMaxSize)
                fail(source, field, "expected a size from 1 to " + std::to_string(kVarMaxSize));
        } else if (it.key() == "attributes") {
            if (!parseUnsigned(v, n) || n > 0xFFFFFFFF) fail(source, field, "expected a 32-bit unsigned number");
        } else if (it.key() == "bytes") {
            if (!v.is_object()) fail(source, field, "expected an object of offset: byte or [bytes]");
            for (auto b = v.begin(); b != v.end(); ++b) {
                const std::string at = field + "." + b.key();
                if (!parseOffset(b.key(), n)) fail(source, at, "the key must be a byte offset");
                const json& val = b.value();
                // In a merge patch a null drops the offset, and profileVariables then leaves that
                // byte at zero unless another key covers it.
                if (val.is_null()) continue;
                auto isByte = [](const json& x) {
                    uint64_t y;
                    return parseUnsigned(x, y) && y <= 0xFF;
                };
                bool ok = isByte(val);
                if (val.is_array()) {
                    ok = !val.empty();
                    for (const auto& x : val) ok = ok && isByte(x);
                }
                if (!ok) fail(source, at, "expected a byte (0-255) or an array of bytes");
            }
        } else {
            fail(source, field, "unknown field");
        }
    }
}

// Recurses through the patch only, so fields it leaves out are not looked at. A hex string in the
// schema marks a number: chipId "0xD42B" may be patched with 54315 or another "0x..." string,
// while "FACP" does not parse as a number and so demands a string.
void checkAgainst(const json& schema, const json& patch, const std::string& path, const std::string& source) {
    const std::string where = path.empty() ? "(top)" : path;
    if (schema.is_object()) {
        if (!patch.is_object()) fail(source, where, "expected an object");
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            const std::string field = path.empty() ? it.key() : path + "." + it.key();
            if (path == "variables") {
                checkVariablePatch(it.value(), field, source);
                continue;
            }
            if (!schema.contains(it.key())) fail(source, field, "unknown field");
            // The merge would delete the key, and later reads through at() would throw.
            if (it.value().is_null()) fail(source, field, "cannot be removed");
            checkAgainst(schema[it.key()], it.value(), field, source);
        }
        return;
    }
    uint64_t n;
    if (schema.is_boolean() && !patch.is_boolean()) fail(source, where, "expected true or false");
    if ((schema.is_number() || (schema.is_string() && parseUnsigned(schema, n))) && !parseUnsigned(patch, n))
        fail(source, where, "expected an unsigned number (decimal, or a \"0x...\" string)");
    if (schema.is_string() && !parseUnsigned(schema, n) && !patch.is_string()) fail(source, where, "expected a string");
}

void checkRange(const json& p, const char* section, const char* field, uint64_t lo, uint64_t hi,
                const std::string& source) {
    uint64_t v = profileNumber(p, section, field);
    if (v < lo || v > hi) {
        std::ostringstream why;
        why << "must lie in 0x" << std::hex << std::uppercase << lo << "-0x" << hi;
        fail(source, std::string(section) + "." + field, why.str());
    }
}

// Values whose range follows from the board's layout.
void checkMerged(const json& p, const std::string& source) {
    // "RSD PTR" must lie inside E0000h-FFFFFh; the rest of the 20-byte
    // structure may run on into the RAM above 1 MiB.
    checkRange(p, "acpi", "rsdpOffset", 0, 0x20000 - 7, source);
    checkRange(p, "acpi", "smiCommandPort", 1, 0xFFFF, source);
    checkRange(p, "acpi", "pm1aEventBlock", 0x100, 0xFF80, source);
    if (p["acpi"]["facpSignature"].get<std::string>().size() != 4)
        fail(source, "acpi.facpSignature", "expected four characters");
    checkRange(p, "memory", "allocationPoolBytes", 0x10000, 0x10000000, source);
    checkRange(p, "cpu", "family", 0, 0xFF, source);
    checkRange(p, "cpu", "model", 0, 0xFF, source);
    checkRange(p, "cpu", "stepping", 0, 0xF, source);
    for (const char* id : {"hostBridgeDeviceId", "graphicsDeviceId", "smbusDeviceId"}) checkRange(p, "pci", id, 0, 0xFFFF, source);
    cpuConfig(p, source);  // each processor field must fit its register field
    packagePowerConfig(p, source);  // each power field must fit its register field
    for (auto it = p["variables"].begin(); it != p["variables"].end(); ++it) {
        const std::string at = "variables." + it.key();
        auto name = nameFromUtf8(it.key());
        if (!name || !validVariableName(*name))
            fail(source, at, "a name has 1 to " + std::to_string(kVarMaxName) + " characters, none of them NUL");
        const json& v = it.value();
        if (!v.contains("guid")) fail(source, at + ".guid", "missing");
        if (!v.contains("size")) fail(source, at + ".size", "missing");
        uint64_t size = profileNumber(v["size"]);
        if (!v.contains("bytes")) continue;
        for (auto b = v["bytes"].begin(); b != v["bytes"].end(); ++b) {
            uint64_t off = 0;
            parseOffset(b.key(), off);
            // With size 16, offset 14 and three bytes, 3 > 16 - 14 is refused; offset 16 with one
            // byte fails as 1 > 0.
            uint64_t n = b.value().is_array() ? b.value().size() : 1;
            // Both come from the file: compared without a sum that could wrap.
            if (off > size || n > size - off) fail(source, at + ".bytes." + b.key(), "lies past the variable's size");
        }
    }
}

}  // namespace

uint64_t profileNumber(const json& value) {
    uint64_t n = 0;
    parseUnsigned(value, n);
    return n;
}

uint64_t profileNumber(const json& profile, const char* section, const char* field) {
    return profileNumber(profile.at(section).at(field));
}

bool profileFlag(const json& profile, const char* section, const char* field) {
    return profile.at(section).at(field).get<bool>();
}

// The base is copied, not changed, and a null patch returns it without checks. Kinds are checked
// before the merge because checkMerged reads strings and objects without testing their type. The
// merge joins objects key by key but replaces an array as a whole.
json applyProfile(const json& base, const json& patch, const std::string& source) {
    if (patch.is_null()) return base;
    checkAgainst(defaultProfile(), patch, "", source);
    json merged = base;
    merged.merge_patch(patch);
    checkMerged(merged, source);
    return merged;
}

// Returns the patch as read, not the merged profile: the merge over the default only proves that
// the values fit together, and its result is dropped. Unlike in applyProfile, a document that is
// just null is refused, since the top level must be an object.
json loadProfileFile(const std::string& path) {
    json j = json::parse(readWholeFile(path), nullptr, false);
    if (j.is_discarded()) throw ProfileError(path + ": not valid JSON");
    checkAgainst(defaultProfile(), j, "", path);
    json merged = defaultProfile();
    merged.merge_patch(j);
    checkMerged(merged, path);
    return j;
}

// Needs a profile that passed checkMerged: the GUID is dereferenced and bytes are written with no
// test here. Data starts as zeros and the "bytes" are laid over it in the JSON object's key order,
// which goes by text, so where "0xA": [1, 2] and "11": 5 meet, offset 11 ends as 5.
std::vector<Variable> profileVariables(const json& profile) {
    std::vector<Variable> vars;
    for (auto it = profile.at("variables").begin(); it != profile.at("variables").end(); ++it) {
        const json& v = it.value();
        Variable var;
        var.name = nameFromUtf8(it.key()).value_or(std::u16string());  // checked by checkMerged
        var.guid = *Guid::parse(v.at("guid").get<std::string>());
        var.attributes = v.contains("attributes") ? uint32_t(profileNumber(v["attributes"])) : kVarDefaultAttributes;
        var.data.assign(size_t(profileNumber(v.at("size"))), 0);
        if (v.contains("bytes")) {
            for (auto b = v["bytes"].begin(); b != v["bytes"].end(); ++b) {
                uint64_t off = 0;
                parseOffset(b.key(), off);
                if (b.value().is_array()) {
                    for (const auto& x : b.value()) var.data[size_t(off++)] = uint8_t(profileNumber(x));
                } else if (!b.value().is_null()) {
                    var.data[size_t(off)] = uint8_t(profileNumber(b.value()));
                }
            }
        }
        vars.push_back(std::move(var));
    }
    return vars;
}

}  // namespace sim
