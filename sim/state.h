// The state directory: what a real board keeps across a power cycle, one
// file per store (variables.json, cmos.bin, flash.bin, trust_anchor.json),
// plus the board profile that `vboard init` stores (profile.json).
//
// A file that is absent is a store that was never written: the board powers
// up with its defaults and writes nothing until something changes. A file
// that exists and cannot be read (permissions, a directory in its place, a
// symbolic link, which is never followed, a state directory that is not a
// directory) is an error naming the file and
// the system's reason, and nothing is ever written over it.
//
// Every write goes to a temporary file of a fresh name in the same
// directory, is flushed to disk and then renamed over the old file, so a run killed at any point
// leaves either the old or the new complete file. A write that fails throws
// StateError; the store that tried it keeps its old contents.
//
// A StateDir without a path keeps its files in memory (tests).
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

// A malformed, unreadable or unwritable profile or state file: what() names
// the file and the field or the system's reason.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StateDir {
public:
    static constexpr const char* kProfileFile = "profile.json";
    static constexpr const char* kVariablesFile = "variables.json";
    static constexpr const char* kIdentityFile = "board.id";
    static constexpr size_t kIdentityDigits = 32;

    StateDir() = default;  // in memory
    explicit StateDir(std::filesystem::path dir);

    bool persistent() const { return !dir_.empty(); }
    const std::filesystem::path& path() const { return dir_; }
    std::string describe(const std::string& file) const;  // for messages

    // nullopt when the file does not exist; throws StateError when it exists
    // and cannot be read.
    std::optional<std::string> read(const std::string& file) const;
    // Throws StateError when the file cannot be written.
    void write(const std::string& file, const std::string& contents);
    // Back to absent (a store holding its defaults again); throws StateError.
    void remove(const std::string& file);
    // The files of a state kept in memory (empty for a directory).
    const std::map<std::string, std::string>& inMemory() const { return memory_; }

    // The board's identity: kIdentityDigits lowercase hex digits, kept in
    // kIdentityFile with the device and inode of the directory it was made
    // for. A rename keeps the directory's inode and so the identity; a copy
    // (cp -r makes a new directory) is a new board with the same stored
    // state, and gets a new identity the first time its board asks. In
    // memory: one identity for this StateDir's life. Throws StateError when
    // a new identity cannot be stored.
    std::string identity();

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> memory_;
};

// fopen with a path (wide on Windows). followLinks false: a symbolic link
// at path is not opened (ELOOP), as for every file of a state directory.
std::FILE* openFile(const std::filesystem::path& path, const char* mode, bool followLinks = true);
// StateError "PATH: cannot read the file: REASON" for an errno value
// (EISDIR: "it is a directory").
[[noreturn]] void throwUnreadable(const std::filesystem::path& path, int error);

// A file's whole contents; nullopt when it does not exist, StateError
// "PATH: cannot read the file: REASON" when it exists and cannot be read.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path, bool followLinks = true);
// The same, for a file that must exist.
std::string readWholeFile(const std::filesystem::path& path);

// Writes contents to path atomically (temporary file, flush, rename); throws
// StateError naming path and the system's reason. With durable false the
// data are not forced to the disk first: a killed process still leaves the
// old or the new file, only a lost machine may not.
// The temporary file has a fresh name (path.tmp-XXXXXX, made with O_EXCL),
// so a link planted in the directory is never written through; ownerOnly
// makes the file 0600 (otherwise 0666 less the umask).
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents, bool durable = true,
                         bool ownerOnly = false);
// Called before every writeFileAtomically with the path; a guard that throws
// StateError stops the write (the board process: its directory must still be
// the one it serves).
void setStateWriteGuard(std::function<void(const std::filesystem::path&)> guard);

// The one line on stderr that says a change driven from the driver side
// (a port write, an SMI) could not be kept because its store could not be
// written. The store has kept its old contents; the caller answers with
// the failure status its interface has.
void reportUnstoredChange(const StateError& error);

}  // namespace sim
