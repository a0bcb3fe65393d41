// The files the front ends keep and read, without a board: the checked JSON
// reader over hostile text (one line naming the file and the place, never an
// exception), and the history of changes with many writers at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tools/common/json_file.h"
#include "tools/torvik/change_history.h"

namespace {

namespace fs = std::filesystem;
using torvik::ChangeHistory;
using torvik::ChangeRecord;

struct ParseCase {
    const char* what;
    std::string text;
    const char* error;  // after "NAME: "; empty: parses
};

TEST(JsonFile, HostileTextIsOneLineNamingThePlace) {
    // An exponent past a double's range is refused, but the 30-digit integer parses because its
    // size still fits one. The truncated text is 42 characters long, so its error is at column 43,
    // just past the end. A line break inside a key is shown escaped, which keeps the message on
    // one line.
    const ParseCase cases[] = {
        {"a number past a double", R"({"items": [{"value": 1e400}]})", "not JSON: items[0].value: number overflow parsing '1e400'"},
        {"a negative one", R"({"a": {"b": -1e999}})", "not JSON: a.b: number overflow parsing '-1e999'"},
        {"deep nesting", std::string(100000, '['), "]: nested deeper than 32 levels"},
        {"truncated", R"({"format": "torvik-settings-2", "items": [)", "not JSON: items: parse error at line 1, column 43"},
        {"not UTF-8", "{\"a\": \"\xFF\"}", "not JSON: a: parse error at line 1, column 8"},
        {"empty", "", "not JSON: parse error at line 1, column 1"},
        {"a key with a line break", "{\"a\\nb\": 1e400}", "not JSON: a\\nb: number overflow"},
        {"a big integer", R"({"a": 123456789012345678901234567890})", ""},
        {"nesting at the bound", std::string(32, '[') + std::string(32, ']'), ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto doc = json_file::Parse(c.text, "f.json", error);
        if (*c.error == 0) {
            EXPECT_TRUE(doc) << error;
            continue;
        }
        EXPECT_FALSE(doc);
        EXPECT_EQ(error.rfind("f.json: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    std::string error;
    // 20 MiB is over the 16 MiB limit, and getting the size message rather than a syntax error
    // shows that the length is checked first.
    EXPECT_FALSE(json_file::Parse(std::string(20u << 20, ' '), "f.json", error));
    EXPECT_EQ(error, "f.json: 20971520 bytes, more than this file may hold (16777216)");
}

TEST(JsonFile, FieldsCheckTypeAndRangeAndKeepTheFirstError) {
    std::string error;
    const auto doc = json_file::Parse(R"({"n": 300, "s": "x", "h": "0aFf", "a": [true], "neg": -5, "big": 1e300})", "f.json", error);
    ASSERT_TRUE(doc) << error;
    json_file::Field f(*doc, "f.json", error);
    EXPECT_EQ(f["n"].unsignedInteger(1000), 300u);
    EXPECT_EQ(f["neg"].integer(-10, 10), -5);
    EXPECT_EQ(f["h"].hexBytes(2), (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(f["a"][size_t(0)].flag(), true);
    EXPECT_EQ(f["s"].text(), "x");
    EXPECT_FALSE(f.failed());
    // Stepping through a missing member is not an error by itself: missing.deeper fails when
    // text() asks for a value, and the message carries the whole path. Numbers out of range are
    // refused, not wrapped: 300 does not become 44 under a limit of 255, nor -5 a large unsigned
    // value.
    struct Bad {
        std::function<bool(const json_file::Field&)> read;
        const char* error;
    } bad[] = {
        {[](const json_file::Field& f) { return f["n"].unsignedInteger(255).has_value(); },
         "f.json: n: a whole number from 0 to 255 is expected, not 300"},
        {[](const json_file::Field& f) { return f["neg"].unsignedInteger(10).has_value(); },
         "f.json: neg: a whole number from 0 to 10 is expected, not -5"},
        {[](const json_file::Field& f) { return f["big"].integer(0, 10).has_value(); },
         "f.json: big: a whole number from 0 to 10 is expected, not 1e+300"},
        {[](const json_file::Field& f) { return f["s"].flag().has_value(); },
         "f.json: s: true or false is expected, not the text \"x\""},
        {[](const json_file::Field& f) { return f["missing"]["deeper"].text().has_value(); },
         "f.json: missing.deeper: text of at most 4096 characters is expected, and the field is missing"},
        {[](const json_file::Field& f) { return f["a"][size_t(3)].flag().has_value(); },
         "f.json: a[3]: true or false is expected, and the field is missing"},
        {[](const json_file::Field& f) { return f["h"].hexBytes(3).has_value(); },
         "f.json: h: hexadecimal text of 3 bytes is expected, not the text \"0aFf\""},
        {[](const json_file::Field& f) { return f["a"].object(); }, "f.json: a: an object is expected, not an array"},
    };
    for (const Bad& b : bad) {
        std::string e;
        // Each case gets its own error text and reader, because the first failure stays and would
        // hide the next one. The reader writes through the reference it was given, so e can be
        // compared straight after the read.
        json_file::Field g(*doc, "f.json", e);
        EXPECT_FALSE(b.read(g));
        EXPECT_EQ(e, b.error);
        // Later reads still answer; the first error stays.
        EXPECT_TRUE(g["n"].unsignedInteger(1000).has_value());
        EXPECT_EQ(e, b.error);
    }
}

class History : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the removal clears what an earlier run
        // with the same id left. The directory is not made here, so the first record() has to
        // create it.
        dir = fs::temp_directory_path() / ("torvik-history-" + std::to_string(getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    ChangeHistory history() const { return ChangeHistory::InDirectory(dir.string(), "0123456789abcdef0123456789abcdef"); }
    // The time is left unset; record() has to fill it in.
    static ChangeRecord Change(uint32_t id, const std::string& after) {
        ChangeRecord c;
        c.program = "torvik";
        c.action = "set";
        c.id = id;
        c.label = "Fast Boot";
        c.before = "Disabled";
        c.after = after;
        c.stored = true;
        return c;
    }
    fs::path dir;
};

// Eight processes recording 25 changes each at once: every change is kept,
// each writer's in its own order.
TEST_F(History, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 8, kEach = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Opened after the fork, so each child has a history object of its own and the writers
            // meet only through the files.
            ChangeHistory h = history();
            for (int i = 0; i < kEach; ++i) {
                std::string error;
                if (!h.record({Change(uint32_t(w), std::to_string(i))}, error)) _exit(1);
            }
            // _exit skips the test framework's teardown, which in a child would delete the
            // directory the others are writing to, and does not flush output buffers copied from
            // the parent. The exit status is how the child reports failure.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string error;
    auto all = history().list(0, error);
    ASSERT_TRUE(all) << error;
    ASSERT_EQ(all->size(), size_t(kWriters * kEach));
    std::vector<int> next(kWriters, 0);
    for (const ChangeRecord& c : *all) {
        ASSERT_LT(c.id, uint32_t(kWriters));
        // Writers may interleave in any way, so each has its own counter: counting from 0, the
        // n-th entry seen from a writer must carry n. The check above keeps the index inside next.
        EXPECT_EQ(c.after, std::to_string(next[c.id]++)) << "writer " << c.id;
    }
    EXPECT_FALSE(fs::exists(history().path() + ".lock"));
}

TEST_F(History, KeepsTheNewestAndSetsABrokenFileAside) {
    ChangeHistory h = history();
    std::string error;
    std::vector<ChangeRecord> many;
    // With N = kHistoryEntries, changes 0 to N + 4 are recorded and the oldest five drop out,
    // leaving 5 to N + 4. Lists run oldest first, so the last three start at N + 2.
    for (size_t i = 0; i < torvik::kHistoryEntries + 5; ++i) many.push_back(Change(1, std::to_string(i)));
    ASSERT_TRUE(h.record(many, error)) << error;
    auto kept = h.list(0, error);
    ASSERT_TRUE(kept) << error;
    ASSERT_EQ(kept->size(), torvik::kHistoryEntries);
    EXPECT_EQ(kept->front().after, "5");
    EXPECT_EQ(h.list(3, error)->front().after, std::to_string(torvik::kHistoryEntries + 2));
    EXPECT_FALSE(kept->front().time.empty());

    // list() only reports the damage, while record() moves the damaged file aside and begins a new
    // one, which is why a single entry is found afterwards.
    std::ofstream(h.path(), std::ios::trunc) << R"({"format": "torvik-history-1", "entries": [{"time": 1e400}]})";
    EXPECT_FALSE(h.list(0, error));
    EXPECT_NE(error.find(h.path() + ": not JSON: entries[0].time: number overflow"), std::string::npos) << error;
    ASSERT_TRUE(h.record({Change(2, "Auto")}, error)) << error;
    EXPECT_NE(h.note().find("set aside as " + h.path() + ".broken"), std::string::npos) << h.note();
    EXPECT_TRUE(fs::exists(h.path() + ".broken"));
    auto fresh = h.list(0, error);
    ASSERT_TRUE(fresh) << error;
    ASSERT_EQ(fresh->size(), 1u);
    // The first 19 characters are left out because they hold the time, which differs from run to
    // run.
    EXPECT_EQ(torvik::ChangeRecordText(h.list(0, error)->front()).substr(19),
              "  torvik set  00000002 Fast Boot: Disabled \xE2\x86\x92 Auto  (stored)");
}

}  // namespace
