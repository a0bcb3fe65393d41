// fenwick: the updater front end. Loads FENWICK32/FENWICK64 and drives it in
// the calling order the library expects (caller id, optional read-back,
// check pass, update pass); see tools/fenwick/session.h for the commands.
//
//   fenwick [options] info | backup FILE | check FILE.CAP | plan FILE.CAP | update FILE.CAP
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/kalo/board_location.h"
#include "tools/common/board_records.h"
#include "tools/common/cli_style.h"
#include "tools/common/console.h"
#include "tools/fenwick/capsule_file.h"
#include "tools/fenwick/library.h"
#include "tools/fenwick/progress.h"
#include "tools/fenwick/recovery.h"
#include "tools/fenwick/session.h"
#include "updater/fenwick.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace fenwick_tool;

namespace {

constexpr const char* kVersion = "fenwick 1.1 (update front end for the KORAL X100-EDGE M2)";

// "UPDATE_FLAG_CLEAR_NV", "CLEAR_NV" and "clear-nv" all name bit 0x800.
bool flagByName(const std::string& name, uint32_t& bit) {
    for (const auto& f : fenwick::kFlagNames) {
        // substr throws if the text is shorter than the prefix, so a name added to kFlagNames must
        // carry "UPDATE_FLAG_". The comparison is exact in each of the three spellings: "Clear-NV"
        // matches none of them.
        std::string full = f.name, shortName = full.substr(std::strlen("UPDATE_FLAG_")), dashed;
        for (char c : shortName) dashed += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
        if (name == full || name == shortName || name == dashed) {
            bit = f.bit;
            return true;
        }
    }
    return false;
}

// Lists the dashed spellings, built the same way as in flagByName, so each name shown in the help
// and in error texts is one that --flag accepts.
std::string flagNames() {
    std::string s;
    for (const auto& f : fenwick::kFlagNames) {
        std::string shortName = std::string(f.name).substr(std::strlen("UPDATE_FLAG_")), dashed;
        for (char c : shortName) dashed += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
        s += (s.empty() ? "" : ", ") + dashed;
    }
    return s;
}

// Decimal or 0x hexadecimal, no sign, up to 0xFFFFFFFF.
bool parseU32(const std::string& text, uint32_t& out) {
    // A bare "0x" is too short to count as hexadecimal; it is then read as decimal and refused at
    // the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // The digit limit keeps the sum below from overflowing 64 bits: ten decimal digits reach at
    // most 9999999999. Leading zeros count too, so "00000000001" is refused.
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + unsigned(d);
    }
    // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not. out is written
    // only on success, so a default in it survives a refusal.
    if (v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

void setEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    // Sets both the C runtime's copy of the environment, which getenv reads, and the process
    // environment, which the Windows API reads.
    _putenv_s(name, value.c_str());
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// The state directory of the virtual board: --state, else $VBOARD_STATE; a
// named one must hold a board (and, from Windows, have an ASCII path). None
// named: the user's default board (sim/kalo/board_location.h).
bool stateDirectory(const std::string& given, std::string& error) {
    const char* env = std::getenv("VBOARD_STATE");
    const std::string what = given.empty() ? "VBOARD_STATE" : "--state";
    const std::string dir = given.empty() ? (env ? env : "") : given;
    if (dir.empty()) {
        // The user's default board, made here on first use and said so.
        const std::string fallback = board_records::StateDirOfThisProcess();
        return fallback.empty() || sim::location::makeDefaultBoard(fallback, error);
    }
#if defined(_WIN32)
    const bool notAscii = given.empty() ? sim::location::environmentNotAscii(L"VBOARD_STATE")
                                        : sim::location::commandLineStateNotAscii();
    if (notAscii || !sim::location::isAscii(dir)) {
        error = what + " " + dir + ": a path with characters outside ASCII cannot reach the board from a Windows "
                "program; use an ASCII path (a symbolic link will do)";
        return false;
    }
#endif
    error = sim::location::refusal(what, dir);
    if (!error.empty()) return false;
    if (!given.empty()) setEnv("VBOARD_STATE", given);
    return true;
}

// Asks on stderr, so that stdout stays free for the JSON output. Anything but "y", "Y" or "yes"
// counts as no, and so does the end of the input.
bool askOnTerminal(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int run(int argc, char** argv) {
    console::SetUp();
    Options o;
    bool wantsJson = false;
    for (int i = 1; i < argc; ++i) wantsJson = wantsJson || std::strcmp(argv[i], "--json") == 0;
    Report report(wantsJson, stdout, stderr, console::ColourWanted(stderr));

    CLI::App app{"fenwick: firmware update of this board through FENWICK32/FENWICK64", "fenwick"};
    app.footer("The board's state directory: --state DIR, else VBOARD_STATE. Refusals in red and warnings in yellow "
               "on a terminal, never with NO_COLOR.");
    app.require_subcommand(1);
    app.fallthrough();
    std::string callerId, stateDir;
    std::vector<std::string> flags;
    app.add_flag("--json", o.json, "machine-readable output on stdout, errors included");
    auto* callerOption = app.add_option("--caller-id", callerId, "QELM_caller_id, decimal or 0x hex (default 0x0102)");
    app.add_option("--flag", flags, "a flag bit by name, repeatable: " + flagNames() + " (or UPDATE_FLAG_...)");
    app.add_option("--library", o.library, "the update library (default: beside this program)");
    app.add_option("--state", stateDir, "the virtual board's state directory (instead of VBOARD_STATE)");

    auto* info = app.add_subcommand("info", "the library's build and the running firmware");
    auto* backup = app.add_subcommand("backup", "read the flash back into FILE (boards without signed update)");
    backup->add_option("FILE", o.file, "the file to write")->required();
    backup->add_flag("--force", o.force, "overwrite FILE if it exists");
    auto* check = app.add_subcommand("check", "upload and verify a capsule, count its blocks; writes nothing");
    auto* plan = app.add_subcommand("plan", "check a capsule, then show what an update would erase and program");
    auto* update = app.add_subcommand("update", "check a capsule and write it into the flash");
    for (auto* c : {check, plan, update}) c->add_option("FILE.CAP", o.file, "the capsule file")->required();
    update->add_flag("-y,--yes", o.yes, "write without asking");
    update->add_flag("--allow-older", o.allowOlder, "install a capsule older than the running firmware");
    update->add_flag("--allow-reinstall", o.allowReinstall, "write a capsule of the running version again");
    update->add_flag("--discard-recovery", o.discardRecovery,
                     "give up the recovery file of an interrupted update of another capsule (or one that cannot be read)");
    for (auto* c : {backup, check, plan, update})
        c->add_flag("--wait", o.wait, "wait while another program holds the board's session (else refused at once)");
    (void)info;
    cli_style::AddVersionEverywhere(app, kVersion);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--bash-completion") == 0) {
            console::Write(stdout, cli_style::BashCompletion(app, {{"fenwick", "fenwick.exe"}, {}}));
            return 0;
        }

    // The first word that is not an option or an option's value names the
    // command; an unknown one is named back.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--caller-id" || a == "--flag" || a == "--library" || a == "--state") {
            ++i;
            continue;
        }
        if (a.rfind("-", 0) == 0) continue;
        if (a != "info" && a != "backup" && a != "check" && a != "plan" && a != "update") {
            report.fail(a + ": unknown command (info, backup, check, plan, update)", kExitUsage, kExitUsage);
            report.printJson();
            return kExitUsage;
        }
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        console::Write(stdout, std::string(kVersion) + "\n");
        return 0;
    } catch (const CLI::ParseError& e) {
        return report.fail(e.what(), kExitUsage, kExitUsage), report.printJson(), kExitUsage;
    }
    auto usage = [&](const std::string& error) {
        report.fail(error, kExitUsage, kExitUsage);
        report.printJson();
        return kExitUsage;
    };
    if (callerOption->count() > 0 && !parseU32(callerId, o.callerId))
        return usage("--caller-id " + callerId + ": expected a number 0..0xFFFFFFFF, decimal or 0x hex");
    for (const auto& name : flags) {
        uint32_t bit = 0;
        if (!flagByName(name, bit)) return usage("--flag " + name + ": unknown flag (" + flagNames() + ")");
        o.flags |= bit;
    }
    for (auto* c : app.get_subcommands()) o.command = c->get_name();

    auto failed = [&](const std::string& error) {
        report.fail(error, kExitFailed);
        report.printJson();
        return kExitFailed;
    };
    std::string error;
    if (!stateDirectory(stateDir, error)) return failed(error);

    if (o.command == "backup" && !backupTargetFree(o, error)) return failed(error);
    // The capsule is checked before anything is given to the library, which
    // reads 0x1801000 bytes from the pointer whatever the file held.
    std::optional<CapsuleFile> capsule;
    if (o.command == "check" || o.command == "plan" || o.command == "update") {
        capsule = loadCapsule(o.file, error);
        if (!capsule) return failed(error);
    }
    UpdateLibrary lib(o.library);
    if (!lib.loaded()) return failed(lib.error());

    Session session{o, lib, report};
    // The board's identity keys its recovery file (reaching the board, or
    // starting it, as the first driver call does).
    if (std::optional<board_records::Place> place =
            board_records::ForBoard(board_records::StateDirOfThisProcess(), session.recoveryError)) {
        session.boardIdentity = place->identity;
        session.recoveryPath = board_records::File(*place, kRecoveryFileName);
    }
    session.progressTerminal = isTerminal(stderr);
    session.progressWidth = terminalWidth(stderr);
    if (isTerminal(stdin)) session.ask = askOnTerminal;
    return runCommand(session, capsule ? &*capsule : nullptr);
}

// Nothing a file or the board answers may end the program without its one
// line: whatever escapes the checks is said as such.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        bool json = false;
        for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
        Report report(json, stdout, stderr);
        report.fail(std::string("internal error: ") + e.what(), kExitFailed);
        report.printJson();
        return kExitFailed;
    }
}
