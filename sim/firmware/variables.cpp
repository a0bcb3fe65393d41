/*
 * Holds UEFI variables in a list in memory and mirrors it to a JSON file in the state directory.
 * Loading runs through fromJson, which checks the text field by field before the store takes
 * anything over; put, erase and writeField change the list through commit, which saves the whole
 * of it with toJson and puts the old list back when saving throws. Names are UTF-16 in memory and
 * UTF-8 in the file, so validVariableName admits just those that convert.
 */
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

std::optional<std::u16string> nameFromUtf8(std::string_view utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = [&](size_t k) { return uint8_t(utf8[i + k]); };
        uint32_t c;
        size_t n;
        if (b(0) < 0x80) c = b(0), n = 1;
        else if ((b(0) & 0xE0) == 0xC0) c = b(0) & 0x1Fu, n = 2;
        else if ((b(0) & 0xF0) == 0xE0) c = b(0) & 0x0Fu, n = 3;
        else if ((b(0) & 0xF8) == 0xF0) c = b(0) & 0x07u, n = 4;
        else return std::nullopt;
        if (n > utf8.size() - i) return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (b(k) & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // C1 81 decodes to 0x41 with n = 2, below the 0x80 a two-byte form starts at, so it is
        // refused.
        if (c < kSmallest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction: its upper ten bits, 0x3D, give D83D and
            // the lower ten, 0x200, give DE00.
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
        i += n;
    }
    return out;
}

std::optional<std::string> nameToUtf8(std::u16string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        uint32_t c = name[i];
        // A high surrogate counts only with a low one right behind it; ++i then consumes the
        // second unit, so the pair yields one character. D83D DE00 gives 0x10000 + 0xF400 + 0x200
        // = 0x1F600. Any other surrogate fails the whole name.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            return std::nullopt;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool validVariableName(std::u16string_view name) {
    // size() counts UTF-16 units, so a character outside the BMP uses two of the 119.
    return !name.empty() && name.size() <= kVarMaxName && name.find(u'\0') == std::u16string_view::npos &&
           nameToUtf8(name).has_value();
}

VariableStore::VariableStore(StateDir& state, std::vector<Variable> defaults) : state_(state) {
    if (auto text = state_.read(StateDir::kVariablesFile)) {
        std::string source = state_.describe(StateDir::kVariablesFile);
        // With exceptions turned off, parse hands back a discarded value for bad text, which
        // becomes a StateError that names the file.
        nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_discarded()) throw StateError(source + ": not valid JSON");
        vars_ = fromJson(j, source);
    } else {
        vars_ = std::move(defaults);
    }
}

template <typename Change>
auto VariableStore::commit(Change change) {
    // A copy, not a move: erase and writeField hold an iterator or pointer into vars_ from before
    // this call, and change still uses it.
    std::vector<Variable> old = vars_;
    auto result = change();
    try {
        save();
    } catch (...) {
        vars_ = std::move(old);
        throw;
    }
    return result;
}

// The pointer leads into vars_, so it must not be kept across a put or erase, which can move or
// remove elements.
const Variable* VariableStore::find(std::u16string_view name, const Guid& guid) const {
    for (const auto& v : vars_)
        if (v.name == name && v.guid == guid) return &v;
    return nullptr;
}

Variable* VariableStore::findMutable(std::u16string_view name, const Guid& guid) {
    return const_cast<Variable*>(find(name, guid));
}

void VariableStore::put(Variable v) {
    if (!validVariableName(v.name)) throw StateError(state_.describe(StateDir::kVariablesFile) + ": not a variable name");
    commit([&] {
        if (Variable* old = findMutable(v.name, v.guid))
            *old = std::move(v);
        else
            vars_.push_back(std::move(v));
        // commit keeps the result of change in a variable, so the lambda must return something,
        // though put has no use for it.
        return true;
    });
}

bool VariableStore::erase(std::u16string_view name, const Guid& guid) {
    auto it = std::find_if(vars_.begin(), vars_.end(), [&](const Variable& v) { return v.name == name && v.guid == guid; });
    if (it == vars_.end()) return false;
    return commit([&] {
        vars_.erase(it);
        return true;
    });
}

FieldResult VariableStore::readField(std::u16string_view name, const Guid& guid, uint32_t offset, uint32_t size,
                                     uint32_t& value) const {
    if (!validSize(size)) return FieldResult::BadSize;
    const Variable* v = find(name, guid);
    if (!v) return FieldResult::NoVariable;
    // Subtracting keeps the test free of wraparound: offset 0xFFFFFFFF plus size 4 would come to 3
    // in 32 bits.
    if (offset > v->data.size() || size > v->data.size() - offset) return FieldResult::OutOfRange;
    uint32_t x = 0;
    // Bytes 34 12 read as 0x1234. value is assigned after the checks, so a failed read leaves the
    // caller's variable as it was.
    for (uint32_t i = 0; i < size; ++i) x |= uint32_t(v->data[offset + i]) << (8 * i);
    value = x;
    return FieldResult::Ok;
}

FieldResult VariableStore::writeField(std::u16string_view name, const Guid& guid, uint32_t offset, uint32_t size,
                                      uint32_t value) {
    if (!validSize(size)) return FieldResult::BadSize;
    Variable* v = findMutable(name, guid);
    if (!v) return FieldResult::NoVariable;
    // The limit is kVarMaxSize and not the current length, because the write may extend the data;
    // for size 2, offset 0xFFFE is the last that fits.
    if (offset > kVarMaxSize || size > kVarMaxSize - offset) return FieldResult::OutOfRange;
    return commit([&] {
        if (v->data.size() < offset + size) v->data.resize(offset + size, 0);
        for (uint32_t i = 0; i < size; ++i) v->data[offset + i] = uint8_t(value >> (8 * i));
        return FieldResult::Ok;
    });
}

void VariableStore::save() { state_.write(StateDir::kVariablesFile, toJson(vars_).dump(1) + "\n"); }

nlohmann::json VariableStore::toJson(const std::vector<Variable>& vars) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : vars)
        list.push_back({{"name", nameToUtf8(v.name).value_or("")}, {"guid", v.guid.text()}, {"attributes", v.attributes},
                        {"data", hexBytes(v.data)}});
    return {{"format", kStateFormat}, {"variables", list}};
}

std::vector<Variable> VariableStore::fromJson(const nlohmann::json& j, const std::string& source) {
    // fail does not return, so code after a check may rely on it, as the dereferences of name and
    // g below do.
    auto fail = [&](const std::string& field, const std::string& why) {
        throw StateError(source + ": field '" + field + "': " + why);
    };
    if (!j.is_object()) fail("(top)", "expected an object");
    // An extra field let through here would vanish at the next save, as toJson writes just these
    // two.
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
        std::optional<std::u16string> name;
        if (e.contains("name") && e["name"].is_string()) name = nameFromUtf8(e["name"].get_ref<const std::string&>());
        if (!name || !validVariableName(*name))
            fail(at + ".name", "expected a name of 1 to " + std::to_string(kVarMaxName) + " characters, none of them NUL");
        v.name = std::move(*name);
        std::optional<Guid> g;
        if (e.contains("guid") && e["guid"].is_string()) g = Guid::parse(e["guid"].get<std::string>());
        if (!g) fail(at + ".guid", "expected a GUID XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
        v.guid = *g;
        // Compared as 64 bits before the narrowing below, so 4294967296 is refused instead of
        // becoming 0.
        if (!e.contains("attributes") || !e["attributes"].is_number_unsigned() ||
            e["attributes"].get<uint64_t>() > 0xFFFFFFFF)
            fail(at + ".attributes", "expected a 32-bit unsigned number");
        v.attributes = e["attributes"].get<uint32_t>();
        if (!e.contains("data") || !e["data"].is_string()) fail(at + ".data", "expected a hex string");
        const std::string& hex = e["data"].get_ref<const std::string&>();
        // An even length guarantees that hex[i + 1] exists in the loop. No digits at all is
        // accepted and gives a variable without data.
        if (hex.size() % 2 || hex.size() / 2 > kVarMaxSize) fail(at + ".data", "expected an even number of hex digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
            int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
            if (hi < 0 || lo < 0) fail(at + ".data", "not a hex digit at " + std::to_string(i));
            v.data.push_back(uint8_t(hi << 4 | lo));
        }
        // find returns the first match, so a second entry with the same name and GUID could never
        // be reached.
        for (const auto& prev : vars)
            if (prev.name == v.name && prev.guid == v.guid) fail(at, "duplicate variable");
        vars.push_back(std::move(v));
    }
    return vars;
}

}  // namespace sim
