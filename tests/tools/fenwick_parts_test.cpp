// Parts of the updater front end on their own: the progress line, SHA-256,
// the tag fields it shows, the recovery file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/fenwick/capsule_file.h"
#include "tools/fenwick/progress.h"
#include "tools/fenwick/recovery.h"
#include "tools/fenwick/sha256.h"
#include "updater/flash_layout.h"

namespace {

using namespace fenwick_tool;

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        size_t repeat;
        const char* digest;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        std::string all;
        for (size_t i = 0; i < c.repeat; ++i) all += c.input;
        EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(all.data()), all.size()), c.digest) << c.input.substr(0, 8);
        // Fed in uneven pieces, the same digest.
        Sha256 h;
        // Pieces run from 1 to 97 bytes, so they start at varying places in a 64-byte block and
        // some span two blocks. The first are 1, 2, 4, 8, 16, 32 and 64 bytes, then 31, since 127
        // % 97 is 30. The empty input never enters the loop, so digest() is also checked with no
        // update() before it.
        for (size_t at = 0; at < all.size();) {
            size_t n = std::min<size_t>(all.size() - at, 1 + at % 97);
            h.update(reinterpret_cast<const uint8_t*>(all.data()) + at, n);
            at += n;
        }
        auto d = h.digest();
        EXPECT_EQ(toHex(d.data(), d.size()), c.digest);
    }
}

// The padding boundary: 55, 56 and 64 bytes give different, stable digests
// of one block, two blocks and two blocks.
TEST(Sha256, PaddingBoundaries) {
    // Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 just fills a block, 56 + 9 =
    // 65 spills into a second, and 64 bytes fill a block by themselves, leaving the second to
    // padding alone.
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        std::string a(c.length, 'a');
        EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(a.data()), a.size()), c.digest) << c.length;
    }
}

// The line on a terminal never reaches the last column, whatever the width;
// a pipe gets one line a second.
TEST(ProgressView, FitsTheTerminalAndPacesAPipe) {
    const uint32_t fvMain = fenwick::kRegionTable[fenwick::FindRegion("FV_MAIN")].offset;
    for (int width : {80, 120, 60, 40, 20}) {
        SCOPED_TRACE(width);
        ProgressView v(nullptr, true, width);
        v.start(4000, 100.0);
        // The third argument is the number of blocks still to write: 3000 of 4000 left means 1000
        // done, or 25%. They took the second from 100.0 to 101.0, so the rate is 4096000 bytes/s,
        // about 3.9 MiB/s, and the 3000 left need 3 s more.
        v.update(0x23, fvMain + 0x1000, 3000, 101.0);
        std::string line = v.line(101.0);
        EXPECT_LE(int(line.size()), width - 1);
        if (width >= 60) {
            EXPECT_NE(line.find(" 25%"), std::string::npos) << line;
            EXPECT_NE(line.find("FV_MAIN"), std::string::npos) << line;
            EXPECT_NE(line.find("3.9 MiB/s"), std::string::npos) << line;  // 1000 blocks of 4 KiB in 1 s
            EXPECT_NE(line.find("ETA 0:03"), std::string::npos) << line;
        }
    }
    ProgressView piped(nullptr, false, 80);
    piped.start(1000, 0.0);
    // The calls come every 0.1 s, yet the pipe gets lines only at about 0.1, 1.1, 2.1, 3.1 and 4.1
    // s. The last call, with no blocks left at 5.0 s, and finish() at the same moment together add
    // just one more.
    for (int i = 1; i <= 50; ++i) piped.update(0x23, fvMain, uint32_t(1000 - 20 * i), i * 0.1);  // 5 s
    piped.finish(5.0);
    EXPECT_EQ(piped.linesDrawn(), 6u);  // at 0.1 s, then each second, then the end
    // rfind from position 0 can match only at the start, so this checks a prefix. It also shows
    // that finish() without a second argument counts as verified.
    EXPECT_EQ(piped.line(5.0).rfind("update: 100%", 0), 0u) << piped.line(5.0);
}

// The last block written is not the update done: the bar stops at 99 %
// until the update is verified, and stays short of 100 % when it failed.
TEST(ProgressView, ReachesAHundredOnlyOnceVerified) {
    const uint32_t fvMain = fenwick::kRegionTable[fenwick::FindRegion("FV_MAIN")].offset;
    for (bool terminal : {true, false})
        for (bool verified : {true, false}) {
            SCOPED_TRACE(std::string(terminal ? "terminal" : "pipe") + (verified ? ", verified" : ", failed"));
            ProgressView v(nullptr, terminal, 80);
            v.start(1000, 0.0);
            v.update(0x23, fvMain, 0, 1.0);  // every block written
            EXPECT_NE(v.line(1.0).find(" 99%"), std::string::npos) << v.line(1.0);
            if (terminal) {
                EXPECT_NE(v.line(1.0).find(".] "), std::string::npos) << "the bar's last cell stays open";
            }
            v.finish(2.0, verified);
            // Comparing the search result with verified checks both directions: 100% must appear
            // after a verified finish and must not after a failed one.
            EXPECT_EQ(v.line(2.0).find("100%") != std::string::npos, verified) << v.line(2.0);
        }
}

// The rate is that of the last seconds, not the average since the start.
TEST(ProgressView, RateIsSmoothedOverTheLastSeconds) {
    ProgressView v(nullptr, false, 80);
    v.start(100000, 0.0);
    // The overall average would be 101 MiB in 20 s, about 5 MiB/s, so the expected 10.0 has to
    // come from the recent updates. Each later step writes 2560 blocks of 4 KiB, which is 10 MiB
    // in one second.
    v.update(0x23, 0x1000000, 100000 - 256, 10.0);  // 1 MiB in the first 10 s
    for (int i = 1; i <= 10; ++i) v.update(0x23, 0x1000000, uint32_t(100000 - 256 - 2560 * i), 10.0 + i);  // 10 MiB/s
    EXPECT_NE(v.line(20.0).find("10.0 MiB/s"), std::string::npos) << v.line(20.0);
}

TEST(TagInfo, FieldsAreReadWithinTheirRoom) {
    std::vector<uint8_t> image(fenwick::kImageSize, 0xFF);
    const auto& bb = fenwick::kRegionTable[fenwick::FindRegion("FV_BB")];
    const uint32_t file = bb.offset + 0xFF000, tag = file + 32;
    std::memcpy(image.data() + file, fenwick::kTagFileGuid, 16);
    // Filling the tag with 'A' leaves the text fields without a terminating zero, so the lengths
    // 60, 32 and 5 must come from the reader's own limits. The fill has to precede the signature
    // and version, which overwrite parts of it.
    std::memset(image.data() + tag, 'A', fenwick::kTagSize);
    std::memcpy(image.data() + tag, fenwick::kTagSignature, 9);
    // The low byte is stored first: 0x11 then 0x08 reads as 0x0811 and is shown as 08.11.
    image[tag + fenwick::kTagVersionOffset] = 0x11;
    image[tag + fenwick::kTagVersionOffset + 1] = 0x08;
    auto t = readTag(image.data());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->offset, tag);
    EXPECT_EQ(t->model, std::string(60, 'A'));
    EXPECT_EQ(t->customer, std::string(32, 'A'));
    EXPECT_EQ(t->project, "AAAAA");
    EXPECT_EQ(versionText(t->version), "08.11");
    EXPECT_EQ(t->refusal, 'A');
}

class RecoveryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/fenwick-recovery-XXXXXX";
        dir = mkdtemp(tmpl);
        // Only dir exists at this point; the directories below it are left for saveRecovery to
        // create.
        file = std::filesystem::path(dir) / "records" / "board" / kRecoveryFileName;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    std::filesystem::path file;
};

// A file that is not what fenwick wrote: every case is one error naming the
// file and the field, never an exception (the format as text or null once
// aborted every fenwick command).
TEST_F(RecoveryFile, RoundTripAndRefusedContents) {
    Recovery r;
    r.capsulePath = "new.cap";
    r.capsuleSha256 = std::string(64, 'a');
    r.capsuleTag.assign(fenwick::kTagSize, 0x33);
    r.board = "board";
    r.created = "2024-01-01T00:00:00Z";
    r.tagOffset = 0x17FF020;
    r.tagChunk.assign(0x1000, 0x11);
    r.sicfStore.assign(0x4000, 0x22);
    r.bsaOffset = 0xA91000;
    // The 2 after BSA_ matches the two bytes at the end; the "BSA_ record" case below raises it to
    // 9 and expects a refusal.
    r.bsaRecord = {'B', 'S', 'A', '_', 2, 0, 0, 0, 0xAB, 0xCD};
    std::string error;
    ASSERT_TRUE(saveRecovery(file, r, error)) << error;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
    auto back = loadRecovery(file, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->capsuleSha256, r.capsuleSha256);
    EXPECT_EQ(back->capsuleTag, r.capsuleTag);
    EXPECT_EQ(back->tagChunk, r.tagChunk);
    EXPECT_EQ(back->sicfStore, r.sicfStore);
    EXPECT_EQ(back->bsaRecord, r.bsaRecord);
    EXPECT_EQ(*back->bsaOffset, *r.bsaOffset);

    const std::string good = [&] {
        std::ifstream f(file);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    // Each case swaps the first match of from in the good file for to; an empty to cuts the file
    // off there instead. Some values pass the range check and fail a later one: format 3 is within
    // 1 to 1073741824, and offset 25165800 is below 25165824 but leaves just 24 bytes, fewer than
    // the tag's 60-character model alone. The sicfStore case drops two hex digits, so the text
    // holds 16383 bytes, not 16384.
    struct Case {
        const char* what;
        std::string from, to;
        const char* error;  // after "FILE: "
    } cases[] = {
        {"another format", "\"format\": 2", "\"format\": 3", "not a recovery file of this front end (format)"},
        {"format as text", "\"format\": 2", "\"format\": \"2\"", "format: a whole number from 1 to"},
        {"format null", "\"format\": 2", "\"format\": null", "format: a whole number from 1 to 1073741824 is expected, not null"},
        {"tag offset", "\"offset\": 25161760", "\"offset\": 25165800", "not a recovery file of this front end (tag offset)"},
        {"offset out of a double's range", "\"offset\": 25161760", "\"offset\": 1e400",
         "not JSON: tag.offset: number overflow parsing '1e400'"},
        {"offset negative", "\"offset\": 25161760", "\"offset\": -1", "tag.offset: a whole number from 0 to 25165824"},
        {"sizes", "\"sicfStore\": \"2222", "\"sicfStore\": \"22", "sicfStore: hexadecimal text of 16384 bytes is expected"},
        {"BSA_ record", "\"record\": \"4253415f02000000abcd\"", "\"record\": \"4253415f09000000abcd\"",
         "not a recovery file of this front end (BSA_ record)"},
        {"missing field", "\"sha256\"", "\"sha\"", "capsule.sha256: text of at most 64 characters is expected, and the field is missing"},
        {"wrong type", "\"board\": \"board\"", "\"board\": {\"a\": 1}", "board: text of at most 64 characters is expected, not an object"},
        {"deep nesting", "\"board\": \"board\"", "\"board\": " + std::string(100000, '[') + std::string(100000, ']'),
         "not JSON: board[0][0][0]: nested deeper than 4 levels"},
        {"truncated", "\"created\"", "", "not JSON: parse error at line 9, column 2: syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        auto at = text.find(c.from);
        // The from texts depend on the spacing and number format that saveRecovery writes. If
        // those change, the test stops here instead of handing npos to resize or replace.
        ASSERT_NE(at, std::string::npos) << c.from << " in " << text.substr(0, 300);
        if (c.to.empty()) text.resize(at);
        else text.replace(at, c.from.size(), c.to);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before loadRecovery opens it.
        std::ofstream(file, std::ios::trunc) << text;
        error.clear();
        EXPECT_FALSE(loadRecovery(file, error));
        EXPECT_EQ(error.rfind(file.string() + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // Parsed, 2 MiB of spaces would be a syntax error; the message expected is about size, so the
    // limit has to apply before parsing.
    std::ofstream(file, std::ios::trunc) << std::string(2u << 20, ' ');
    error.clear();
    EXPECT_FALSE(loadRecovery(file, error));
    EXPECT_NE(error.find("more than this file may hold"), std::string::npos) << error;
    ASSERT_TRUE(removeRecovery(file, error));
    // A missing file yields no recovery either, so the empty error is what tells "none pending"
    // from a file that was refused.
    error.clear();
    EXPECT_FALSE(loadRecovery(file, error));
    EXPECT_EQ(error, "");  // none pending
}

}  // namespace
