// The front end's commands over a loaded update library and the board:
//
//   info               the library's build and the running firmware, labelled
//   backup FILE        the flash read back (boards without signed update)
//   check FILE.CAP     the library's check pass
//   plan FILE.CAP      the check pass, then what an update would erase and program
//   update FILE.CAP    the check pass, the confirmation, the recovery file, the
//                      update pass with interruption held off
//
// Every command first looks for an interrupted update and says so. Every
// command but info holds the board's exclusive session from its first read
// to its last write: another holder makes it refuse at once, naming that
// holder (or wait, with --wait). Results go to a Report: lines for people,
// or one JSON object.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fenwick/capsule_file.h"
#include "tools/fenwick/library.h"

namespace fenwick_tool {

inline constexpr uint32_t kDefaultCallerId = 0x0102;  // class 0x01: verifies and writes

struct Options {
    std::string command, file, library, stateDir;
    uint32_t callerId = kDefaultCallerId;
    uint32_t flags = 0;
    bool json = false;
    bool yes = false, allowOlder = false, allowReinstall = false, discardRecovery = false, force = false;
    bool wait = false;  // for the board's session, when another program holds it
};

// Exit codes: 0 done, 1 refused or failed, 2 bad command line.
inline constexpr int kExitFailed = 1, kExitUsage = 2;

class Report {
public:
    Report(bool json, std::FILE* out, std::FILE* err, bool colour = false)
        : json_(json), out_(out), err_(err), colour_(colour) {}
    bool json() const { return json_; }
    void line(const std::string& text);      // people's output on stdout
    void progress(const std::string& text);  // a step under way, on stderr
    void notice(const std::string& text);    // stderr; under --json also in "notices"
    void warning(const std::string& text);   // a notice in yellow on a terminal
    nlohmann::ordered_json& fields() { return fields_; }
    // One line "fenwick: error" (or the JSON object with "error" and
    // "status"); returns exitCode.
    int fail(const std::string& error, uint32_t status, int exitCode = kExitFailed);
    void printJson();  // the object, once, under --json
    std::FILE* err() const { return err_; }

private:
    bool json_;
    void write(std::FILE* stream, const std::string& text);
    std::FILE* out_;
    std::FILE* err_;
    bool colour_;  // refusals in red, warnings in yellow (stderr on a terminal)
    nlohmann::ordered_json fields_ = nlohmann::ordered_json::object();
    bool printed_ = false;
};

struct Session {
    Session(const Options& o, UpdateLibrary& l, Report& r) : options(o), library(l), report(r) {}
    const Options& options;
    UpdateLibrary& library;
    Report& report;
    // Progress drawing: null for none; terminal and width as measured.
    std::FILE* progressOut = stderr;
    bool progressTerminal = false;
    int progressWidth = 80;
    // Asks the user; nullptr when nobody can answer (no terminal).
    std::function<bool(const std::string& question)> ask;
    // The board's identity and its recovery file (recovery.h); empty when
    // the board cannot tell its identity (the commands then say so).
    std::string boardIdentity;
    std::filesystem::path recoveryPath;
    std::string recoveryError;
    // Told every progress record of the update pass (another front end's
    // view of it): the flash offset and the blocks the library has left.
    std::function<void(uint32_t flashOffset, uint32_t blocksLeft)> progressListener;
};

// Whether backup may write o.file (not a directory; absent, or --force).
bool backupTargetFree(const Options& o, std::string& error);

// Runs o.command; returns the exit code. The capsule, when one is given,
// is loaded by the caller (tests reuse one).
int runCommand(Session& s, CapsuleFile* capsule);

}  // namespace fenwick_tool
