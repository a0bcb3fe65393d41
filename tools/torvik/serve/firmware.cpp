// The dashboard's firmware view: fenwick's own commands (info, check, plan,
// update) over the update library loaded by this host, their report taken
// as fenwick --json gives it, the update's progress told per region.
#include <stdio.h>

#include <filesystem>

#include "tools/common/board_records.h"
#include "tools/common/host_files.h"
#include "tools/fenwick/capsule_file.h"
#include "tools/fenwick/library.h"
#include "tools/fenwick/recovery.h"
#include "tools/fenwick/session.h"
#include "tools/torvik/serve/dashboard.h"
#include "updater/flash_layout.h"

namespace torvik::serve {

namespace {

using Json = nlohmann::ordered_json;

// The update library stays loaded for the process's life, as fenwick keeps
// it (its secure-flash buffers live in it).
fenwick_tool::UpdateLibrary& Library() {
    // Loaded on the first call; the pointer is never deleted, so no destructor unloads the library
    // at exit.
    static fenwick_tool::UpdateLibrary* library = new fenwick_tool::UpdateLibrary("");
    return *library;
}

// Names the flash region that holds an offset, or gives an empty name when none does. The end is
// exclusive, and the subtraction avoids the overflow that r.offset + r.size could have: a region
// at 0x1000 of size 0x1000 takes 0x1FFF but not 0x2000.
const char* RegionAt(uint32_t offset) {
    for (const fenwick::FlashRegion& r : fenwick::kRegionTable)
        if (offset >= r.offset && offset - r.offset < r.size) return r.name;
    return "";
}

// Runs one fenwick command; its report as fenwick --json prints it, with
// "exitCode".
Json RunFenwick(const FirmwareRequest& request, fenwick_tool::CapsuleFile* capsule,
                std::function<void(uint32_t, uint32_t)> progress) {
    fenwick_tool::UpdateLibrary& library = Library();
    if (!library.loaded()) return {{"error", library.error()}, {"exitCode", fenwick_tool::kExitFailed}};
    fenwick_tool::Options o;
    o.command = request.command;
    o.json = true;
    o.yes = request.confirmed;  // the page asked the user before it sent the request
    o.allowOlder = request.allowOlder;
    o.allowReinstall = request.allowReinstall;
    o.discardRecovery = request.discardRecovery;
    // The report and the session need real streams to write to, but what lands in them is dropped:
    // the answer comes from report.fields(). The files vanish when closed.
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    if (!out || !err) {
        if (out) fclose(out);
        if (err) fclose(err);
        return {{"error", "no temporary file for the update library's report"}, {"exitCode", fenwick_tool::kExitFailed}};
    }
    Json fields;
    int exitCode;
    {
        // This scope ends the session and the report before the streams they were given are closed
        // below, so fields must be taken out inside it.
        fenwick_tool::Report report(true, out, err);
        fenwick_tool::Session session{o, library, report};
        // Without a place for this board, the identity and recovery path stay at their defaults,
        // and session.recoveryError is there to take the reason.
        if (std::optional<board_records::Place> place =
                board_records::ForBoard(board_records::StateDirOfThisProcess(), session.recoveryError)) {
            session.boardIdentity = place->identity;
            session.recoveryPath = board_records::File(*place, fenwick_tool::kRecoveryFileName);
        }
        session.progressOut = nullptr;
        session.progressListener = std::move(progress);
        exitCode = fenwick_tool::runCommand(session, capsule);
        fields = report.fields();
    }
    fclose(out);
    fclose(err);
    fields["exitCode"] = exitCode;
    return fields;
}

}  // namespace

// Runs "info" without a capsule and stores the report for firmwareJson(). It runs at other times
// too: firmware() calls it after an update, so that the stored report follows the flash.
void Dashboard::readFirmware() {
    FirmwareRequest info;
    info.command = "info";
    Json j = RunFenwick(info, nullptr, nullptr);
    std::string interrupted;
    // Notices count only when the report tells of an interrupted update; two notices "a" and "b"
    // become "a; b".
    if (j.value("interruptedUpdate", false) && j.contains("notices"))
        for (const auto& n : j["notices"]) interrupted += (interrupted.empty() ? "" : "; ") + n.get<std::string>();
    // Locked only now, so that readers of the stored state don't wait while the command runs.
    std::lock_guard<std::mutex> lock(mutex_);
    board_.interruptedUpdate = interrupted;
    firmware_ = j;
}

Json Dashboard::firmwareJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firmware_;
}

void Dashboard::firmware(FirmwareRequest request, std::string capsuleBytes, Reply reply) {
    post([this, request, bytes = std::move(capsuleBytes), reply]() mutable {
        // fenwick's own checks of the file: written where it can read it.
        std::error_code ec;
        const std::filesystem::path path =
            std::filesystem::temp_directory_path(ec) / ("torvik-serve-" + std::to_string(counters_.polls.load()) + ".cap");
        std::string error;
        if (ec || !host_files::WriteFileSafely(path.string(), bytes, error))
            return reply(500, Json{{"error", "cannot keep the capsule for the update library: " + error}});
        bytes.clear();
        std::optional<fenwick_tool::CapsuleFile> capsule = fenwick_tool::loadCapsule(path.string(), error);
        // Removed before the result is looked at, so a rejected capsule leaves no file behind
        // either. From here on the command has only what loadCapsule returned.
        std::filesystem::remove(path, ec);
        if (!capsule) return reply(422, Json{{"error", error}, {"exitCode", fenwick_tool::kExitFailed}});
        capsule->path = request.fileName.empty() ? "the uploaded capsule" : request.fileName;
        uint32_t total = 0;
        std::string lastRegion;
        int lastPercent = -1;
        // The callback borrows these locals by reference, which holds because RunFenwick ends its
        // session before it returns.
        Json result = RunFenwick(request, &*capsule, [&](uint32_t offset, uint32_t left) {
            // The total isn't given, so the largest count left seen so far stands for it: 200 left
            // at first gives 0 percent, 50 left later gives 75.
            total = std::max(total, left);
            const int percent = total ? int(100 - 100.0 * left / total) : 0;
            const std::string region = RegionAt(offset);
            // Pages hear only of a change in percent or region, not of each block. The starting -1
            // matches no percent, so the first call gets through.
            if (percent == lastPercent && region == lastRegion) return;
            lastPercent = percent;
            lastRegion = region;
            emit("update", Json{{"region", region}, {"blocksLeft", left}, {"blocks", total}, {"percent", percent}});
        });
        // Done for a failed update as well, since it may have changed the flash before it stopped.
        // The refresh comes before the reply, so a page that asks again after it sees the new
        // state.
        const bool wrote = request.command == "update";
        if (wrote) {
            readFirmware();
            readBoardRecord(false);
            emit("board", boardJson());
        }
        // A report without an exit code counts as failed; a failure still carries the full report,
        // under 422.
        const int exitCode = result.value("exitCode", 1);
        reply(exitCode == 0 ? 200 : 422, result);
    });
}

}  // namespace torvik::serve
