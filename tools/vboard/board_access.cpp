/*
 * Lets a command work on a board whether a process is running it or it only lies in its state
 * directory. On the caller's side withBoardDir fills in a missing DIR, and runInBoardProcess hands
 * the command to the running board or returns nothing, so that it can run locally. In the board
 * process runOnLiveBoard sets g_live, runs the command with its output captured and clears g_live
 * again. BoardRef and DirLock ask liveBoard: on a match they use the running board without a lock,
 * else they lock the directory and open it. All this rests on process-wide state (g_live, held
 * locks, stdout, working directory), so one command runs at a time.
 */
#include "tools/vboard/board_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "sim/board.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/protocol.h"
#include "tools/common/console.h"
#include "tools/vboard/commands.h"

namespace vboard {

namespace fs = std::filesystem;

namespace {

// Commands that work on the board of a state directory: the words before
// DIR, which comes next.
constexpr std::array<std::array<const char*, 2>, 10> kRoutedCommands = {{
    {"show", nullptr},
    {"fault", nullptr},
    {"reboot", nullptr},
    {"power-cycle", nullptr},
    {"var", "get"},
    {"var", "set"},
    {"flash", "read"},
    {"flash", "write"},
    {"flash", "show"},
    {"key", "init"},
}};

// The commands that take a board's state directory as their first
// argument: their words, how many arguments they take with it, and their
// options that take a value (so that the value is not counted).
struct DirCommand {
    // A null second word marks a command of one word.
    std::array<const char*, 2> words;
    // Counts DIR itself: 6 for "var set" is DIR and five more. withBoardDir inserts DIR when
    // exactly one is lacking, so this must follow the command's real arguments.
    size_t arguments;
    std::array<const char*, 2> valued;
};
// run, stop and status stand here but not in kRoutedCommands: they take a DIR, yet are not passed
// to the board's process.
constexpr DirCommand kDirCommands[] = {
    {{"init", nullptr}, 1, {"--profile", "--key"}},
    {{"show", nullptr}, 1, {}},
    {{"run", nullptr}, 1, {}},
    {{"stop", nullptr}, 1, {}},
    {{"status", nullptr}, 1, {}},
    {{"reboot", nullptr}, 1, {}},
    {{"power-cycle", nullptr}, 1, {}},
    {{"var", "get"}, 5, {}},
    {{"var", "set"}, 6, {}},
    {{"key", "init"}, 1, {"--key", nullptr}},
    {{"flash", "write"}, 2, {}},
    {{"flash", "read"}, 2, {}},
    {{"flash", "show"}, 1, {}},
};
// `fault DIR KIND ...`: the directory comes before the fault's own words.
constexpr const char* kFaultKinds[] = {"power-cut", "clear", "fan-stall", "flash-program", "flash-erase"};

// How long DirLock keeps trying before it gives up with an error.
constexpr uint64_t kLockWaitMs = 3000;

struct Live {
    sim::Board* board = nullptr;
    fs::path dir;
};
// Set only while runOnLiveBoard handles a command; the pointer does not own the board. The
// directory is kept in canonical form, as liveBoard compares it with a canonical path.
Live g_live;

// Makes different spellings of one directory compare equal, even when its last parts do not exist.
// If resolving fails, the text is used as given.
fs::path canonical(const std::string& dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    return ec ? fs::path(dir) : p;
}

// Finds DIR right after the command's words: "var get b1 ..." gives "b1". An option in that place
// gives nothing, so the command is not routed.
std::optional<std::string> routedDir(const std::vector<std::string>& args) {
    for (const auto& words : kRoutedCommands) {
        size_t n = 0;
        while (n < words.size() && words[n]) {
            if (args.size() <= n || args[n] != words[n]) break;
            ++n;
        }
        // A word left over means the row did not match in full.
        if (n < words.size() && words[n]) continue;
        if (args.size() > n && !args[n].empty() && args[n][0] != '-') return args[n];
    }
    return std::nullopt;
}

}  // namespace

sim::Board* liveBoard(const std::string& dir) {
    if (!g_live.board || canonical(dir) != g_live.dir) return nullptr;
    return g_live.board;
}

// The lock comes before the open, so the files are read only once it is held. For a live board
// own_ stays empty, and the running board outlives this object.
BoardRef::BoardRef(const std::string& dir) : board_(liveBoard(dir)) {
    if (!board_) {
        lock_ = std::make_unique<DirLock>(dir);
        own_ = sim::Board::open(dir);
        board_ = own_.get();
    }
}

BoardRef::~BoardRef() = default;

namespace {
// Locks this process holds, by directory: a command that holds one may call
// another that takes it again.
struct HeldLock {
    int fd;
    int depth;
};
// flock belongs to the open file, so opening the lock file a second time in this process would
// wait on its own first lock. Nested locks share one descriptor and count their depth instead.
std::map<fs::path, HeldLock>& heldLocks() {
    static std::map<fs::path, HeldLock> held;
    return held;
}
}  // namespace

DirLock::DirLock(const std::string& dir) {
    if (liveBoard(dir) || !fs::is_directory(dir)) return;
    const fs::path key = canonical(dir);
    if (auto it = heldLocks().find(key); it != heldLocks().end()) {
        ++it->second.depth;
        fd_ = it->second.fd;
        return;
    }
    const std::string path = (fs::path(dir) / sim::wire::kLockFile).string();
    // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise go
    // on holding the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot open " + path);
    const uint64_t deadline = sim::hostos::monotonicMs() + kLockWaitMs;
    // Tries without blocking, since a blocking flock could not give up at the deadline. The
    // deadline is checked after a failed try, so at least one try is made.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (sim::hostos::monotonicMs() > deadline) {
            ::close(fd);
            throw ToolError("the board of " + dir + " started while this command was about to change its files; run it again");
        }
        sim::hostos::sleepMs(5);
    }
    // Recorded only once the lock is held, so a throw above leaves no entry behind.
    heldLocks()[key] = HeldLock{fd, 1};
    fd_ = fd;
}

DirLock::~DirLock() {
    if (fd_ < 0) return;
    // Searches by descriptor, not path, so a relative directory is still found after the working
    // directory changes.
    for (auto it = heldLocks().begin(); it != heldLocks().end(); ++it) {
        if (it->second.fd != fd_) continue;
        // An inner lock only lowers the depth; the outermost one closes the file.
        if (--it->second.depth == 0) {
            ::close(fd_);  // releases the lock
            heldLocks().erase(it);
        }
        return;
    }
}

int reportError(const std::string& message, int exitCode, const char* program) {
    // Puts output already printed ahead of the message when both streams go to one place.
    std::fflush(stdout);
    const std::string text = std::string(program) + ": " + message;
    std::fprintf(stderr, "%s\n", console::Paint(text, console::Colour::Red, console::ColourWanted(stderr)).c_str());
    return exitCode;
}

int runApp(CLI::App& app, const std::vector<std::string>& args, const char* program) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // Checked before parsing, so a mistyped command is answered with the list of known ones. A
    // leading option is left to the parser.
    if (args.size() > 0 && !args[0].empty() && args[0][0] != '-') {
        std::string known;
        bool found = false;
        for (const CLI::App* sub : app.get_subcommands({})) {
            found = found || sub->get_name() == args[0];
            known += (known.empty() ? "" : ", ") + sub->get_name();
        }
        if (!found) return reportError("unknown command '" + args[0] + "' (" + known + ")", 2, program);
    }
    std::vector<char*> argv;
    // These point into the strings of words, which must not change size until parse returns.
    for (auto& w : words) argv.push_back(w.data());
    try {
        // The help and version exceptions derive from ParseError, so they must be caught before
        // it. Wrong usage exits with 2, a command that fails with 1.
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return reportError(e.what(), 2, program);
    } catch (const std::exception& e) {
        return reportError(e.what(), 1, program);  // ToolError, StateError, ProfileError and the system's own
    }
    return 0;
}

// Takes out --state, then adds DIR where the command lacks one. Nothing is returned only when a
// DIR is needed and none is known; with a full count the given DIR stands.
std::optional<std::vector<std::string>> withBoardDir(std::vector<std::string> args, std::string& error) {
    std::optional<std::string> state;
    for (size_t i = 0; i < args.size(); ++i) {
        // A trailing --state without a value stays in place for the parser to deal with.
        if (args[i] == "--state" && i + 1 < args.size()) {
            state = args[i + 1];
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            break;
        }
        if (args[i].rfind("--state=", 0) == 0) {
            state = args[i].substr(8);
            args.erase(args.begin() + long(i));
            break;
        }
    }
    // --state goes before VBOARD_STATE, and an empty variable counts as unset.
    auto given = [&]() -> std::optional<std::string> {
        if (state) return state;
        const char* env = std::getenv("VBOARD_STATE");
        if (env && *env) return std::string(env);
        return std::nullopt;
    };
    // Help and version need no board.
    for (const std::string& a : args)
        if (a == "-h" || a == "--help" || a == "-V" || a == "--version") return args;
    auto insertAt = [&](size_t at, const char* command) -> std::optional<std::vector<std::string>> {
        std::optional<std::string> dir = given();
        if (!dir) {
            error = std::string(command) + ": which board? give DIR, --state DIR or VBOARD_STATE";
            return std::nullopt;
        }
        args.insert(args.begin() + long(at), *dir);
        return args;
    };
    if (!args.empty() && args[0] == "fault") {
        // Kinds differ in their arguments, so the next word decides instead of a count: "fault
        // clear" becomes "fault DIR clear". A directory named like a kind has to be written as
        // ./clear.
        const bool kindFirst = args.size() < 2 || args[1].rfind("-", 0) == 0 ||
                               std::find(std::begin(kFaultKinds), std::end(kFaultKinds), args[1]) != std::end(kFaultKinds);
        if (kindFirst) return insertAt(1, "fault");
        return args;
    }
    for (const DirCommand& c : kDirCommands) {
        const size_t words = c.words[1] ? 2 : 1;
        if (args.size() < words || args[0] != c.words[0] || (c.words[1] && args[1] != c.words[1])) continue;
        size_t positionals = 0;
        for (size_t i = words; i < args.size(); ++i) {
            // A negative number is a value, not an option.
            const bool option = args[i].size() > 1 && args[i][0] == '-' && !std::isdigit(static_cast<unsigned char>(args[i][1]));
            if (!option) {
                ++positionals;
            } else if (std::find_if(c.valued.begin(), c.valued.end(), [&](const char* o) {
                           return o && args[i] == o;
                       }) != c.valued.end()) {
                // Without this skip, "init --profile X" would count X as its DIR and get none
                // inserted.
                ++i;  // the option's value
            }
        }
        // "var set" with four words after it passes unchanged, with five it gets DIR in front of
        // them. Other counts are left for the parser to judge.
        if (positionals + 1 == c.arguments) {
            std::string command = c.words[0];
            if (c.words[1]) command += std::string(" ") + c.words[1];
            return insertAt(words, command.c_str());
        }
        return args;
    }
    return args;
}

// Nothing means the caller runs the command itself; a number is the exit status of a command
// already dealt with.
std::optional<int> runInBoardProcess(const std::vector<std::string>& args) {
    auto dir = routedDir(args);
    // No board runs in what is not a directory: the command says what it is.
    std::error_code notDir;
    if (!dir || !fs::is_directory(*dir, notDir)) return std::nullopt;
    std::string error;
    bool notRunning = false;
    auto client = sim::BoardClient::open(*dir, false, error, &notRunning);
    if (!client) {
        // Only a board known not to run lets the command go on locally; any other failure ends it
        // here.
        if (notRunning) return std::nullopt;
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    // The working directory goes along so that relative paths mean the same in the board process.
    auto result = client->tool(fs::current_path(ec).string(), args);
    if (!result) {
        std::fprintf(stderr, "vboard: %s\n", client->lostReason().empty() ? "the board refused the command" : client->lostReason().c_str());
        return 1;
    }
    // Written by size, so zero bytes in the output survive. All of stdout comes before stderr,
    // whatever their order in the command.
    std::fwrite(result->out.data(), 1, result->out.size(), stdout);
    std::fwrite(result->err.data(), 1, result->err.size(), stderr);
    return result->exitStatus;
}

CapturedRun runOnLiveBoard(sim::Board& board, const std::string& dir, const std::string& cwd,
                           const std::vector<std::string>& args, int (*run)(const std::vector<std::string>&)) {
    CapturedRun r;
    // Done before the paths are compared, because a relative DIR in args counts from the caller's
    // directory.
    if (::chdir(cwd.c_str()) != 0) {
        r.exitStatus = 1;
        r.err = "vboard: cannot enter " + cwd + " in the board process\n";
        return r;
    }
    // Must be set before the check below, as liveBoard answers from it.
    g_live = Live{&board, canonical(dir)};
    // Only the commands on this board's own directory run here: any other
    // (run, stop, status, or one naming another directory) would start a
    // board or wait on this process, which serves no one while it runs.
    if (std::optional<std::string> target = routedDir(args); !target || !liveBoard(*target)) {
        g_live = Live{};
        [[maybe_unused]] int back = ::chdir("/");
        r.exitStatus = 2;
        r.err = "vboard: the board process of " + dir +
                " runs only the commands on its own board (show, reboot, power-cycle, var get|set, "
                "flash read|write|show, key init, fault)\n";
        return r;
    }
    // stdout and stderr of the command, as its own process would print them.
    char *outText = nullptr, *errText = nullptr;
    size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE *savedOut = stdout, *savedErr = stderr;
    // Both streams are swapped or neither, so a failed open leaves the process's own in use.
    if (out && err) {
        stdout = out;
        stderr = err;
    }
    // Catching here ensures the streams and g_live are put back, and sends the message to the
    // captured stderr.
    try {
        r.exitStatus = run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        r.exitStatus = 1;
    }
    stdout = savedOut;
    stderr = savedErr;
    // Closing completes each buffer and its size, so it comes before the copies, and after the
    // real streams are back.
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    if (outText) r.out.assign(outText, outSize);
    if (errText) r.err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    g_live = Live{};
    [[maybe_unused]] int rc = ::chdir("/");
    return r;
}

}  // namespace vboard
