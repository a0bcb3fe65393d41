// torvik: a host for the settings plug-in. It loads the plug-in as the
// tuning application does, and lists, gets, sets, watches, saves and loads
// its items, in their units.
#include <stdio.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/kalo/board_location.h"
#include "tools/common/board_records.h"
#include "tools/common/cli_style.h"
#include "tools/torvik/board_records.h"
#include "tools/torvik/commands.h"
#include "tools/common/host_files.h"
#include "tools/torvik/items.h"
#include "tools/torvik/output.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/serve/serve.h"
#include "tools/torvik/watch.h"

using namespace torvik;

namespace {

constexpr const char* kVersion = "torvik 2.0, host for the TORVIK32 settings plug-in";
const std::vector<std::string> kCommands = {"list", "get", "set", "watch", "save", "load", "history", "serve"};

// Options of the program itself, given anywhere on the line.
struct Global {
    std::string plugin;
    std::string state;
    bool json = false;
    bool debug = false;
};

// Looks at the raw arguments because it has to answer before CLI11 has parsed them, and also when
// parsing fails. Only the exact word counts.
bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") return true;
    return false;
}

// The first word that is not an option: the command, unless it names none
// (then "did you mean").
std::optional<std::string> UnknownCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plugin" || a == "--state") {
            ++i;
            continue;
        }
        if (a.rfind("-", 0) == 0) continue;
        for (const std::string& c : kCommands)
            if (a == c) return std::nullopt;
        std::string text = "unknown command \"" + a + "\"";
        std::vector<size_t> close = Closest(kCommands, a, 2);
        if (!close.empty()) {
            text += "; did you mean";
            for (size_t k = 0; k < close.size(); ++k) text += (k ? " or " : " ") + kCommands[close[k]];
            text += "?";
        }
        return text + " (commands: list, get, set, watch, save, load, history, serve)";
    }
    return std::nullopt;
}

// CLI11's message on one line.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A --state or VBOARD_STATE that names no board is refused before anything
// starts (from Windows, a path outside ASCII too: see board_location.h).
std::string StateRefusal(const std::string& what, const std::string& typed) {
#if defined(_WIN32)
    const bool notAscii = what == "--state" ? sim::location::commandLineStateNotAscii()
                                            : sim::location::environmentNotAscii(L"VBOARD_STATE");
    if (notAscii || !sim::location::isAscii(typed))
        return what + " " + typed + ": a path with characters outside ASCII cannot reach the board from a Windows "
               "program; use an ASCII path (a symbolic link will do)";
#endif
    return sim::location::refusal(what, host_files::NativePath(typed), typed);
}

// No board named: the user's default board, made here on first use (and
// said so) before the driver library reaches it.
bool MakeDefaultBoard(std::string& error) {
    const std::string dir = board_records::StateDirOfThisProcess();
    if (dir.empty()) return true;  // the in-memory board of VBOARD_IN_PROCESS=1
    return sim::location::makeDefaultBoard(dir, error);
}

// Joins the lines into one text so that stderr gets them in one piece. Lines arrive with their own
// CR LF, which is stripped before a single newline is added.
void PrintDebug(bool debug) {
    if (!debug) return;
    std::string text;
    for (std::string line : DebugLines()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        text += "debug: " + line + "\n";
    }
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

}  // namespace

int Run(int argc, char** argv) {
    Global g;
    CommandOptions o;
    CLI::App app{"torvik: host for the TORVIK32 settings plug-in on this board", "torvik"};
    app.footer("The board's state directory: --state DIR, else VBOARD_STATE. Colour only on a terminal, never with "
               "NO_COLOR. Values are in the item's unit (55 is 55x, 1.35 is 1.35 V); a raw index needs --raw or raw:.");
    // "/home/user/x.json" is a path, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--plugin", g.plugin, "plug-in library (default: next to this program)");
    app.add_option("--state", g.state, "the board's state directory (instead of VBOARD_STATE)");
    app.add_flag("--json", g.json, "machine-readable output; errors as {\"error\": ...}");
    app.add_flag("--debug", g.debug, "show the plug-in's debug lines on stderr");

    CLI::App* list = app.add_subcommand("list", "the registered items: value in its units, range or options, flags");
    list->add_option("--group", o.group, "only this group (hex, as the ID's first two digits: 03)");
    list->add_flag("--sensors", o.filter.sensors, "only sensors (items with limits)");
    list->add_flag("--settings", o.filter.settings, "only settings (what save and load keep)");
    list->add_flag("-v,--verbose", o.filter.verbose, "unnamed items and the raw descriptor fields too");
    list->add_flag("--names", o.names, "only the labels, one a line (for scripts and shell completion)");
    CLI::App* get = app.add_subcommand("get", "one item in full: value, accepted values, every descriptor field");
    get->add_option("item", o.item, "item ID (hex) or label")->required();
    CLI::App* set = app.add_subcommand("set", "set one item's value, checked first and read back after");
    set->add_option("item", o.item, "item ID (hex) or label")->required();
    set->add_option("value", o.values,
                    "new value in the item's unit, written or not (55 or 55x, 1.35 or 1350mV, 95 or 95W), an option "
                    "by its label (Auto), on/off, a record item's sub-values (offset=-50mV target=1200mV mode=1); "
                    "a raw index with --raw or raw:")
        ->required();
    set->add_flag("--apply", o.apply, "store it in the firmware's settings (OPERATION_APPLY; takes effect at the next boot)");
    set->add_flag("--immediate", o.immediate, "write it to the hardware now (OPERATION_IMMEDIATE)");
    set->add_flag("--raw", o.raw, "the value is the raw index the plug-in receives (as raw:N)");
    set->add_option("--words", o.words, "32-bit words for the host buffer (ended by 0xFFFFFFFF)");
    get->add_flag("-v,--verbose", o.filter.verbose, "every descriptor field too, decoded and raw");
    for (CLI::App* sub : {get, set}) {
        sub->add_option("--cores", o.cores,
                        "a core ratio item's core-count group 0-7: set selects it, stages the value and commits")
            ->check(CLI::Range(0u, 7u));
        // The hex item group of `list` is no core group: said so, not taken.
        sub->add_option_function<std::string>(
               "--group",
               [](const std::string& g) {
                   throw CLI::ValidationError("--group " + g + " is list's item group; a core ratio's core-count "
                                              "group is --cores " + g);
               },
               "(list's item group; for a core ratio's group use --cores)")
            ->group("");
    }
    WatchOptions watchOptions;
    CLI::App* watch = AddWatchCommand(app, watchOptions);
    CLI::App* save = app.add_subcommand("save", "write the settings to FILE (JSON; values in units, raw beside)");
    save->add_option("FILE", o.file, "settings file to write")->required();
    save->add_flag("--with-readings", o.withReadings, "the sensors' readings too (load ignores them)");
    CLI::App* load = app.add_subcommand("load", "set the board to the settings in FILE, all or none");
    load->add_option("FILE", o.file, "settings file written by save");
    load->add_flag("--dry-run", o.dryRun, "only list what would change");
    load->add_flag("--undo", o.undo, "set the board back to where the last load found it");
    bool wait = false;
    for (CLI::App* sub : {set, load})
        sub->add_flag("--wait", wait, "wait while another program holds the board's session (else refused at once)");
    size_t historyCount = 20;
    CLI::App* history = app.add_subcommand("history", "the board's changes: every set, load and undo, newest last");
    history->add_option("-n", historyCount, "the newest N changes (0: all kept)");

    serve::ServeOptions serveOptions;
    CLI::App* serveCommand = serve::AddServeCommand(app, serveOptions);

    cli_style::AddVersionEverywhere(app, kVersion);
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--bash-completion") {
            Emit(cli_style::BashCompletion(app, {{"torvik", "torvik.exe"},
                                                 {{"item", "list --names"}, {"items", "list --names --sensors"}, {"value", ""}}}));
            return 0;
        }
    const bool json = WantsJson(argc, argv);
    if (std::optional<std::string> unknown = UnknownCommand(argc, argv)) {
        Failure(json, *unknown);
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version: on stdout
    } catch (const CLI::ParseError& e) {
        Failure(json, OneLine(e.what()));
        return 2;
    }
    o.json = g.json;
    watchOptions.json = g.json;
    if (watchOptions.json && watchOptions.csv) return Failure(json, "--json and --csv do not go together"), 2;
    if (*load && o.undo == !o.file.empty())
        return Failure(json, o.undo ? "load --undo takes no FILE" : "load needs FILE (or --undo)"), 2;
    if (!o.group.empty()) {
        std::optional<uint32_t> group = ParseNumber("0x" + o.group);
        if (!group || *group > 0xFF || o.group.size() > 2)
            return Failure(json, "--group takes a group's two hex digits (03), not \"" + o.group + "\""), 2;
        o.filter.group = uint8_t(*group);
    }

    // A listen address that may not be served is refused before the board is touched.
    if (*serveCommand) {
        std::string refused;
        if (!serve::CheckAccess(serveOptions.listen, serveOptions.passwordFile, refused)) return Failure(json, refused), 2;
    }
    if (!g.state.empty()) {
        if (std::string why = StateRefusal("--state", g.state); !why.empty()) return Failure(json, why);
        UseBoardState(host_files::NativePath(g.state));
    } else if (const char* env = getenv("VBOARD_STATE"); env && *env) {
        if (std::string why = StateRefusal("VBOARD_STATE", env); !why.empty()) return Failure(json, why);
    } else if (std::string why; !MakeDefaultBoard(why)) {
        return Failure(json, why);
    }
    const std::string plugin = g.plugin.empty() ? DefaultPluginPath() : host_files::NativePath(g.plugin);
    if (!host_files::FileExists(plugin)) return Failure(json, "cannot load plug-in " + plugin + ": no such file");
    // An unreachable board is fatal before the plug-in runs over it.
    if (std::optional<std::string> why = ProbeBoard(plugin)) return Failure(json, *why);
    if (g.debug) StartDebugCapture();
    std::string error;
    if (!LoadPlugin(plugin, error)) return Failure(json, error);

    const std::string command = (*list ? "list" : *get ? "get" : *set ? "set" : *save ? "save" : *load ? "load" : *watch ? "watch" : *serveCommand ? "serve" : "history");
    const bool changesBoard = *set || (*load && !o.dryRun);
    const CommandStart start = BeginBoardCommand(command, changesBoard, wait);
    if (!start.ok) {
        PrintDebug(g.debug);
        return Failure(json, start.error);
    }
    if (!start.note.empty()) EmitError(start.note);

    int rc = 0;
    if (*list) rc = RunList(o);
    else if (*get) rc = RunGet(o);
    else if (*set) rc = RunSet(o);
    else if (*save) rc = RunSave(o);
    else if (*load) rc = RunLoad(o);
    else if (*history) rc = RunHistory(o.json, historyCount);
    else if (*watch) {
        rc = RunWatch(watchOptions, error);
        if (rc != 0) rc = Failure(json, error);
    } else if (*serveCommand) {
        rc = serve::RunServe(serveOptions, error);
        if (rc != 0) rc = Failure(json, error);
    }
    EndBoardCommand();
    // A board that went away during the command makes its answers worthless;
    // a command that failed has said so already (under --json in its one document).
    if (std::optional<std::string> why = rc == 0 ? ProbeBoard(plugin) : std::nullopt) rc = Failure(json, *why);
    PrintDebug(g.debug);
    return rc;
}

// Nothing a file or the board answers may end the program without its one
// line: whatever escapes the checks is said as such.
int main(int argc, char** argv) {
    SetUpOutput();
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Failure(WantsJson(argc, argv), std::string("internal error: ") + e.what());
    }
}
