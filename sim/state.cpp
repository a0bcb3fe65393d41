#include "sim/state.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sim {

StateDir::StateDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::string StateDir::describe(const std::string& file) const {
    return persistent() ? (dir_ / file).string() : file + " (in memory)";
}

std::optional<std::string> StateDir::read(const std::string& file) const {
    if (!persistent()) {
        auto it = memory_.find(file);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }
    std::ifstream in(dir_ / file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void StateDir::write(const std::string& file, const std::string& contents) {
    if (!persistent()) {
        memory_[file] = contents;
        return;
    }
    writeFileAtomically(dir_ / file, contents);
}

void writeFileAtomically(const std::filesystem::path& path, const std::string& contents, bool durable) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    std::FILE* f = std::fopen(temp.string().c_str(), "wb");
    if (!f) throw StateError(path.string() + ": cannot write " + temp.string());
    bool ok = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    ok = std::fflush(f) == 0 && ok;
#if defined(_WIN32)
    ok = (!durable || _commit(_fileno(f)) == 0) && ok;
#else
    ok = (!durable || ::fsync(fileno(f)) == 0) && ok;
#endif
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::remove(temp.string().c_str());
        throw StateError(path.string() + ": write failed");
    }
#if defined(_WIN32)
    // rename() does not replace an existing file on Windows.
    ok = MoveFileExW(temp.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    ok = std::rename(temp.string().c_str(), path.string().c_str()) == 0;
#endif
    if (!ok) {
        std::remove(temp.string().c_str());
        throw StateError(path.string() + ": cannot replace the file");
    }
}

}  // namespace sim
