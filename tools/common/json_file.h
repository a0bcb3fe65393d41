// The one way the front ends read a JSON file (settings files, torvik's
// journal, undo file and history, fenwick's recovery file, board profiles):
// nothing in the file can throw, abort or exhaust the program. The text is
// bounded in size and nesting before it is parsed, a number outside a
// double's range is an error where it stands, and every field is read
// through a Field that checks its type and range. Every error is one line
// naming the file and the place inside it:
//
//   settings.json: items[3].value: a number from 0 to 4294967295 is expected, not "high"
//   recovery.json: format: a number is expected, not text
//   journal.json: not JSON at line 1, column 9: number overflow parsing '1e400'
//   big.json: 67108865 bytes, more than this file may hold (16777216)
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace json_file {

struct Limits {
    size_t maxBytes = 16u << 20;
    int maxDepth = 32;
};

// The text parsed; nothing with `error` ("NAME: why"). `name` is how the
// error names the source (a path).
std::optional<nlohmann::json> Parse(const std::string& text, const std::string& name, std::string& error,
                                    const Limits& limits = {});
// The file read (at most maxBytes) and parsed; nothing with `error`.
std::optional<nlohmann::json> Read(const std::string& path, std::string& error, const Limits& limits = {});
// A file the program keeps itself (journal, undo, history, recovery file):
// as Read, but a link in its place is refused, never followed
// (host_files::ReadOwnFile).
std::optional<nlohmann::json> ReadOwn(const std::string& path, std::string& error, const Limits& limits = {});

// A value of a parsed document and where it stands, for reads that check
// its type. A failed read leaves the first error in the shared `error`
// ("NAME: PATH: what was expected", cleared when the root Field is made)
// and answers nothing; a reader may read every field and look once.
class Field {
public:
    Field(const nlohmann::json& root, const std::string& name, std::string& error);

    Field operator[](const char* key) const;  // an object's member (absent: a missing field)
    Field operator[](size_t index) const;     // an array's element

    bool present() const { return value_ != nullptr; }
    bool isNull() const { return value_ != nullptr && value_->is_null(); }
    const std::string& path() const { return path_; }
    const nlohmann::json* raw() const { return value_; }

    bool object() const;                  // an object is expected
    std::optional<size_t> arraySize() const;  // an array is expected
    std::optional<std::string> text(size_t maxLength = 4096) const;
    std::optional<bool> flag() const;
    std::optional<int64_t> integer(int64_t min, int64_t max) const;
    std::optional<uint64_t> unsignedInteger(uint64_t max) const;
    // Hexadecimal digits (lower or upper case) of exactly `bytes` bytes, or
    // any even count when bytes is 0.
    std::optional<std::vector<uint8_t>> hexBytes(size_t bytes) const;

    // The first error of this document ("" while none).
    const std::string& error() const { return *error_; }
    bool failed() const { return !error_->empty(); }
    // Records `expected` for this field, as a read that failed would.
    void fail(const std::string& expected) const;

private:
    Field(const nlohmann::json* value, std::string name, std::string path, std::string* error)
        : value_(value), name_(std::move(name)), path_(std::move(path)), error_(error) {}

    const nlohmann::json* value_;
    std::string name_;
    std::string path_;
    std::string* error_;
};

// What a value is, as an error names it: "text", "a number", "null", ...
std::string KindOf(const nlohmann::json& value);

}  // namespace json_file
