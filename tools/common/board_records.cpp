#include "tools/common/board_records.h"

#include <stdlib.h>

#include "sim/kalo/board_location.h"

#include "tools/common/board_link.h"
#include "tools/common/host_files.h"

namespace board_records {

namespace {

#if defined(_WIN32)
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparator = "/";
#endif

}  // namespace

Place At(const std::string& stateDir, const std::string& identity) {
    std::string root;
    if (!stateDir.empty()) {
        root = stateDir;
    } else {
        std::string error;
        root = host_files::UserStateDir("vboard", error).value_or(".");
    }
    return Place{identity, root + kSeparator + "records" + kSeparator + identity};
}

std::optional<Place> ForBoard(const std::string& stateDir, std::string& error) {
    std::optional<std::string> identity = board_link::Identity(error);
    if (!identity) return std::nullopt;
    Place place = At(stateDir, *identity);
    // What is read back from there rolls a board back or resumes a flash
    // write: no other user may change the directories that hold it.
    const std::string records = place.dir.substr(0, place.dir.size() - identity->size() - 1);
    for (const std::string& dir : {records, place.dir}) {
        error = host_files::OwnDirectoryRefusal(dir, "torvik's and fenwick's board");
        if (!error.empty()) return std::nullopt;
    }
    return place;
}

std::string StateDirOfThisProcess() {
    if (const char* env = getenv("VBOARD_STATE"); env && *env) return env;
#if !defined(_WIN32)
    if (const char* in = getenv("VBOARD_IN_PROCESS"); in && std::string(in) == "1") return "";  // in memory
#endif
    std::string error;
    return sim::location::defaultBoardDir(error);
}

bool Make(const Place& place, std::string& error) { return host_files::MakeDirectories(place.dir, error); }

std::string File(const Place& place, const std::string& name) { return place.dir + kSeparator + name; }

}  // namespace board_records
