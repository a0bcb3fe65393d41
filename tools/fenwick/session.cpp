#include "tools/fenwick/session.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "interfaces/kalo.h"
#include "tools/fenwick/plan.h"
#include "tools/fenwick/progress.h"
#include "tools/fenwick/recovery.h"
#include "tools/fenwick/running_board.h"
#include "tools/common/board_link.h"
#include "tools/common/console.h"
#include "tools/common/host_files.h"
#include "tools/fenwick/sha256.h"
#include "tools/fenwick/write_guard.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"
#include "updater/tag.h"
#include "updater/write_phase.h"

namespace fenwick_tool {
namespace {

namespace fs = std::filesystem;
using fenwick::Status;
using json = nlohmann::ordered_json;

constexpr const char* kInterruptedNotice =
    "the last update was interrupted: run `fenwick update` again with the same capsule, or restore with `vboard flash "
    "write`";

// Seconds on the steady clock, so setting the system time during a write does not disturb rates
// and durations. Only differences between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pads to eight digits: 26 becomes 0x0000001A, ten characters that fit the buffer with room to
// spare.
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// --- progress callback: the library runs it through KALO's SEG32_CALLBACK ---

struct ActiveProgress {
    ProgressView* view = nullptr;
    const UpdateLibrary* library = nullptr;
    const std::function<void(uint32_t, uint32_t)>* listener = nullptr;
};
// The callback gets the record and nothing else, so the view and the library must be found here.
// The view is a local of update(), which sets this just before the library's write and clears it
// straight after; a pointer left behind would outlive the view.
ActiveProgress g_active;

extern "C" void KALO_CDECL onProgress(const KaloProgressRecord* record) {
    if (!g_active.view) return;
    fenwick::ProgressRecord r;
    std::memcpy(&r, record->bytes, sizeof r);
    const uint32_t left = *g_active.library->data<uint32_t>("QELM_block_count");
    g_active.view->update(r.function, r.flashOffset, left, now());
    if (g_active.listener && *g_active.listener) (*g_active.listener)(r.flashOffset, left);
}

uintptr_t progressCallback() { return reinterpret_cast<uintptr_t>(&onProgress); }

class Commands {
public:
    // Holds references into the session, which must outlive this object. capsule may be null for
    // info and backup only; check, plan and update dereference it untested.
    Commands(Session& s, CapsuleFile* capsule) : s_(s), o_(s.options), lib_(s.library), r_(s.report), capsule_(capsule) {}

    int run() {
        lib_.callerId() = o_.callerId;
        std::string error;
        std::optional<board_link::Session> session;
        if (o_.command != "info") {
            session.emplace("fenwick " + o_.command, o_.wait ? board_link::Session::kForever : 0);
            if (!session->held() && !session->unsupported())
                return r_.fail(session->refusal() + (session->busy() ? "; nothing was written (--wait waits for it)" : ""),
                               kExitFailed);
        }
        auto board = readRunningBoard(error);
        if (!board) return r_.fail(error, uint32_t(Status::FlashAccess));
        board_ = std::move(*board);
        if (int rc = readPending(); rc != 0) return rc;
        const bool interrupted = board_.interrupted() || pending_.has_value();
        r_.fields()["command"] = o_.command;
        r_.fields()["interruptedUpdate"] = interrupted;
        if (interrupted) r_.notice(kInterruptedNotice);
        if (pending_)
            r_.notice("a recovery file of that update is kept in " + s_.recoveryPath.string() + " (capsule " +
                      pending_->capsulePath + ", SHA-256 " + pending_->capsuleSha256 + ")");

        if (o_.command == "info") return info();
        if (o_.command == "backup") return backup();
        if (o_.command == "check") return check(false);
        if (o_.command == "plan") return check(true);
        return update();
    }

private:
    // This board's recovery file, if one is pending. One whose update has
    // completed (the flash runs the capsule's tag, no update under way) is
    // removed; one that cannot be read is said and, for an update, refused
    // unless --discard-recovery sets it aside.
    int readPending() {
        if (s_.recoveryPath.empty()) {
            if (o_.command == "update") return r_.fail("cannot keep a recovery file: " + s_.recoveryError, kExitFailed);
            return 0;
        }
        std::string error;
        pending_ = loadRecovery(s_.recoveryPath, error);
        if (!error.empty()) {
            if (o_.command != "update") {
                r_.notice("the recovery file cannot be read and is not used: " + error);
                return 0;
            }
            if (!o_.discardRecovery)
                return r_.fail(error + "; pass --discard-recovery to set it aside", kExitFailed);
            const std::string aside = s_.recoveryPath.string() + ".broken";
            std::string why;
            host_files::RenameOver(s_.recoveryPath.string(), aside, why);
            r_.notice("set the unreadable recovery file aside as " + aside);
            return 0;
        }
        if (pending_ && flashIsCapsules(*pending_, board_)) {
            r_.notice("the update of " + pending_->capsulePath + " that this recovery file belongs to has completed: "
                      "removed " + s_.recoveryPath.string());
            if (!removeRecovery(s_.recoveryPath, error)) r_.notice(error);
            pending_.reset();
        }
        return 0;
    }

    // QELM_message, the status and its name, as every library result shows.
    // On stdout the library's message and status; a failure adds its one
    // line on stderr.
    int libraryResult(uint32_t status, const std::string& failure = {}) {
        const std::string message = lib_.message();
        const std::string name = std::string(fenwick::statusName(status)) + " (" + hex32(status) + ")";
        r_.fields()["status"] = status;
        r_.fields()["statusName"] = fenwick::statusName(status);
        r_.fields()["message"] = message;
        r_.fields()["blockCount"] = *lib_.data<uint32_t>("QELM_block_count");
        r_.line(message);
        r_.line(name);
        if (status == 0) return 0;
        // The library's message is on stdout once; the error line says why.
        return r_.fail(failure.empty() ? o_.command + " failed: " + name : failure, status);
    }

    // Why the firmware or the library refuses a capsule whatever the flags,
    // from the status and the identity tags of the board and the capsule.
    std::string refusalReason(uint32_t status, const std::optional<TagInfo>& running,
                              const std::optional<TagInfo>& incoming) const {
        auto differs = [&](const char* what, std::string TagInfo::*field) -> std::string {
            if (running && incoming && (*running).*field != (*incoming).*field)
                return std::string("the capsule is for ") + what + " " + (*incoming).*field + "; this board's is " +
                       (*running).*field;
            const char* built = field == &TagInfo::model      ? lib_.data<char>("QELM_mb")
                                : field == &TagInfo::customer ? lib_.data<char>("QELM_customer")
                                                              : nullptr;
            return std::string("the running firmware's ") + what + " is not the one this library updates" +
                   (built ? std::string(" (") + built + ")" : std::string());
        };
        switch (Status(status)) {
            case Status::ModelMismatch: return differs("board model", &TagInfo::model);
            case Status::CustomerMismatch: return differs("customer", &TagInfo::customer);
            case Status::ProjectMismatch: return differs("project", &TagInfo::project);
            case Status::TagNotFound:
                return !incoming ? "the capsule's image carries no identity tag, so it fits no board"
                                 : "the running firmware carries no identity tag";
            case Status::Security:
                return "the capsule's signature does not verify against this board's key, or the firmware offers no "
                       "signed update";
            case Status::ImageOutdated:
                return "the running firmware refuses every update (its identity tag's refusal byte is set)";
            case Status::NotCapsule:
            case Status::CapsuleLoad: return "the firmware does not take the file as a capsule";
            case Status::LayoutMismatch: return "the running flash layout is not the one this library knows";
            default: return "";
        }
    }

    // A capsule the check pass refused: the library's message and status
    // once on stdout, the reason on stderr.
    int refused(uint32_t status, const std::optional<TagInfo>& running, const std::optional<TagInfo>& incoming) {
        const std::string reason = refusalReason(status, running, incoming);
        if (!reason.empty()) r_.fields()["reason"] = reason;
        return libraryResult(status, reason.empty() ? std::string()
                                                    : "refused: " + reason + " (" + fenwick::statusName(status) + ")");
    }

    // What an update would do, as check and update say it: the running and
    // the capsule's versions and model, and a capsule whose firmware refuses
    // every later update.
    void describeCapsule(const char* verb, const std::optional<TagInfo>& running, const std::optional<TagInfo>& incoming,
                         bool recovering) {
        r_.fields()["running"] = tagJson(running);
        r_.fields()["capsule"] = tagJson(incoming);
        r_.line(std::string(verb) + " " + (running ? versionText(running->version) : std::string("(no tag)")) + " -> " +
                (incoming ? versionText(incoming->version) : std::string("(no tag)")) + ", model " +
                (incoming ? incoming->model : std::string("?")) + (recovering ? " (completing the interrupted update)" : ""));
    }
    void warnOfRefusingImage(const std::optional<TagInfo>& incoming) {
        if (incoming && incoming->refusal)
            r_.warning("warning: the new firmware's identity tag refuses later updates: once written, this board will "
                       "refuse every update (UPDATE_STATUS_IMAGE_OUTDATED)");
    }

    json tagJson(const std::optional<TagInfo>& t) {
        // A missing tag becomes JSON null, so the key is present in either case.
        if (!t) return nullptr;
        return {{"model", t->model},   {"customer", t->customer}, {"project", t->project},
                {"version", versionText(t->version)}, {"date", t->date}, {"refusal", t->refusal}};
    }

    int info() {
        const std::string library = std::string(lib_.data<char>("QELM_major_version")) + "." + lib_.data<char>("QELM_minor_version");
        r_.fields()["library"] = {{"path", lib_.path()},
                                  {"model", lib_.data<char>("QELM_mb")},
                                  {"modelString", lib_.data<char>("QELM_Model_String")},
                                  {"customer", lib_.data<char>("QELM_customer")},
                                  {"builtForVersion", library},
                                  {"date", lib_.data<char>("QELM_date")},
                                  {"flashSize", *lib_.data<uint32_t>("QELM_flash_size")},
                                  {"swVersion", lib_.checkSwVersion()}};
        r_.fields()["running"] = tagJson(board_.tag);
        // A board without a tag is reported as a fact, not as a failure, so info ends with status
        // 0 either way.
        r_.fields()["status"] = 0;
        r_.line("library            " + lib_.path());
        r_.line("library built for  " + std::string(lib_.data<char>("QELM_mb")) + ", customer " +
                lib_.data<char>("QELM_customer") + ", firmware " + library + " of " + lib_.data<char>("QELM_date"));
        if (board_.tag) {
            const auto& t = *board_.tag;
            r_.line("running firmware   " + versionText(t.version) + " of " + t.date + ", " + t.model + ", customer " +
                    t.customer + ", project " + t.project + (t.refusal ? ", refuses updates" : ""));
        } else {
            r_.line("running firmware   no identity tag in FV_BB");
        }
        return 0;
    }

    int backup() {
        std::string refused;
        // Tested before the flash is read, so an unusable target is refused without waiting for
        // the read.
        if (!backupTargetFree(o_, refused)) return r_.fail(refused, kExitFailed);
        std::vector<uint8_t> buffer(fenwick::kFlashSize);
        // Goes in as the size of the buffer; the value after the call is the number of bytes
        // written to the file and hashed.
        uint32_t length = uint32_t(buffer.size());
        const uint32_t status = lib_.getBiosImage(buffer.data(), &length);
        // Gets its own text because repeating the command would not help; the library's status is
        // still reported with it.
        if (status == uint32_t(Status::ReadbackRefused))
            return libraryResult(status,
                                 "backup refused: this board's firmware enforces signed update, and its policy forbids "
                                 "reading the flash back; a board without signed update allows a backup");
        if (status != 0) return libraryResult(status);
        std::string error;
        if (!host_files::WriteFileSafely(o_.file, std::string(buffer.begin(), buffer.begin() + length), error))
            return r_.fail(error, kExitFailed);
        const std::string digest = sha256Hex(buffer.data(), length);
        r_.fields()["file"] = o_.file;
        r_.fields()["bytes"] = length;
        r_.fields()["sha256"] = digest;
        // Called after the file is written, so the library's success is not reported for a backup
        // that never reached the disk.
        int rc = libraryResult(status);
        r_.line("wrote " + o_.file + ": " + std::to_string(length) + " bytes, SHA-256 " + digest);
        return rc;
    }

    uint32_t checkPass(CapsuleFile& c, uint32_t flags) {
        if (!r_.json()) r_.progress("checking: uploading the capsule to the firmware and verifying it ...");
        const double t0 = now();
        const uint32_t status = lib_.checkBiosImage(c.bytes.data(), 0, flags);
        char done[64];
        std::snprintf(done, sizeof done, "checking: %s (%.1f s)", status == 0 ? "passed" : "refused", now() - t0);
        if (!r_.json()) r_.progress(done);
        return status;
    }

    int check(bool plan) {
        CapsuleFile& c = *capsule_;
        r_.fields()["file"] = c.path;
        r_.fields()["sha256"] = c.sha256;
        const auto incoming = readTag(c.image());
        if (!plan) {
            describeCapsule("check", board_.tag, incoming, false);
            warnOfRefusingImage(incoming);
        }
        const uint32_t status = checkPass(c, o_.flags);
        r_.fields()["blocks"] = *lib_.data<uint32_t>("QELM_block_count");
        if (status != 0) return refused(status, board_.tag, incoming);
        if (!plan) return libraryResult(status);
        std::vector<uint8_t> image(c.image(), c.image() + fenwick::kImageSize);
        const PartTimings timings = boardPartTimings();
        auto p = makePlan(board_.flash().data(), image.data(), o_.flags, timings);
        json regions = json::array();
        for (const auto& reg : p.regions)
            regions.push_back({{"region", reg.name},
                               {"eraseBlocks", reg.erasedBlocks},
                               {"programBytes", reg.programmedBytes},
                               {"programPages", reg.programmedPages}});
        r_.fields()["regions"] = regions;
        r_.fields()["clearNv"] = p.clearNv;
        r_.fields()["eraseBlocks"] = p.erasedBlocks;
        r_.fields()["programBytes"] = p.programmedBytes;
        r_.fields()["estimateSeconds"] = p.estimateSeconds;
        r_.fields()["timings"] = {{"sectorEraseMs", timings.sectorEraseMs},
                                  {"pageProgramUs", timings.pageProgramUs},
                                  {"source", timings.source}};
        r_.fields()["status"] = 0;
        r_.fields()["statusName"] = fenwick::statusName(0);
        char line[128];
        std::snprintf(line, sizeof line, "%-28s %12s %14s", "region", "erase 4 KiB", "program bytes");
        r_.line(line);
        for (const auto& reg : p.regions) {
            std::snprintf(line, sizeof line, "%-28s %12u %14llu", reg.name.c_str(), reg.erasedBlocks,
                          (unsigned long long)reg.programmedBytes);
            r_.line(line);
        }
        std::snprintf(line, sizeof line, "%-28s %12u %14llu", "total", p.erasedBlocks, (unsigned long long)p.programmedBytes);
        r_.line(line);
        std::snprintf(line, sizeof line, "estimated time on the part: %.1f s (%.0f ms per sector erase, %.0f us per page program; %s)",
                      p.estimateSeconds, timings.sectorEraseMs, timings.pageProgramUs, timings.source.c_str());
        r_.line(line);
        if (p.clearNv) r_.line("ClearNV request would be sent");
        return 0;
    }

    // The regions whose contents the update rewrites with something else.
    std::vector<std::string> changedRegions(const uint8_t* image) const {
        std::vector<std::string> out;
        for (const auto& reg : fenwick::kRegionTable) {
            const std::string name = reg.name;
            if (name == "ME" || name == "FV_EVENT_LOG" || name == "IGD") continue;
            if (name == "FV_BACKUP" && !(o_.flags & fenwick::UPDATE_FLAG_BACKUP_VOLUME)) continue;
            if (std::memcmp(image + reg.offset, board_.flash().data() + reg.offset, reg.size) != 0) out.push_back(name);
        }
        return out;
    }

    int update() {
        CapsuleFile& c = *capsule_;
        r_.fields()["file"] = c.path;
        r_.fields()["sha256"] = c.sha256;
        std::string error;

        // A recovery file pending: the same capsule completes it, another
        // one waits for it unless the user gives it up.
        bool recovering = false;
        if (pending_) {
            if (pending_->capsuleSha256 == c.sha256 && recoveryFitsBoard(*pending_, board_)) {
                recovering = true;
            } else if (o_.discardRecovery) {
                if (!removeRecovery(s_.recoveryPath, error)) return r_.fail(error, kExitFailed);
                r_.notice("discarded the recovery file of the interrupted update of " + pending_->capsulePath);
                pending_.reset();
            } else if (pending_->capsuleSha256 == c.sha256) {
                return r_.fail("the recovery file in " + s_.recoveryPath.string() +
                                   " was made on another board; pass --discard-recovery to update this one without it",
                               kExitFailed);
            } else {
                return r_.fail("an interrupted update of " + pending_->capsulePath + " (SHA-256 " +
                                   pending_->capsuleSha256 + ") is pending: run `fenwick update` with that capsule to "
                                   "complete it, or pass --discard-recovery",
                               kExitFailed);
            }
        }
        r_.fields()["recovering"] = recovering;

        const auto incoming = readTag(c.image());
        std::optional<TagInfo> running = board_.tag;
        if (recovering) running = tagInfo(pending_->tag(), pending_->tagOffset);
        r_.fields()["running"] = tagJson(running);
        r_.fields()["capsule"] = tagJson(incoming);
        uint32_t flags = o_.flags;
        if (recovering) {
            // The identity the update is checked against is the one kept.
            const uint8_t* saved = pending_->tag();
            if (fenwick::TagIdentityStatus(saved) != 0 || !incoming || incoming->model != running->model ||
                incoming->customer != running->customer || incoming->project != running->project)
                return r_.fail("the identity tag kept for the interrupted update matches neither this board nor the "
                               "capsule; restore with `vboard flash write`",
                               uint32_t(Status::TagNotFound));
        }
        // What refuses the capsule whatever the flags (its model, customer,
        // project, a missing tag, its signature) is the firmware's check:
        // said first, before the version guards. A recovery whose cut left
        // the tag erased checks again once the tag is put back, below.
        uint32_t status = checkPass(c, flags);
        const bool tagToRestore = status == uint32_t(Status::TagNotFound) && recovering && !board_.tag;
        if (status != 0 && !tagToRestore) {
            describeCapsule("update", running, incoming, recovering);
            return refused(status, running, incoming);
        }
        r_.fields()["blocks"] = *lib_.data<uint32_t>("QELM_block_count");
        if (running && incoming) {
            if (incoming->version < running->version && !o_.allowOlder)
                return r_.fail("capsule " + versionText(incoming->version) + " is older than the running firmware " +
                                   versionText(running->version) + "; pass --allow-older to install it",
                               kExitFailed);
            if (incoming->version == running->version && !o_.allowReinstall)
                return r_.fail("capsule " + versionText(incoming->version) + " is the running version; pass " +
                                   "--allow-reinstall to write it again",
                               kExitFailed);
        }

        const auto regions = changedRegions(c.image());
        r_.fields()["regions"] = regions;
        std::string list;
        for (const auto& name : regions) list += (list.empty() ? "" : ", ") + name;
        describeCapsule("update", running, incoming, recovering);
        r_.line("regions that change: " + (list.empty() ? std::string("none") : list));
        warnOfRefusingImage(incoming);
        if (!o_.yes) {
            if (!s_.ask) return r_.fail("not confirmed: answer on a terminal, or pass --yes", kExitFailed);
            if (!s_.ask("write the flash?")) return r_.fail("not confirmed: nothing was written", kExitFailed);
        }

        if (tagToRestore) {
            // The cut left the tag's chunk erased. The firmware verified the
            // capsule: put the chunk back as the capsule holds it (the update
            // would write exactly that) and check again.
            const uint32_t chunk = pending_->tagChunkOffset();
            if (!restore(chunk, c.image() + chunk, fenwick::kBlockSize, false, error))
                return r_.fail("cannot put the identity tag back: " + error, uint32_t(Status::FlashAccess));
            r_.notice("put the identity tag's chunk back from the verified capsule");
            status = checkPass(c, flags);
            r_.fields()["blocks"] = *lib_.data<uint32_t>("QELM_block_count");
            if (status != 0) return refused(status, running, incoming);
        }

        if (recovering) {
            if (!restoreRecords(c, flags, error)) return r_.fail("cannot put the board's records back: " + error,
                                                                  uint32_t(Status::FlashAccess));
        } else {
            Recovery rec;
            if (!captureRecovery(board_, c, s_.boardIdentity, rec, error) || !saveRecovery(s_.recoveryPath, rec, error))
                return r_.fail("cannot keep the recovery file (nothing was written): " + error, kExitFailed);
        }

        const uint32_t total = *lib_.data<uint32_t>("QELM_block_count");
        ProgressView view(s_.progressOut, s_.progressTerminal, s_.progressWidth);
        bool held = false;
        {
            WriteGuard guard;
            if (!r_.json()) r_.notice("writing the flash: do not interrupt or power off");
            view.start(total, now());
            g_active = {&view, &lib_, &s_.progressListener};
            status = lib_.updateBiosFirmware(c.bytes.data(), progressCallback(), flags);
            g_active = {};
            view.finish(now(), status == 0);
            held = WriteGuard::interrupted();
        }
        if (held) r_.notice("a stop request arrived during the write and was held off until it ended");
        if (status != 0)
            return libraryResult(status, "the update did not complete (" + std::string(fenwick::statusName(status)) + ", " +
                                             lib_.message() + "); the board's records are kept in " +
                                             s_.recoveryPath.string() + ": run `fenwick update` again with the same capsule");
        if (!removeRecovery(s_.recoveryPath, error)) r_.notice(error);
        if (recovering) r_.notice("the interrupted update is complete, with the board's own records put back");
        return libraryResult(status);
    }

    bool restore(uint32_t offset, const uint8_t* bytes, uint32_t size, bool sicf, std::string& error) {
        // Each call gets its own writer, whose buffers are released on return. If they could not
        // be allocated, write() says so.
        RestoreWriter w;
        return w.write(offset, bytes, size, sicf, error);
    }

    // After the check pass of a recovery: the running SICF store back as it
    // was when it still held the board's records, the BSA_ payload kept
    // into the image (the merge and the carry-over then take them), and the
    // identity checks, already made on the kept tag, skipped when the tag
    // now running is the new one that refuses updates.
    bool restoreRecords(CapsuleFile& c, uint32_t& flags, std::string& error) {
        using namespace fenwick;
        const Recovery& rec = *pending_;
        std::string readError;
        auto now = readRunningBoard(readError);
        if (!now) {
            error = readError;
            return false;
        }
        std::vector<uint8_t> fromSaved(c.image() + kSicfStoreOffset, c.image() + kSicfStoreOffset + kSicfStoreSize);
        std::vector<uint8_t> fromRunning = fromSaved;
        bool savedMerges = MergeSicfStores(rec.sicfStore.data(), fromSaved.data());
        MergeSicfStores(now->flash().data() + kSicfStoreOffset, fromRunning.data());
        if (savedMerges && fromSaved != fromRunning &&
            std::memcmp(now->flash().data() + kSicfStoreOffset, rec.sicfStore.data(), kSicfStoreSize) != 0) {
            if (!restore(kSicfStoreOffset, rec.sicfStore.data(), kSicfStoreSize, true, error)) return false;
            r_.notice("put the board's SICF store back");
        }
        if (rec.bsaOffset) {
            const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
            uint32_t at = 0, length = 0;
            if (FindBsaRecord(c.image() + us.offset, us.size, at, length) && length + 8 == rec.bsaRecord.size())
                std::memcpy(c.image() + us.offset + at + 8, rec.bsaRecord.data() + 8, length);
        }
        if (now->tag && now->tag->refusal && rec.tag()[kTagRefusalOffset] == 0) flags |= UPDATE_FLAG_SKIP_IDENTITY;
        return true;
    }

    Session& s_;
    const Options& o_;
    UpdateLibrary& lib_;
    Report& r_;
    CapsuleFile* capsule_;
    // The snapshot from the start of run(). It is not refreshed after a restore.
    RunningBoard board_;
    std::optional<Recovery> pending_;
};

}  // namespace

// A directory is refused even with --force. The result is read from error, which must therefore be
// empty on entry. If the path cannot be queried it counts as free, and the later write reports the
// problem.
bool backupTargetFree(const Options& o, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(o.file, ec)) error = o.file + ": a directory, not a file";
    else if (fs::exists(o.file, ec) && !o.force) error = o.file + ": exists already; pass --force to overwrite it";
    return error.empty();
}

// Each line is written whole and flushed, stdout before anything goes to
// stderr, so that a pipe that takes both keeps their order.
void Report::write(std::FILE* stream, const std::string& text) {
    if (stream == err_) std::fflush(out_);
    console::Write(stream, text);
}

void Report::line(const std::string& text) {
    if (!json_) write(out_, text + "\n");
}

void Report::progress(const std::string& text) { write(err_, text + "\n"); }

void Report::notice(const std::string& text) {
    if (json_) {
        fields_["notices"].push_back(text);
    } else {
        write(err_, "fenwick: " + text + "\n");
    }
}

void Report::warning(const std::string& text) {
    if (json_) fields_["notices"].push_back(text);
    else write(err_, "fenwick: " + console::Paint(text, console::Colour::Yellow, colour_) + "\n");
}

int Report::fail(const std::string& error, uint32_t status, int exitCode) {
    if (json_) {
        fields_["error"] = error;
        fields_["status"] = status;
    } else {
        write(err_, "fenwick: " + console::Paint(error, console::Colour::Red, colour_) + "\n");
    }
    return exitCode;
}

void Report::printJson() {
    if (!json_ || printed_) return;
    printed_ = true;
    write(out_, fields_.dump(2) + "\n");
}

int runCommand(Session& s, CapsuleFile* capsule) {
    Commands c(s, capsule);
    int rc = c.run();
    // Reached after failures too, because the commands report them through return values; in text
    // mode it prints nothing.
    s.report.printJson();
    return rc;
}

}  // namespace fenwick_tool
