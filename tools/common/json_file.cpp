#include "tools/common/json_file.h"

#include "tools/common/host_files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>

namespace json_file {

namespace {

using nlohmann::json;

// nlohmann's texts begin "[json.exception.parse_error.101] ".
std::string WithoutPrefix(const char* what) {
    std::string text = what;
    if (text.rfind("[json.exception.", 0) == 0) {
        const size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// A key as it stands in the file's text: control characters escaped, so
// that an error stays one line, and a long key cut short.
std::string Printable(const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
        if (out.size() >= 40) return out + "...";
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04X", c);
            out += hex;
        } else out += char(c);
    }
    return out;
}

// Builds the document as nlohmann's own parser does, and keeps where in it
// the parser stands, so that an error names the field, and a bound on the
// nesting stops a document before it is built.
class BoundedSax {
public:
    BoundedSax(json& out, int maxDepth) : dom_(out, false), maxDepth_(maxDepth) {}

    bool null() { return value() && done(dom_.null()); }
    bool boolean(bool v) { return value() && done(dom_.boolean(v)); }
    bool number_integer(json::number_integer_t v) { return value() && done(dom_.number_integer(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value() && done(dom_.number_unsigned(v)); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return value() && done(dom_.number_float(v, s)); }
    bool string(json::string_t& v) { return value() && done(dom_.string(v)); }
    bool binary(json::binary_t& v) { return value() && done(dom_.binary(v)); }
    bool start_object(std::size_t n) { return open(false) && dom_.start_object(n); }
    bool key(json::string_t& k) {
        frames_.back().key = k;
        return dom_.key(k);
    }
    bool end_object() {
        frames_.pop_back();
        return done(dom_.end_object());
    }
    bool start_array(std::size_t n) { return open(true) && dom_.start_array(n); }
    bool end_array() {
        frames_.pop_back();
        return done(dom_.end_array());
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        if (error_.empty()) error_ = Where() + WithoutPrefix(ex.what());
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool array;
        long index;
        std::string key;
    };

    // A value ended: an error after it is no longer in it.
    bool done(bool ok) {
        if (!frames_.empty() && !frames_.back().array) frames_.back().key.clear();
        return ok;
    }
    // A value starts: in an array it is the next element.
    bool value() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        return true;
    }
    bool open(bool array) {
        value();
        if (int(frames_.size()) >= maxDepth_) {
            error_ = Where() + "nested deeper than " + std::to_string(maxDepth_) + " levels";
            return false;
        }
        frames_.push_back({array, -1, {}});
        return true;
    }
    std::string Where() const {
        std::string path;
        for (const Frame& f : frames_) {
            if (f.array) {
                if (f.index >= 0) path += "[" + std::to_string(f.index) + "]";
            } else if (!f.key.empty()) {
                path += (path.empty() ? "" : ".") + Printable(f.key);
            }
        }
        return path.empty() ? std::string() : path + ": ";
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    int maxDepth_;
    std::vector<Frame> frames_;
    std::string error_;
};

std::string Quoted(const json& v) {
    std::string text = v.dump(-1, ' ', true, json::error_handler_t::replace);
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

}  // namespace

std::string KindOf(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case json::value_t::string: return "the text " + Quoted(v);
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return Quoted(v);
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        default: return "another kind of value";
    }
}

std::optional<json> Parse(const std::string& text, const std::string& name, std::string& error, const Limits& limits) {
    if (text.size() > limits.maxBytes) {
        error = name + ": " + std::to_string(text.size()) + " bytes, more than this file may hold (" +
                std::to_string(limits.maxBytes) + ")";
        return std::nullopt;
    }
    json out;
    BoundedSax sax(out, limits.maxDepth);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        // The parser reports through parse_error; nothing else is expected
        // to throw, but nothing may escape either.
        error = name + ": not JSON: " + WithoutPrefix(e.what());
        return std::nullopt;
    }
    if (!ok) {
        error = name + ": not JSON: " + (sax.error().empty() ? std::string("cannot be parsed") : sax.error());
        return std::nullopt;
    }
    return out;
}

std::optional<json> Read(const std::string& path, std::string& error, const Limits& limits) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) {
        error = "cannot read " + path + ": it is a directory";
        return std::nullopt;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + path + ": " + strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    size_t n = 0;
    while (text.size() <= limits.maxBytes && (n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    const bool failed = ferror(f) != 0;
    const std::string why = strerror(errno);
    fclose(f);
    if (failed) {
        error = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
    if (text.size() > limits.maxBytes) {
        error = path + ": more than " + std::to_string(limits.maxBytes) + " bytes, more than this file may hold";
        return std::nullopt;
    }
    return Parse(text, path, error, limits);
}

std::optional<json> ReadOwn(const std::string& path, std::string& error, const Limits& limits) {
    std::optional<std::string> text = host_files::ReadOwnFile(path, limits.maxBytes, error);
    if (!text) return std::nullopt;
    return Parse(*text, path, error, limits);
}

Field::Field(const json& root, const std::string& name, std::string& error)
    : value_(&root), name_(name), path_(), error_(&error) {
    error.clear();
}

Field Field::operator[](const char* key) const {
    const json* v = nullptr;
    if (value_ && value_->is_object()) {
        auto it = value_->find(key);
        if (it != value_->end()) v = &*it;
    }
    return Field(v, name_, path_.empty() ? key : path_ + "." + key, error_);
}

Field Field::operator[](size_t index) const {
    const json* v = value_ && value_->is_array() && index < value_->size() ? &(*value_)[index] : nullptr;
    return Field(v, name_, path_ + "[" + std::to_string(index) + "]", error_);
}

void Field::fail(const std::string& expected) const {
    if (!error_->empty()) return;
    const std::string where = path_.empty() ? "" : path_ + ": ";
    *error_ = name_ + ": " + where + expected + " is expected" +
              (value_ ? ", not " + KindOf(*value_) : std::string(", and the field is missing"));
}

bool Field::object() const {
    if (value_ && value_->is_object()) return true;
    fail("an object");
    return false;
}

std::optional<size_t> Field::arraySize() const {
    if (value_ && value_->is_array()) return value_->size();
    fail("an array");
    return std::nullopt;
}

std::optional<std::string> Field::text(size_t maxLength) const {
    if (value_ && value_->is_string() && value_->get_ref<const std::string&>().size() <= maxLength)
        return value_->get<std::string>();
    fail("text of at most " + std::to_string(maxLength) + " characters");
    return std::nullopt;
}

std::optional<bool> Field::flag() const {
    if (value_ && value_->is_boolean()) return value_->get<bool>();
    fail("true or false");
    return std::nullopt;
}

std::optional<int64_t> Field::integer(int64_t min, int64_t max) const {
    if (value_ && value_->is_number_integer()) {
        // Unsigned values above INT64_MAX are out of every range asked here.
        if (value_->is_number_unsigned() && value_->get<uint64_t>() > uint64_t(INT64_MAX)) {
        } else if (int64_t v = value_->get<int64_t>(); v >= min && v <= max) {
            return v;
        }
    }
    fail("a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return std::nullopt;
}

std::optional<uint64_t> Field::unsignedInteger(uint64_t max) const {
    if (value_ && value_->is_number_unsigned() && value_->get<uint64_t>() <= max) return value_->get<uint64_t>();
    fail("a whole number from 0 to " + std::to_string(max));
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> Field::hexBytes(size_t bytes) const {
    const std::string* s = value_ && value_->is_string() ? &value_->get_ref<const std::string&>() : nullptr;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s && s->size() % 2 == 0 && (bytes == 0 || s->size() == 2 * bytes)) {
        std::vector<uint8_t> out(s->size() / 2);
        bool ok = true;
        for (size_t i = 0; ok && i < out.size(); ++i) {
            const int h = nibble((*s)[2 * i]), l = nibble((*s)[2 * i + 1]);
            ok = h >= 0 && l >= 0;
            out[i] = uint8_t(h << 4 | l);
        }
        if (ok) return out;
    }
    fail(bytes ? "hexadecimal text of " + std::to_string(bytes) + " bytes" : std::string("hexadecimal text"));
    return std::nullopt;
}

}  // namespace json_file
