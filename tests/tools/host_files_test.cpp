// The front ends' own files: a write never goes through a link planted
// beside the file (a journal, an undo or a recovery file in a directory
// another user could write into).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>

#include "tools/common/host_files.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(WriteFileSafely, NeverWritesThroughAPlantedLink) {
    const fs::path dir = fs::temp_directory_path() / ("host-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path victim = dir / "victim", file = dir / "journal.json";
    std::ofstream(victim) << "another file\n";
    ::chmod(victim.c_str(), 0644);
    // Where a temporary file of a fixed name would go.
    fs::create_symlink(victim, dir / "journal.json.tmp");
    std::string error;
    ASSERT_TRUE(host_files::WriteFileSafely(file.string(), "{\"new\": 1}\n", error)) << error;
    EXPECT_EQ(readText(file), "{\"new\": 1}\n");
    EXPECT_EQ(readText(victim), "another file\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::is_symlink(file)) << "the file is a file of its own";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 3u) << "a temporary file was left behind";
    fs::remove_all(dir);
}

// The front ends' own state directory is their user's alone.
TEST(UserStateDir, ThatOthersCanWriteIsRefused) {
    const fs::path root = fs::temp_directory_path() / ("host-state-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "torvik");
    const char* saved = getenv("XDG_STATE_HOME");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", root.c_str(), 1);
    std::string error;
    ::chmod((root / "torvik").c_str(), 0755);
    EXPECT_EQ(host_files::UserStateDir("torvik", error), (root / "torvik").string()) << error;
    ::chmod((root / "torvik").c_str(), 0777);
    EXPECT_FALSE(host_files::UserStateDir("torvik", error));
    EXPECT_NE(error.find("chmod go-w " + (root / "torvik").string()), std::string::npos) << error;
    if (saved) ::setenv("XDG_STATE_HOME", restore.c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(root);
}

}  // namespace
