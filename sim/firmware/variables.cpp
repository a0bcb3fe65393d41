#include "sim/firmware/variables.h"

#include <algorithm>

#include "sim/state.h"

namespace sim {

namespace {
constexpr int kStateFormat = 1;

std::string hexBytes(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool validSize(uint32_t size) { return size == 1 || size == 2 || size == 4; }
}  // namespace

std::u16string toUcs2(std::string_view ascii) {
    std::u16string s;
    for (unsigned char c : ascii) s += char16_t(c);
    return s;
}

std::string fromUcs2(std::u16string_view name) {
    std::string s;
    for (char16_t c : name) s += c < 0x80 ? char(c) : '?';
    return s;
}

VariableStore::VariableStore(StateDir& state, std::vector<Variable> defaults) : state_(state) {
    if (auto text = state_.read(StateDir::kVariablesFile)) {
        std::string source = state_.describe(StateDir::kVariablesFile);
        nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_discarded()) throw StateError(source + ": not valid JSON");
        vars_ = fromJson(j, source);
    } else {
        vars_ = std::move(defaults);
        save();
    }
}

const Variable* VariableStore::find(std::u16string_view name, const Guid& guid) const {
    for (const auto& v : vars_)
        if (v.name == name && v.guid == guid) return &v;
    return nullptr;
}

Variable* VariableStore::findMutable(std::u16string_view name, const Guid& guid) {
    return const_cast<Variable*>(find(name, guid));
}

void VariableStore::put(Variable v) {
    if (Variable* old = findMutable(v.name, v.guid))
        *old = std::move(v);
    else
        vars_.push_back(std::move(v));
    save();
}

bool VariableStore::erase(std::u16string_view name, const Guid& guid) {
    auto it = std::find_if(vars_.begin(), vars_.end(), [&](const Variable& v) { return v.name == name && v.guid == guid; });
    if (it == vars_.end()) return false;
    vars_.erase(it);
    save();
    return true;
}

FieldResult VariableStore::readField(std::u16string_view name, const Guid& guid, uint32_t offset, uint32_t size,
                                     uint32_t& value) const {
    if (!validSize(size)) return FieldResult::BadSize;
    const Variable* v = find(name, guid);
    if (!v) return FieldResult::NoVariable;
    if (offset > v->data.size() || size > v->data.size() - offset) return FieldResult::OutOfRange;
    uint32_t x = 0;
    for (uint32_t i = 0; i < size; ++i) x |= uint32_t(v->data[offset + i]) << (8 * i);
    value = x;
    return FieldResult::Ok;
}

FieldResult VariableStore::writeField(std::u16string_view name, const Guid& guid, uint32_t offset, uint32_t size,
                                      uint32_t value) {
    if (!validSize(size)) return FieldResult::BadSize;
    Variable* v = findMutable(name, guid);
    if (!v) return FieldResult::NoVariable;
    if (offset > kVarMaxSize || size > kVarMaxSize - offset) return FieldResult::OutOfRange;
    if (v->data.size() < offset + size) v->data.resize(offset + size, 0);
    for (uint32_t i = 0; i < size; ++i) v->data[offset + i] = uint8_t(value >> (8 * i));
    save();
    return FieldResult::Ok;
}

void VariableStore::save() { state_.write(StateDir::kVariablesFile, toJson(vars_).dump(1) + "\n"); }

nlohmann::json VariableStore::toJson(const std::vector<Variable>& vars) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : vars)
        list.push_back({{"name", fromUcs2(v.name)}, {"guid", v.guid.text()}, {"attributes", v.attributes},
                        {"data", hexBytes(v.data)}});
    return {{"format", kStateFormat}, {"variables", list}};
}

std::vector<Variable> VariableStore::fromJson(const nlohmann::json& j, const std::string& source) {
    auto fail = [&](const std::string& field, const std::string& why) {
        throw StateError(source + ": field '" + field + "': " + why);
    };
    if (!j.is_object()) fail("(top)", "expected an object");
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "format" && it.key() != "variables") fail(it.key(), "unknown field");
    if (!j.contains("format") || !j["format"].is_number_unsigned() || j["format"].get<int>() != kStateFormat)
        fail("format", "expected " + std::to_string(kStateFormat));
    if (!j.contains("variables") || !j["variables"].is_array()) fail("variables", "expected an array");
    std::vector<Variable> vars;
    size_t index = 0;
    for (const auto& e : j["variables"]) {
        std::string at = "variables[" + std::to_string(index++) + "]";
        if (!e.is_object()) fail(at, "expected an object");
        for (auto it = e.begin(); it != e.end(); ++it)
            if (it.key() != "name" && it.key() != "guid" && it.key() != "attributes" && it.key() != "data")
                fail(at + "." + it.key(), "unknown field");
        Variable v;
        if (!e.contains("name") || !e["name"].is_string() || e["name"].get<std::string>().empty() ||
            e["name"].get<std::string>().size() > 119)
            fail(at + ".name", "expected a name of 1 to 119 characters");
        v.name = toUcs2(e["name"].get<std::string>());
        std::optional<Guid> g;
        if (e.contains("guid") && e["guid"].is_string()) g = Guid::parse(e["guid"].get<std::string>());
        if (!g) fail(at + ".guid", "expected a GUID XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
        v.guid = *g;
        if (!e.contains("attributes") || !e["attributes"].is_number_unsigned() ||
            e["attributes"].get<uint64_t>() > 0xFFFFFFFF)
            fail(at + ".attributes", "expected a 32-bit unsigned number");
        v.attributes = e["attributes"].get<uint32_t>();
        if (!e.contains("data") || !e["data"].is_string()) fail(at + ".data", "expected a hex string");
        const std::string& hex = e["data"].get_ref<const std::string&>();
        if (hex.size() % 2 || hex.size() / 2 > kVarMaxSize) fail(at + ".data", "expected an even number of hex digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
            int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
            if (hi < 0 || lo < 0) fail(at + ".data", "not a hex digit at " + std::to_string(i));
            v.data.push_back(uint8_t(hi << 4 | lo));
        }
        for (const auto& prev : vars)
            if (prev.name == v.name && prev.guid == v.guid) fail(at, "duplicate variable");
        vars.push_back(std::move(v));
    }
    return vars;
}

}  // namespace sim
