// The state directory: what a real board keeps across a power cycle, one
// file per store (variables.json now; the flash image and CMOS later), plus
// the board profile that `vboard init` stores (profile.json).
//
// Every write goes to a temporary file in the same directory, is flushed to
// disk and then renamed over the old file, so a run killed at any point
// leaves either the old or the new complete file.
//
// A StateDir without a path keeps its files in memory (tests).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

// A malformed profile or state file: what() names the file and the field.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StateDir {
public:
    static constexpr const char* kProfileFile = "profile.json";
    static constexpr const char* kVariablesFile = "variables.json";

    StateDir() = default;  // in memory
    explicit StateDir(std::filesystem::path dir);

    bool persistent() const { return !dir_.empty(); }
    const std::filesystem::path& path() const { return dir_; }
    std::string describe(const std::string& file) const;  // for messages

    std::optional<std::string> read(const std::string& file) const;
    // Throws StateError when the file cannot be written.
    void write(const std::string& file, const std::string& contents);

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> memory_;
};

// Writes contents to path atomically (temporary file, flush, rename). With
// durable false the data are not forced to the disk first: a killed process
// still leaves the old or the new file, only a lost machine may not.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents, bool durable = true);

}  // namespace sim
