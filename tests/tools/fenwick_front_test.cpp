// The updater front end as a user runs it: the native fenwick over
// FENWICK64/32 and a board state directory made by the board tool. What is
// asserted is what the user and the board see: exit codes, stdout and
// stderr lines, JSON, the state directory byte for byte, the recovery file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/tools/fenwick_test_support.h"
#include "tools/fenwick/sha256.h"

namespace fenwick_test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so every test gets its own Bench and none
// depends on what another one did to its board.
class FenwickFront : public ::testing::Test {
protected:
    Bench bench;
};

// Files that are not a capsule of this board's size never reach the
// library: one line naming what was found and what is wanted, exit 1,
// nothing written anywhere.
TEST_F(FenwickFront, HostileCapsuleFilesAreRefusedBeforeTheLibrary) {
    // The bad files are cut from a good capsule, so their size is the one thing wrong with them.
    // Random bytes could be refused for other reasons.
    const std::string good = bench.capsule("--version 0x0811");
    const std::string content = readFile(good);
    // Writes the first size bytes of the good capsule. When asked for more than it has, it adds a
    // single zero byte, so the largest size it can really make is one byte over.
    auto cut = [&](const std::string& name, size_t size) {
        const fs::path p = bench.root / name;
        std::ofstream f(p, std::ios::binary);
        f.write(content.data(), std::streamsize(std::min(size, content.size())));
        if (size > content.size()) f.put('\0');
        return p.string();
    };
    fs::create_directories(bench.root / "a-directory");
    // 0x1801000 is 0x1000 bytes more than the 25165824 bytes of flash that the backup test reads.
    // The short and long cases miss it by one byte each, so a check that merely asks for enough
    // bytes, or for no more than a maximum, would fail here.
    const std::string wanted = "a capsule for this board is 25169920 bytes (0x1801000)";
    struct Case {
        std::string path, message;
    } cases[] = {
        {cut("empty.cap", 0), "empty.cap: 0 bytes; " + wanted},
        {cut("one.cap", 1), "one.cap: 1 bytes; " + wanted},
        {cut("29.cap", 29), "29.cap: 29 bytes; " + wanted},
        {cut("4k.cap", 4096), "4k.cap: 4096 bytes; " + wanted},
        {cut("64k.cap", 65536), "64k.cap: 65536 bytes; " + wanted},
        {cut("short.cap", content.size() - 1), "short.cap: 25169919 bytes; " + wanted},
        {cut("long.cap", content.size() + 1), "long.cap: 25169921 bytes; " + wanted},
        {(bench.root / "a-directory").string(), "a-directory: a directory, not a capsule file"},
        {(bench.root / "missing.cap").string(), "missing.cap: No such file or directory"},
        {"/dev/null", "/dev/null: not a regular file"},
    };
    // Taken after the test files are written, so whatever differs later was done by the commands.
    const auto before = snapshot(bench.root);
    // The update runs with --yes, so a missing confirmation cannot be what stops it. All three
    // commands must give the same refusal.
    for (const char* command : {"check", "plan", "update --yes"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.path);
            // The path is quoted because the command is passed as a single string.
            Outcome r = bench.fenwick(std::string(command) + " '" + c.path + "'");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find("fenwick: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(changedFiles(before, snapshot(bench.root)), std::vector<std::string>{});  // board, user state, files
}

// Malformed command lines: one line, non-zero exit, nothing changed.
TEST_F(FenwickFront, MalformedArgumentsAreOneLineAndChangeNothing) {
    const std::string cap = bench.capsule("--version 0x0811");
    const fs::path asFile = bench.root / "state-file";
    std::ofstream(asFile) << "not a directory\n";
    struct Case {
        std::string args, env, message;
        int status;
    } cases[] = {
        {"--caller-id 0xZZ info", "", "--caller-id 0xZZ: expected a number 0..0xFFFFFFFF", 2},
        {"--caller-id 0x1FFFFFFFF info", "", "--caller-id 0x1FFFFFFFF: expected a number", 2},
        {"--caller-id -1 info", "", "--caller-id -1: expected a number", 2},
        {"--caller-id abc info", "", "--caller-id abc: expected a number", 2},
        {"--caller-id '' info", "", "--caller-id : expected a number", 2},
        {"--caller-id", "", "--caller-id", 2},
        {"update", "", "FILE.CAP is required", 2},
        {"backup", "", "FILE is required", 2},
        {"--bogus info", "", "--bogus", 2},
        {"info --yes", "", "--yes", 2},
        {"frobnicate", "", "frobnicate", 2},
        {"--flag nope check " + cap, "", "--flag nope: unknown flag", 2},
        {"check " + cap + " extra", "", "extra", 2},
        {"--state " + asFile.string() + " info", "", "state-file: not a directory", 1},
        {"--state " + (bench.root / "none").string() + " info", "", "none: no such directory (make a board there with `vboard init ", 1},
        {"--state " + bench.userState().string() + " update " + cap, "", "user-state: holds no board (make a board there with `vboard init ", 1},
        {"info", "VBOARD_STATE=" + (bench.root / "none").string(), "VBOARD_STATE " + (bench.root / "none").string() + ": no such directory", 1},
        {"info", "VBOARD_STATE=" + asFile.string(), "state-file: not a directory", 1},
        {"check " + (bench.root / "none.cap").string(), "", "none.cap: No such file or directory", 1},
        {"backup " + bench.root.string(), "", ": a directory, not a file", 1},
    };
    const auto before = snapshot(bench.root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = bench.fenwick(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("fenwick: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The same under --json: one object on stdout with the error and a numeric status.
        Outcome j = bench.fenwick("--json " + c.args, c.env);
        EXPECT_EQ(j.status, c.status);
        auto parsed = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << j.out;
        EXPECT_NE(parsed.value("error", "").find(c.message), std::string::npos) << j.out;
        EXPECT_TRUE(parsed["status"].is_number()) << j.out;
    }
    EXPECT_EQ(changedFiles(before, snapshot(bench.root)), std::vector<std::string>{});
}

// Help wins even after a complete and confirmed update command. The snapshot proves it: had the
// update run before the help was printed, the board's files would differ.
TEST_F(FenwickFront, HelpAndVersionGoToStdoutAndRunNothing) {
    const std::string cap = bench.capsule("--version 0x0811");
    const auto before = snapshot(bench.root);
    struct Case {
        std::string args, expect;
    } cases[] = {
        {"--help", "--caller-id"},
        {"--help", "backup-volume, clear-nv"},  // flag names listed
        {"--version", "fenwick 1.1"},
        {"update --help", "--allow-reinstall"},
        {"update " + cap + " --yes --help", "--discard-recovery"},
        {"backup --help", "--force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = bench.fenwick(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(changedFiles(before, snapshot(bench.root)), std::vector<std::string>{});
}

// The update is there to make the two versions differ. The library still reports 08.10, which it
// was built for, while the board reports 08.20, so an info command that printed one of them twice
// would fail.
TEST_F(FenwickFront, InfoShowsTheLibraryBuildAndTheRunningFirmware) {
    const std::string cap = bench.capsule("--version 0x0820 --board-seed 0");
    ASSERT_EQ(bench.fenwick("update --yes " + cap).status, 0);
    Outcome r = bench.fenwick("info");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("library built for  KORAL-X100-EDGE-M2, customer ORVA, firmware 08.10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("running firmware   08.20 of 02/22/2023, KORAL-X100-EDGE-M2, customer ORVA, project R2718"),
              std::string::npos)
        << r.out;
    auto j = nlohmann::json::parse(bench.fenwick("--json info").out);
    EXPECT_EQ(j["library"]["builtForVersion"], "08.10");
    EXPECT_EQ(j["running"]["version"], "08.20");
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["interruptedUpdate"], false);
}

// Older and same versions need their flags; no terminal and no --yes: no write.
TEST_F(FenwickFront, UpdateIsConfirmedAndVersionsAreChecked) {
    // Three capsules around the board's own 08.10: one below it, one equal and one above.
    const std::string older = bench.capsule("--version 0x0809"), same = bench.capsule("--version 0x0810"),
                      newer = bench.capsule("--version 0x0811");
    // The last case shows that --allow-reinstall does not cover an older version; each flag lifts
    // its own refusal and no other. The newer capsule passes the version check and stops at the
    // missing confirmation.
    struct Case {
        std::string args, message;
        int status;
    } cases[] = {
        {"update " + older + " --yes", "capsule 08.09 is older than the running firmware 08.10; pass --allow-older", 1},
        {"update " + same + " --yes", "capsule 08.10 is the running version; pass --allow-reinstall", 1},
        {"update " + newer, "not confirmed: answer on a terminal, or pass --yes", 1},
        {"update " + older + " --yes --allow-reinstall", "older than the running firmware", 1},
    };
    const auto flash = bench.flash();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = bench.fenwick(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal has to come before any preparation for the write. An unchanged flash is not
        // enough, because a leftover recovery file would make the next command report an
        // interrupted update.
        EXPECT_EQ(bench.flash(), flash);
        EXPECT_FALSE(fs::exists(bench.recoveryFile()));
    }
    // What the user is shown before the write.
    Outcome r = bench.fenwick("update " + newer);
    // The summary is printed even though this run ends without confirmation, so the user can see
    // what would change before deciding.
    EXPECT_NE(r.out.find("update 08.10 -> 08.11, model KORAL-X100-EDGE-M2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("regions that change: NVRAM, NVRAM_BACKUP, FV_DATA, FV_US_MAIN, FV_MAIN,"), std::string::npos)
        << r.out;
    for (const char* args : {"update --yes --allow-older ", "update --yes --allow-reinstall "}) {
        const std::string& cap = std::string(args).find("older") != std::string::npos ? older : same;
        Outcome ok = bench.fenwick(args + cap);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_NE(ok.out.find("BIOS update successfully completed. "), std::string::npos);
    }
}

// What refuses a capsule whatever the flags (model, customer, project, a
// missing tag, the signature) is said first, once, before the version
// guards; check shows the versions and warns of an image that refuses later
// updates as update does.
TEST_F(FenwickFront, TheRealReasonFirstAndOnce) {
    struct Case {
        std::string args;
        const char* first;  // the error line (stderr), or the warning for check
        const char* message; // the library's message on stdout, once; nullptr: none
        int status;
    } cases[] = {
        {"update " + bench.capsule("--model OTHER-BOARD --version 0x0810") + " --yes",
         "fenwick: refused: the capsule is for board model OTHER-BOARD; this board's is KORAL-X100-EDGE-M2 "
         "(UPDATE_STATUS_MODEL_MISMATCH)",
         "The new image is for another board model.", 1},
        {"update " + bench.capsule("--model OTHER-BOARD --version 0x0809") + " --yes --allow-reinstall",
         "fenwick: refused: the capsule is for board model OTHER-BOARD", "The new image is for another board model.", 1},
        {"update " + bench.capsule("--no-tag --version 0x0811") + " --yes",
         "fenwick: refused: the capsule's image carries no identity tag, so it fits no board "
         "(UPDATE_STATUS_TAG_NOT_FOUND)",
         "The new image has no identity tag.", 1},
        {"update " + bench.capsule("--customer OTHER --version 0x0811") + " -y",
         "fenwick: refused: the capsule is for customer OTHER; this board's is ORVA (UPDATE_STATUS_CUSTOMER_MISMATCH)",
         "The new image is for another customer.", 1},
        {"update " + bench.capsule("--version 0x0811 --broken tampered") + " --yes",
         "fenwick: refused: the capsule's signature does not verify", "Security verification failed.", 1},
        {"check " + bench.capsule("--version 0x0811 --refusal 1"),
         "fenwick: warning: the new firmware's identity tag refuses later updates", nullptr, 0},
        {"update " + bench.capsule("--version 0x0809") + " --yes",
         "fenwick: capsule 08.09 is older than the running firmware 08.10; pass --allow-older to install it", nullptr, 1},
        {"update " + bench.capsule("--version 0x0810") + " --yes",
         "fenwick: capsule 08.10 is the running version; pass --allow-reinstall to write it again", nullptr, 1},
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const auto flash = bench.flash();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = bench.fenwick(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> said;
        std::istringstream err(r.err);
        for (std::string l; std::getline(err, l);)
            if (l.rfind("fenwick: ", 0) == 0) said.push_back(l);
        ASSERT_EQ(said.size(), 1u) << r.err;
        EXPECT_EQ(said[0].rfind(c.first, 0), 0u) << said[0];
        EXPECT_EQ(count(r.out + r.err, "--allow-"), std::string(c.first).find("--allow-") != std::string::npos ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(count(r.out + r.err, c.message), 1u) << r.out << r.err;
        }
        EXPECT_EQ(bench.flash(), flash) << "nothing was written";
    }
    const Outcome check = bench.fenwick("check " + bench.capsule("--version 0x0811 --refusal 1"));
    EXPECT_EQ(check.out.rfind("check 08.10 -> 08.11, model KORAL-X100-EDGE-M2\n", 0), 0u) << check.out;
}

// stdout and stderr into one pipe: every line where it happened, the
// summary after the check, the bar after the notice, the result last.
TEST_F(FenwickFront, LinesKeepTheirOrderInAPipe) {
    const std::string capsule = bench.capsule("--version 0x0811");
    const Outcome r = bench.tool("{ env -u VBOARD_TRACE XDG_STATE_HOME='" + bench.userState().string() +
                                 "' VBOARD_STATE='" + bench.board() + "' " + FENWICK_FRONT_PATH + " update " + capsule +
                                 " --yes 2>&1; }");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t at = 0;
    for (const char* line : {"checking: passed", "update 08.10 -> 08.11, model KORAL-X100-EDGE-M2", "regions that change: ",
                             "fenwick: writing the flash", "update: 100%", "BIOS update successfully completed. ",
                             "UPDATE_STATUS_OK (0x00000000)"}) {
        const size_t next = r.out.find(line, at);
        ASSERT_NE(next, std::string::npos) << "\"" << line << "\" not after the line before it in:\n" << r.out;
        at = next;
    }
    EXPECT_EQ(r.out.find("100%"), r.out.find("update: 100%") + std::strlen("update: ")) << "100 % only once, at the end";
}

// A capsule whose new firmware refuses later updates is written only after
// the user is told.
TEST_F(FenwickFront, NewFirmwareThatRefusesUpdatesIsAnnounced) {
    // The first update must succeed and warn on stderr. The lock belongs to the new firmware, so
    // it takes effect from the next update on.
    const std::string locking = bench.capsule("--version 0x0811 --refusal 1");
    Outcome r = bench.fenwick("update " + locking + " --yes");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the new firmware's identity tag refuses later updates"), std::string::npos) << r.err;
    // 08.12 is newer than the 08.11 now running, so the version check lets it through and the
    // refusal comes from the lock. It appears on stdout as a status name with its code.
    Outcome later = bench.fenwick("update " + bench.capsule("--version 0x0812") + " --yes");
    EXPECT_EQ(later.status, 1);
    EXPECT_NE(later.out.find("UPDATE_STATUS_IMAGE_OUTDATED (0x80000005)"), std::string::npos) << later.out;
}

// A plan for a tampered capsule would describe a write that cannot happen, so the checks run first
// and no region line may be printed. The good capsule then shows that the plan does appear once
// they pass.
TEST_F(FenwickFront, PlanRunsTheCapsuleChecksFirst) {
    Outcome tampered = bench.fenwick("plan " + bench.capsule("--version 0x0811 --broken tampered"));
    EXPECT_EQ(tampered.status, 1);
    EXPECT_NE(tampered.out.find("UPDATE_STATUS_SECURITY (0x80001002)"), std::string::npos) << tampered.out;
    EXPECT_EQ(tampered.out.find("region "), std::string::npos) << tampered.out;  // no plan printed
    Outcome good = bench.fenwick("plan " + bench.capsule("--version 0x0811"));
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.out.find("FV_MAIN"), std::string::npos) << good.out;
}

TEST_F(FenwickFront, BackupSaysWhyAndKeepsExistingFiles) {
    // The path does not exist at first, which lets the test check that a refused backup leaves no
    // empty or partial file behind.
    const fs::path out = bench.root / "backup.bin";
    Outcome refused = bench.fenwick("backup " + out.string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("enforces signed update"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("a board without signed update allows a backup"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(out));

    // The board is powered off before its profile is changed; the next command then works with a
    // board that does not enforce signed update.
    bench.powerOff(bench.board());
    std::ofstream(fs::path(bench.board()) / "profile.json") << R"({"flash": {"signedUpdate": false}})";
    Outcome ok = bench.fenwick("backup " + out.string());
    ASSERT_EQ(ok.status, 0) << ok.err;
    const auto flash = bench.flash();
    const std::string saved = readFile(out);
    // The backup is the flash content byte for byte, with no header added. Its 25165824 bytes are
    // 0x1800000.
    EXPECT_EQ(saved, std::string(flash.begin(), flash.end()));
    // The digest is computed here from the board's flash and not from the saved file, so the
    // printed line also vouches for what was read.
    const std::string digest = fenwick_tool::sha256Hex(flash.data(), flash.size());
    EXPECT_NE(ok.out.find("wrote " + out.string() + ": 25165824 bytes, SHA-256 " + digest), std::string::npos) << ok.out;

    // The backup is replaced by four bytes of other content, so an overwrite would be plain to
    // see. Without --force the file must keep them; with it the file must again equal the first
    // backup.
    std::ofstream(out) << "mine";
    Outcome kept = bench.fenwick("backup " + out.string());
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("exists already; pass --force"), std::string::npos) << kept.err;
    EXPECT_EQ(readFile(out), "mine");
    EXPECT_EQ(bench.fenwick("backup --force " + out.string()).status, 0);
    EXPECT_EQ(readFile(out), saved);
}

// A power cut armed from outside with the board tool, mid-update; the next
// commands name the interrupted update, and the same capsule completes it
// with the board's records, as an uninterrupted update would have left them.
TEST_F(FenwickFront, InterruptedUpdateIsNamedAndCompletedWithTheSameCapsule) {
    const std::string cap = bench.capsule("--version 0x0811");
    const std::string other = bench.capsule("--version 0x0812");
    // The uninterrupted result, on a copy of the board.
    const std::string reference = (bench.root / "reference").string();
    fs::copy(bench.board(), reference);
    ASSERT_EQ(bench.fenwick("update --yes " + cap, "VBOARD_STATE=" + reference).status, 0);
    const std::string want = readFile(fs::path(reference) / "flash.bin");

    // Cut while FV_BACKUP's SICF store is erased (the update's 5657th
    // erase or program erases its first chunk): the board's own records are
    // only in the recovery file then.
    // Armed on the running board process, which every program driving the
    // directory talks to.
    ASSERT_EQ(bench.tool(std::string(VBOARD_PATH) + " run " + bench.board() + " --detach").status, 0);
    Outcome armed = bench.tool(std::string(VBOARD_PATH) + " fault " + bench.board() + " power-cut --after-flash-ops 5657");
    ASSERT_EQ(armed.status, 0) << armed.err;
    Outcome cut = bench.fenwick("update --yes " + cap);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("the update did not complete"), std::string::npos) << cut.err;
    EXPECT_TRUE(fs::exists(bench.recoveryFile()));
    const auto cutFlash = bench.flash();
    ASSERT_EQ(std::count(cutFlash.begin() + 0x864000, cutFlash.begin() + 0x865000, 0xFF), 0x1000);
    // The cut powered the board off; the next program powers it up.
    EXPECT_NE(readFile(fs::path(bench.board()) / "board.log").find("powered off (power cut)"), std::string::npos);

    // The copy made before the cut is another board: nothing of this
    // board's interrupted update is said there, nor holds its update up.
    const auto second = nlohmann::json::parse(bench.fenwick("--json info", "VBOARD_STATE=" + reference).out);
    EXPECT_EQ(second["interruptedUpdate"], false) << second.dump();
    EXPECT_FALSE(second.contains("notices")) << second.dump();
    Outcome secondUpdate = bench.fenwick("update --yes " + other, "VBOARD_STATE=" + reference);
    EXPECT_EQ(secondUpdate.status, 0) << secondUpdate.err;
    EXPECT_TRUE(fs::exists(bench.recoveryFile())) << "another board's update removed this board's recovery file";
    bench.powerOff(reference);

    const std::string notice =
        "fenwick: the last update was interrupted: run `fenwick update` again with the same capsule, or restore with "
        "`vboard flash write`\n";
    Outcome info = bench.fenwick("info");
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err.rfind(notice, 0), 0u) << info.err;
    auto j = nlohmann::json::parse(bench.fenwick("--json info").out);
    EXPECT_EQ(j["interruptedUpdate"], true);
    EXPECT_EQ(j["notices"][0], notice.substr(9, notice.size() - 10));

    Outcome refused = bench.fenwick("update --yes " + other);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is pending: run `fenwick update` with that capsule"), std::string::npos) << refused.err;

    Outcome done = bench.fenwick("update --yes " + cap);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.err.find("the interrupted update is complete"), std::string::npos) << done.err;
    EXPECT_EQ(readFile(fs::path(bench.board()) / "flash.bin"), want);
    EXPECT_FALSE(fs::exists(bench.recoveryFile()));
    EXPECT_EQ(bench.fenwick("info").err, "");
}

TEST_F(FenwickFront, AnotherCapsuleAfterGivingUpTheRecovery) {
    const std::string cap = bench.capsule("--version 0x0811"), other = bench.capsule("--version 0x0812");
    // The cut is armed after 0 flash operations, and the recovery file must exist all the same. It
    // therefore has to be written before the flash is changed, or a cut at the first erase would
    // leave nothing to recover from.
    ASSERT_EQ(bench.tool(std::string(VBOARD_PATH) + " fault " + bench.board() + " power-cut --after-flash-ops 0").status, 0);
    EXPECT_EQ(bench.fenwick("update --yes " + cap).status, 1);
    ASSERT_TRUE(fs::exists(bench.recoveryFile()));
    // The flag is the explicit way out of a pending recovery. The discard is reported on stderr,
    // so the user learns that the earlier update can no longer be completed from that file.
    Outcome r = bench.fenwick("update --yes --discard-recovery " + other);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("discarded the recovery file"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(bench.recoveryFile()));
}

// Another program holds the board's session: an update is refused at once
// with one line naming the holder, and writes nothing.
TEST_F(FenwickFront, AnUpdateWhileAnotherProgramHoldsTheBoardIsRefusedAtOnce) {
    const std::string cap = bench.capsule("--version 0x0811");
    const fs::path said = bench.root / "holder.txt";
    FILE* holder = popen(("env VBOARD_STATE='" + bench.board() + "' " + BOARD_TOOLS_PROBE_PATH +
                          " hold 'torvik load (pid 4242)' >'" + said.string() + "'")
                             .c_str(),
                         "w");
    ASSERT_TRUE(holder);
    for (int i = 0; i < 5000 && readFile(said).empty(); ++i) usleep(1000);  // the board process keeps real time
    ASSERT_EQ(readFile(said), "granted\n");
    const auto before = bench.flash();
    for (const std::string& command : {"update --yes " + cap, "check " + cap, "backup " + (bench.root / "b.bin").string()}) {
        Outcome r = bench.fenwick(command);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^fenwick: the board is busy: torvik load \\(pid 4242\\) since "
                                                        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]; nothing was written")))
            << r.err;
    }
    EXPECT_EQ(bench.flash(), before);
    EXPECT_EQ(bench.fenwick("info").status, 0) << "info only reads";
    pclose(holder);
    EXPECT_EQ(bench.fenwick("update --yes " + cap).status, 0);
}

// A recovery file that is not what fenwick wrote stops no command that does
// not need it; an update names it and sets it aside only when told to.
TEST_F(FenwickFront, AnUnreadableRecoveryFileIsSaidAndSetAsideOnlyWhenTold) {
    const std::string cap = bench.capsule("--version 0x0811");
    // The board's records directory, named by its identity.
    Outcome id = bench.tool("env VBOARD_STATE='" + bench.board() + "' " + BOARD_TOOLS_PROBE_PATH + " identity");
    ASSERT_EQ(id.out.rfind("identity ", 0), 0u) << id.out;
    fs::create_directories(fs::path(bench.board()) / "records" / id.out.substr(9, 32));
    std::ofstream(bench.recoveryFile()) << R"({"format": "2", "capsule": null})";
    const auto info = nlohmann::json::parse(bench.fenwick("--json info").out);
    EXPECT_EQ(info["status"], 0);
    ASSERT_TRUE(info.contains("notices") && info["notices"].is_array()) << info.dump();
    EXPECT_NE(info["notices"][0].get<std::string>().find(bench.recoveryFile().string() + ": format: a whole number"),
              std::string::npos)
        << info.dump();
    Outcome refused = bench.fenwick("update --yes " + cap);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lines(refused.err), 1u) << refused.err;
    EXPECT_NE(refused.err.find("pass --discard-recovery to set it aside"), std::string::npos) << refused.err;
    Outcome r = bench.fenwick("update --yes --discard-recovery " + cap);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(bench.recoveryFile().string() + ".broken"));
}

// A symbolic link in place of the recovery file is never followed: an
// interrupted update's real recovery file it points at is neither named
// nor resumed from, nor changed; the link is said, and an update with
// --discard-recovery sets the link aside, not its target.
TEST_F(FenwickFront, ALinkInPlaceOfTheRecoveryFileIsNeverFollowed) {
    const std::string cap = bench.capsule("--version 0x0811");
    ASSERT_EQ(bench.tool(std::string(VBOARD_PATH) + " fault " + bench.board() + " power-cut --after-flash-ops 0").status, 0);
    EXPECT_EQ(bench.fenwick("update --yes " + cap).status, 1);
    ASSERT_TRUE(fs::exists(bench.recoveryFile()));
    const fs::path target = fs::path(bench.board()).parent_path() / "elsewhere-recovery.json";
    fs::rename(bench.recoveryFile(), target);
    const std::string kept = readFile(target);
    fs::create_symlink(target, bench.recoveryFile());
    const auto info = nlohmann::json::parse(bench.fenwick("--json info").out);
    ASSERT_TRUE(info.contains("notices") && info["notices"].is_array()) << info.dump();
    EXPECT_NE(info["notices"][0].get<std::string>().find("symbolic link, which is never followed"), std::string::npos)
        << info.dump();
    EXPECT_EQ(info["interruptedUpdate"], false) << info.dump();
    Outcome r = bench.fenwick("update --yes --discard-recovery " + cap);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(bench.recoveryFile().string() + ".broken"));
    EXPECT_EQ(readFile(target), kept);
}

// A recovery file whose update did complete (as when the process ended
// between the last write and the file's removal): the board runs the
// capsule's tag, so nothing is named interrupted, and the file goes.
TEST_F(FenwickFront, TheRecoveryFileOfACompletedUpdateIsNotNamedAndIsRemoved) {
    const std::string cap = bench.capsule("--version 0x0811");
    ASSERT_EQ(bench.tool(std::string(VBOARD_PATH) + " fault " + bench.board() + " power-cut --after-flash-ops 0").status, 0);
    EXPECT_EQ(bench.fenwick("update --yes " + cap).status, 1);
    ASSERT_TRUE(fs::exists(bench.recoveryFile()));
    const std::string kept = readFile(bench.recoveryFile());
    ASSERT_EQ(bench.fenwick("update --yes " + cap).status, 0);
    ASSERT_FALSE(fs::exists(bench.recoveryFile()));
    std::ofstream(bench.recoveryFile()) << kept;
    Outcome info = bench.fenwick("info");
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err.find("interrupted"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("has completed: removed " + bench.recoveryFile().string()), std::string::npos) << info.err;
    EXPECT_FALSE(fs::exists(bench.recoveryFile()));
    EXPECT_EQ(bench.fenwick("info").err, "");
}

}  // namespace
}  // namespace fenwick_test
