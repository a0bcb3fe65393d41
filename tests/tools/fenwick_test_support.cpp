/*
 * Runs the real command-line programs through a shell in a scratch directory and returns their
 * exit status, output and error text. The constructor makes the directory and has the board tool
 * set up the key, which later capsules are made with. Methods that run a program build a command
 * line and pass it to tool(), which captures stderr in one shared file, so calls on one Bench must
 * not overlap. Snapshots map relative file names to contents, so the state before and after a run
 * can be compared.
 */
#include "tests/tools/fenwick_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fenwick_test {

namespace fs = std::filesystem;

namespace {
std::string quote(const std::string& s) { return "'" + s + "'"; }
}  // namespace

Bench::Bench() {
    char tmpl[] = "/tmp/fenwick-front-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(userState());
    Outcome r = tool(std::string(VBOARD_FLASH_PATH) + " key init " + quote(board()) + " --key " + quote(key()));
    EXPECT_EQ(r.status, 0) << r.err;
}

Bench::~Bench() {
    // Power off the boards the runs started (their process serves the directory).
    std::error_code ec;
    // Boards are looked for in the whole tree, so those started in directories other than board()
    // are stopped too, before the tree is deleted.
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.path().filename() == "board.endpoint") tool(std::string(VBOARD_PATH) + " stop " + quote(e.path().parent_path().string()));
    fs::remove_all(root);
}

std::string Bench::capsule(const std::string& args) {
    // The argument text is the cache key. Entries are not removed, so the map's size gives an
    // unused name: c0.cap, c1.cap and so on.
    auto it = capsules_.find(args);
    if (it != capsules_.end()) return it->second;
    std::string out = (root / ("c" + std::to_string(capsules_.size()) + ".cap")).string();
    Outcome r = tool(std::string(VBOARD_FLASH_PATH) + " capsule make " + quote(key()) + " " + quote(out) + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    capsules_[args] = out;
    return out;
}

Outcome Bench::tool(const std::string& command) const {
    const fs::path errFile = root / "stderr.txt";
    Outcome r;
    FILE* p = popen((command + " 2>" + quote(errFile.string()) + " </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int st = pclose(p);
    // Death by a signal is reported the shell's way: signal 9 gives 137. If popen failed, status
    // has kept its -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = readFile(errFile);
    return r;
}

Outcome Bench::fenwick(const std::string& args, const std::string& env) const {
    std::string vars = "XDG_STATE_HOME=" + quote(userState().string()) + " ";
    // A non-empty env replaces the VBOARD_STATE assignment rather than adding to it.
    vars += env.empty() ? "VBOARD_STATE=" + quote(board()) + " " : env + " ";
    return tool("env -u VBOARD_TRACE " + vars + FENWICK_FRONT_PATH + " " + args);
}

fs::path Bench::recoveryFileOf(const std::string& board) {
    fs::path identity = fs::path(board) / "records" / "no-identity-yet";
    std::error_code ec;
    // Without a records directory the loop does nothing and the placeholder path is returned.
    for (const auto& e : fs::directory_iterator(fs::path(board) / "records", ec)) identity = e.path();
    return identity / "fenwick-recovery.json";
}

void Bench::powerOff(const std::string& dir) const { tool(std::string(VBOARD_PATH) + " stop " + quote(dir)); }

std::vector<uint8_t> Bench::flash() const {
    std::string s = readFile(fs::path(board()) / "flash.bin");
    return std::vector<uint8_t>(s.begin(), s.end());
}

Snapshot snapshot(const fs::path& dir) {
    Snapshot out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "stderr.txt")
            out[fs::relative(e.path(), dir).string()] = readFile(e.path());
    return out;
}

std::vector<std::string> changedFiles(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : before) {
        auto it = after.find(name);
        // A deleted file is listed by its plain name, like a changed one.
        if (it == after.end() || it->second != bytes) out.push_back(name);
    }
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) out.push_back(name + " (new)");
    return out;
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

}  // namespace fenwick_test
