// vboard init / show / var: a board's state directory.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sim/board.h"
#include "sim/firmware/variables.h"
#include "sim/profile.h"
#include "sim/state.h"
#include "sim/kalo/protocol.h"
#include "tools/common/json_file.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/commands.h"
#include "tools/vboard/live_state.h"
#if VBOARD_FLASH_COMMANDS
#include "tools/vboard/flash_commands.h"
#endif

namespace vboard {

namespace fs = std::filesystem;

namespace {

struct InitArgs {
    std::string dir, profile, key;
    bool ecdsa = false;
};

struct VarArgs {
    std::string dir, name, guid, offset, size, value;
};

// The files a board state directory holds.
constexpr const char* kStateFiles[] = {sim::StateDir::kProfileFile, sim::StateDir::kVariablesFile, "flash.bin",
                                       "cmos.bin", "trust_anchor.json"};

// A board profile is a few KiB of nested sections.
const json_file::Limits kProfileLimits{1u << 20, 16};

// A profile file (a merge patch over the default) parsed by the checked
// reader and checked against the default profile; an unreadable file is the
// board's StateError.
nlohmann::json readProfilePatch(const std::string& path) {
    std::string error;
    std::optional<nlohmann::json> patch = json_file::Parse(sim::readWholeFile(path), path, error, kProfileLimits);
    if (!patch) throw sim::ProfileError(error);
    // Called for its checks alone: it throws on a patch that does not fit, and the merged result
    // is dropped. The bare patch is returned, so that init stores the differences and not a full
    // profile.
    sim::applyProfile(sim::defaultProfile(), *patch, path);
    return *patch;
}

// The board of an initialised state directory: the live one inside its board
// process, else the one its files make (every store read, nothing written;
// the directory's lock held meanwhile). ToolError when dir is not one.
std::unique_ptr<BoardRef> openState(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) throw ToolError(dir + ": no such directory");
    if (!fs::is_directory(dir, ec)) throw ToolError(dir + ": not a directory (a board state directory is expected)");
    // Inside the board's own process the files are not consulted, as the live board is the one
    // BoardRef gives. Otherwise one of the two files is enough to recognise a state directory.
    if (!liveBoard(dir)) {
        sim::StateDir state(dir);
        if (!state.read(sim::StateDir::kProfileFile) && !state.read(sim::StateDir::kVariablesFile))
            throw ToolError(dir + ": not a board state directory (run vboard init " + dir + ")");
    }
    return std::make_unique<BoardRef>(dir);
}

// What init has made so far, taken away again unless it completes.
class InitUndo {
public:
    // Must be built before the directories are made, since it records which are missing. It climbs
    // from dir until it meets an existing parent: for /a/b/c with only /a present it passes
    // /a/b/c, then /a/b, and keeps /a/b.
    explicit InitUndo(const fs::path& dir) {
        // The outermost directory init creates, if any.
        for (fs::path p = fs::absolute(dir); !p.empty() && !fs::exists(p); p = p.parent_path()) {
            createdRoot_ = p;
            // A root directory is its own parent, so the loop would not end on a missing root
            // without this.
            if (p == p.parent_path()) break;
        }
    }
    // Runs when init returns or throws; done_ makes it do nothing after success. Removal goes
    // through the error_code overloads because an exception leaving a destructor ends the program.
    // The files go one by one first, as the key file may lie outside dir and a directory that was
    // already there has to stay.
    ~InitUndo() {
        if (done_) return;
        std::error_code ec;
        for (const auto& f : files_) fs::remove(f, ec);
        if (!createdRoot_.empty()) fs::remove_all(createdRoot_, ec);
    }
    // Call it before the file is written. A file that already exists is not recorded, so a failed
    // init does not delete a key file that was there before.
    void add(const fs::path& file) {
        std::error_code ec;
        if (!fs::exists(file, ec)) files_.push_back(file);
    }
    void done() { done_ = true; }

private:
    fs::path createdRoot_;
    std::vector<fs::path> files_;
    bool done_ = false;
};
}  // namespace

// Gives the merged profile from the files alone, without opening a board. The directory checks
// match those of openState except for the live board, so inside a board process this still reads
// the stored profile.
nlohmann::json stateProfile(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) throw ToolError(dir + ": no such directory");
    if (!fs::is_directory(dir, ec)) throw ToolError(dir + ": not a directory (a board state directory is expected)");
    sim::StateDir state(dir);
    auto text = state.read(sim::StateDir::kProfileFile);
    if (!text && !state.read(sim::StateDir::kVariablesFile))
        throw ToolError(dir + ": not a board state directory (run vboard init " + dir + ")");
    if (!text) return sim::defaultProfile();
    const std::string source = state.describe(sim::StateDir::kProfileFile);
    std::string error;
    std::optional<nlohmann::json> patch = json_file::Parse(*text, source, error, kProfileLimits);
    if (!patch) throw sim::ProfileError(error);
    return sim::applyProfile(sim::defaultProfile(), *patch, source);
}

namespace {

// Makes a new board in stages: the profile is checked in memory, an occupied or unusable path is
// refused, and only then does writing start, with InitUndo taking back what was made if a later
// step throws.
void init(const InitArgs& a) {
    const fs::path dir = a.dir;
    nlohmann::json patch = nlohmann::json::object();
    if (!a.profile.empty()) patch = readProfilePatch(a.profile);
    const std::string source = a.profile.empty() ? std::string("default profile") : a.profile;
    // Everything the board is made of (device ranges, port claims) is checked
    // by building it in memory before anything is written.
    try {
        sim::Board check(sim::applyProfile(sim::defaultProfile(), patch, source), "");
    } catch (const sim::StateError&) {
        // A StateError passes through unchanged; the other exceptions are turned into a
        // ProfileError that names the profile's source.
        throw;
    } catch (const std::exception& e) {
        throw sim::ProfileError(source + ": " + e.what());
    }
    std::error_code ec;
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
        throw ToolError(a.dir + ": not a directory (a board state directory is expected)");
    // exists follows symbolic links, so a dangling one looks absent; the is_symlink test catches
    // it before a store is written through it to some other place.
    for (const char* file : kStateFiles)
        if (fs::exists(dir / file, ec) || fs::is_symlink(dir / file, ec)) throw ToolError(a.dir + ": already holds a board state");

    InitUndo undo(dir);
    fs::create_directories(dir, ec);
    if (ec) throw ToolError(a.dir + ": cannot create the directory: " + ec.message());
    for (const char* file : kStateFiles) undo.add(dir / file);
    undo.add(dir / sim::wire::kLockFile);
    if (!a.key.empty()) undo.add(a.key);
    // Declared after undo, so it is destroyed first: on failure the lock object is gone before
    // undo removes the files, the lock file among them.
    DirLock lock(a.dir);
    // Stores the patch, not the merged profile; stateProfile lays it over the default again on
    // reading. It has to be on disk before the board is opened from this directory.
    sim::StateDir(dir).write(sim::StateDir::kProfileFile, patch.dump(2) + "\n");
    // Powering the board on once lays down every store's initial contents.
    sim::Board::open(a.dir)->writeOutState();
#if VBOARD_FLASH_COMMANDS
    // The profile is there by now, so initBoardKeys sees an existing board and adds just the key.
    if (!a.key.empty()) initBoardKeys(a.dir, a.key, a.ecdsa);
#else
    if (!a.key.empty()) throw ToolError("this vboard has no key support");
#endif
    // Has to stay after the last step that can fail to make the board; an exception above it
    // leaves done_ false and the destructor takes the new files back.
    undo.done();
    std::printf("initialised %s\n", a.dir.c_str());
}

// Data 01 00 ff with n = 2 gives "01 00 ..."; with n = 3 the same data is shown in full, without
// the dots. Empty data gives an empty string.
std::string firstBytes(const std::vector<uint8_t>& data, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < data.size() && i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (i) s += ' ';
        s += buf;
    }
    if (data.size() > n) s += " ...";
    return s;
}

bool setupRequested(const sim::VariableStore& vars) {
    // EFI_OS_INDICATIONS_BOOT_TO_FW_UI: the next boot stops in firmware setup.
    uint32_t indications = 0;
    // The variable is a little-endian 64-bit mask, so its first byte holds bit 0 and a one-byte
    // read is enough. A read that does not give Ok counts as not requested.
    return vars.readField(u"OsIndications", *sim::Guid::parse("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), 0, 1, indications) ==
               sim::FieldResult::Ok &&
           (indications & 1) != 0;
}

// What show prints, as one JSON object.
void showJson(const std::string& dir) {
    auto board = openState(dir);
    const nlohmann::json& p = (*board)->profile();
    const sim::VariableStore& vars = (*board)->variables();
    nlohmann::json j;
    j["board"] = p["board"]["name"];
    j["processor"] = {{"family", sim::profileNumber(p, "cpu", "family")}, {"model", sim::profileNumber(p, "cpu", "model")},
                      {"stepping", sim::profileNumber(p, "cpu", "stepping")},
                      {"unlocked", sim::profileFlag(p, "cpu", "unlocked")},
                      {"integratedGraphics", sim::profileFlag(p, "cpu", "integratedGraphics")}};
    // The profile stores an offset from 0xE0000, and the sum is the address: offset 0x40 gives
    // 0xE0040, which the JSON shows in decimal as 917568.
    j["acpi"] = {{"rsdp", 0xE0000 + sim::profileNumber(p, "acpi", "rsdpOffset")},
                 {"facpSignature", p["acpi"]["facpSignature"]},
                 {"smiCommandPort", sim::profileNumber(p, "acpi", "smiCommandPort")},
                 {"pm1aEventBlock", sim::profileNumber(p, "acpi", "pm1aEventBlock")},
                 {"globalLockEnabled", sim::profileFlag(p, "acpi", "globalLockEnabled")}};
    j["firmware"] = {{"getSystemFirmwareTable", sim::profileFlag(p, "firmware", "getSystemFirmwareTable")},
                     {"mailbox", sim::profileFlag(p, "firmware", "mailbox")},
                     {"secureFlashBuffers", sim::profileFlag(p, "firmware", "secureFlashBuffers")},
                     {"variableServiceBuffers", sim::profileFlag(p, "firmware", "variableServiceBuffers")}};
    j["nextBoot"] = setupRequested(vars) ? "firmware setup" : "normal";
    j["lastBoot"] = lastBootJson(dir);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : vars.all())
        list.push_back({{"name", sim::nameToUtf8(v.name).value_or("?")}, {"guid", v.guid.text()}, {"size", v.data.size()}});
    j["variables"] = list;
#if VBOARD_FLASH_COMMANDS
    j["flash"] = flashJson(dir);
#endif
    sim::Board* live = liveBoard(dir);
    j["running"] = live != nullptr;
    // null says the board is not running, an empty array that it runs with nothing changed from
    // reset.
    j["live"] = live ? nlohmann::json(liveDifferences(*live)) : nlohmann::json();
    std::printf("%s\n", j.dump(2).c_str());
}

void show(const std::string& dir) {
    auto board = openState(dir);
    const nlohmann::json& p = (*board)->profile();
    const sim::VariableStore& vars = (*board)->variables();
    auto flag = [&](const char* section, const char* field) { return sim::profileFlag(p, section, field) ? "yes" : "no"; };
    std::printf("board      %s\n", p["board"]["name"].get<std::string>().c_str());
    std::printf("processor  family %u model 0x%X stepping %u, %s, integrated graphics %s\n",
                unsigned(sim::profileNumber(p, "cpu", "family")), unsigned(sim::profileNumber(p, "cpu", "model")),
                unsigned(sim::profileNumber(p, "cpu", "stepping")),
                sim::profileFlag(p, "cpu", "unlocked") ? "unlocked" : "locked", flag("cpu", "integratedGraphics"));
    std::printf("acpi       RSDP at 0x%05llX, FACP signature \"%s\", SMI port 0x%X, PM1a 0x%X, GBL_EN %s\n",
                (unsigned long long)(0xE0000 + sim::profileNumber(p, "acpi", "rsdpOffset")),
                p["acpi"]["facpSignature"].get<std::string>().c_str(),
                unsigned(sim::profileNumber(p, "acpi", "smiCommandPort")),
                unsigned(sim::profileNumber(p, "acpi", "pm1aEventBlock")), flag("acpi", "globalLockEnabled"));
    std::printf("firmware   GetSystemFirmwareTable %s, mailbox (RAMB) %s, ASFH %s, ANVM %s\n",
                flag("firmware", "getSystemFirmwareTable"), flag("firmware", "mailbox"),
                flag("firmware", "secureFlashBuffers"), flag("firmware", "variableServiceBuffers"));
    std::printf("next boot  %s\n", setupRequested(vars) ? "into firmware setup (OsIndications bit 0 set)" : "normal");
    for (const std::string& line : describeLastBoot(dir)) std::printf("%s\n", line.c_str());
    std::printf("variables  %zu\n", vars.all().size());
    for (const auto& v : vars.all())
        std::printf("  %-36s %s %6zu  %s\n", sim::nameToUtf8(v.name).value_or("?").c_str(), v.guid.text().c_str(), v.data.size(),
                    firstBytes(v.data, 8).c_str());
#if VBOARD_FLASH_COMMANDS
    for (const auto& line : describeFlash(dir)) std::printf("%s\n", line.c_str());
#endif
    // A running board: its volatile state where it differs from reset.
    if (sim::Board* b = liveBoard(dir)) {
        auto lines = liveDifferences(*b);
        std::printf("live       the board runs; %s\n", lines.empty() ? "nothing differs from reset" : "differs from reset in:");
        for (const auto& line : lines) std::printf("%s\n", line.c_str());
    }
}

// A field address that has passed parseField: a valid name, a size of 1, 2 or 4, an offset of at
// most kVarMaxSize. Whether the variable exists and reaches that far is left to findVariable.
struct Field {
    std::u16string name;
    sim::Guid guid;
    uint32_t offset, size;
};

Field parseField(const VarArgs& a) {
    Field f;
    auto name = sim::nameFromUtf8(a.name);
    if (!name || !sim::validVariableName(*name)) throw ToolError("bad variable name '" + a.name + "'");
    f.name = *name;
    auto g = sim::Guid::parse(a.guid);
    if (!g) throw ToolError("bad GUID '" + a.guid + "' (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    f.guid = *g;
    uint64_t off = parseNumber(a.offset, "offset"), size = parseNumber(a.size, "size");
    if (size != 1 && size != 2 && size != 4) throw ToolError("bad size " + a.size + " (expected 1, 2 or 4)");
    // Tested on the 64-bit value, before the cast: an offset of 0x100000000 would otherwise become
    // 0 and address the variable's start.
    if (off > sim::kVarMaxSize) throw ToolError("offset " + a.offset + " lies past the end of the variable");
    f.offset = uint32_t(off);
    f.size = uint32_t(size);
    return f;
}

// The variable's store, and the variable, or ToolError.
const sim::Variable& findVariable(const sim::VariableStore& vars, const Field& f, const std::string& name) {
    const sim::Variable* v = vars.find(f.name, f.guid);
    if (!v) throw ToolError("no variable " + name + " " + f.guid.text());
    // Added in 64 bits so the sum cannot wrap. A field may end exactly where the data ends: in 4
    // bytes, offset 2 size 2 passes, while offset 2 size 4 (6 > 4) is refused.
    if (uint64_t(f.offset) + f.size > v->data.size())
        throw ToolError("offset " + std::to_string(f.offset) + " size " + std::to_string(f.size) + " lies past the end of " +
                        name + " (" + std::to_string(v->data.size()) + " bytes)");
    return *v;
}

void varGet(const VarArgs& a) {
    Field f = parseField(a);
    auto board = openState(a.dir);
    sim::VariableStore& vars = (*board)->variables();
    findVariable(vars, f, a.name);
    uint32_t value = 0;
    vars.readField(f.name, f.guid, f.offset, f.size, value);
    // Pads to the field's width, two digits a byte: the value 0x1F prints as 0x1F at size 1 and as
    // 0x001F at size 2.
    std::printf("0x%0*X\n", int(f.size * 2), value);
}

void varSet(const VarArgs& a) {
    Field f = parseField(a);
    uint64_t value = parseNumber(a.value, "value");
    // Bits left over above the field mean the value is too wide: at size 1, 0x100 >> 8 is 1 and is
    // refused, 0xFF >> 8 is 0 and passes. Size 4 is left to the next test. Both come before the
    // board is opened.
    if (f.size < 4 && value >> (8 * f.size)) throw ToolError("value " + a.value + " does not fit in " + a.size + " byte(s)");
    if (value > 0xFFFFFFFF) throw ToolError("value " + a.value + " does not fit in 4 bytes");
    auto board = openState(a.dir);
    sim::VariableStore& vars = (*board)->variables();
    // Keeps `var set` to bytes of an existing variable; one that is missing, or too short for the
    // field, is refused rather than created or grown.
    findVariable(vars, f, a.name);
    vars.writeField(f.name, f.guid, f.offset, f.size, uint32_t(value));
}

}  // namespace

// The callbacks hold the argument structs by shared_ptr, since these are filled and used after
// this function returns.
void addStateCommands(CLI::App& app) {
    auto initArgs = std::make_shared<InitArgs>();
    auto* initCmd = app.add_subcommand("init", "create a board state directory (default profile, or FILE over it)");
    initCmd->add_option("DIR", initArgs->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    initCmd->add_option("--profile", initArgs->profile, "profile file (a JSON merge patch over the default)");
    initCmd->add_option("--key", initArgs->key, "also make the board's capsule signing key pair; private key to FILE");
    initCmd->add_flag("--ecdsa", initArgs->ecdsa, "with --key: an ECDSA P-256 key instead of RSA-2048");
    initCmd->callback([initArgs] { init(*initArgs); });

    auto showDir = std::make_shared<std::string>();
    auto showAsJson = std::make_shared<bool>(false);
    auto* showCmd = app.add_subcommand("show", "summarise a board: profile and variables");
    showCmd->add_option("DIR", *showDir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    showCmd->add_flag("--json", *showAsJson, "as one JSON object");
    showCmd->callback([showDir, showAsJson] { *showAsJson ? showJson(*showDir) : show(*showDir); });

    auto* varCmd = app.add_subcommand("var", "read or write a field of a UEFI variable");
    varCmd->require_subcommand(1);
    auto getArgs = std::make_shared<VarArgs>();
    auto* get = varCmd->add_subcommand("get", "print a field: DIR NAME GUID OFFSET SIZE");
    // The list's order is the order of the positional arguments on the command line. Naming
    // std::pair once fixes the element type for the plain braces after it, and the member pointers
    // let one loop bind the fields of getArgs.
    for (auto [label, field] : {std::pair{"DIR", &VarArgs::dir}, {"NAME", &VarArgs::name}, {"GUID", &VarArgs::guid},
                                {"OFFSET", &VarArgs::offset}, {"SIZE", &VarArgs::size}})
        get->add_option(label, (*getArgs).*field)->required();
    get->callback([getArgs] { varGet(*getArgs); });
    auto setArgs = std::make_shared<VarArgs>();
    auto* set = varCmd->add_subcommand("set", "write a field: DIR NAME GUID OFFSET SIZE VALUE");
    for (auto [label, field] : {std::pair{"DIR", &VarArgs::dir}, {"NAME", &VarArgs::name}, {"GUID", &VarArgs::guid},
                                {"OFFSET", &VarArgs::offset}, {"SIZE", &VarArgs::size}, {"VALUE", &VarArgs::value}})
        set->add_option(label, (*setArgs).*field)->required();
    set->callback([setArgs] { varSet(*setArgs); });
}

}  // namespace vboard
