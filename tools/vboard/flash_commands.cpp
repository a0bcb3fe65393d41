/*
 * Turns `key`, `flash` and `capsule` command lines into work on a board's state directory or on
 * image and capsule files. addFlashCommands registers the subcommands with CLI11 and gives them
 * argument structs that their callbacks share; the work happens when a callback runs during
 * parsing. Image options go through imageOf, whose bytes are either written out as they are or
 * passed to capsuleMake to be wrapped, broken on request and signed. Board commands open a
 * BoardRef on the directory and reach flash, CMOS and trust anchor through it. Failures leave as
 * exceptions: UsageError for the command line, ToolError for files and data.
 */
#include "tools/vboard/flash_commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "sim/board.h"
#include "sim/bytes.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/capsule_keys.h"
#include "sim/firmware/flash_map.h"
#include "sim/firmware/image.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/numbers.h"

namespace vboard {
namespace {

// A command line the commands cannot take: exit 2, as the parser's own errors.
struct UsageError : CLI::ValidationError {
    explicit UsageError(const std::string& what) : CLI::ValidationError(what) {}
};

// Parses an option's number in [0, max] and turns parseNumber's ToolError into a UsageError, so a
// malformed or oversized value ends with exit 2 instead of 1. Callers pass the target type's
// largest value as max, which keeps their narrowing casts from dropping bits: --refusal 0x100 is
// refused against 0xFF rather than cut to 0.
uint64_t number(const std::string& text, const char* what, uint64_t max) {
    try {
        return parseNumber(text, what, max);
    } catch (const ToolError& e) {
        throw UsageError(e.what());
    }
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::string bytes = sim::readWholeFile(path);  // a directory or an unreadable file: the reason
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f) throw ToolError(path + ": cannot write");
}

// Image options shared by `flash image` and `capsule make`.
struct ImageArgs {
    sim::image::ImageSpec want;
    std::string version, boardSeed, refusal, from, broken, otherKey;
    std::vector<std::string> changed;
    bool noTag = false, noSicf = false;
    CLI::Option* versionOption = nullptr;
};

// Binds the options to fields of a. CLI11 keeps references to them and fills them at parse time,
// so a must outlive the parse; addFlashCommands sees to that by letting the callbacks own it.
void addImageOptions(CLI::App& cmd, ImageArgs& a) {
    // --version takes the image's version; alone, it is the tool's own --version.
    a.versionOption = cmd.add_option("--version", a.version, "the image's firmware version 0xMMmm (alone: vboard's version)")
                          ->expected(0, 1);
    cmd.add_option("--change", a.changed, "a region whose contents differ from the running image (repeatable)");
    cmd.add_option("--board-seed", a.boardSeed, "the seed of the board's own records (N)");
    cmd.add_option("--model", a.want.identity.model, "the identity tag's model string");
    cmd.add_option("--customer", a.want.identity.customer, "the identity tag's customer string");
    cmd.add_option("--project", a.want.identity.project, "the identity tag's project id");
    cmd.add_option("--refusal", a.refusal, "the identity tag's refusal byte (nonzero: the image refuses later updates)");
    cmd.add_flag("--no-tag", a.noTag, "no identity tag in FV_BB");
    cmd.add_flag("--no-sicf", a.noSicf, "no SICF record");
    cmd.add_option("--from", a.from, "the image from this 24 MiB file instead");
}

// Whether the line asked for the tool's version (--version without a value).
bool askedVersion(const ImageArgs& a) {
    // The count tells an absent option from one given without a value, since both leave the text
    // empty.
    if (a.versionOption->count() == 0 || !a.version.empty()) return false;
    std::printf("%s\n", kVboardVersion);
    return true;
}

// Completes a.want from the option texts and returns the image bytes. Empty text means the option
// was not given, so the ImageSpec default stays; an explicit `--board-seed 0` is the text "0" and
// does overwrite it.
std::vector<uint8_t> imageOf(ImageArgs& a) {
    if (!a.version.empty()) a.want.version = uint16_t(number(a.version, "--version", 0xFFFF));
    if (!a.boardSeed.empty()) a.want.boardSeed = uint32_t(number(a.boardSeed, "--board-seed", 0xFFFFFFFF));
    if (!a.refusal.empty()) a.want.identity.refusal = uint8_t(number(a.refusal, "--refusal", 0xFF));
    if (a.noTag) a.want.identity.withTag = false;
    if (a.noSicf) a.want.sicfRecord = false;
    for (const auto& r : a.changed) {
        if (!sim::flash_map::buildRegion(r)) throw UsageError("no region " + r);
        a.want.changedRegions.insert(r);
    }
    // With --from the file's bytes are taken as they are: the options above are still checked, but
    // they do not alter the file's contents.
    if (a.from.empty()) return sim::image::build(a.want);
    auto img = readFile(a.from);
    if (img.size() != sim::flash_map::kFlashSize) throw ToolError(a.from + ": not a 24 MiB image");
    return img;
}

// Builds, optionally breaks, signs and writes one capsule. The order matters: the header breakages
// come before sign, so it works on a capsule that already has them, while "tampered" flips a bit
// after it, leaving a signature made for other bytes.
void capsuleMake(ImageArgs& a, const std::string& key, const std::string& out) {
    auto capsule = sim::capsule::assemble(imageOf(a));
    using namespace sim::capsule;
    if (a.broken == "guid") capsule[3] ^= 0xFF;
    else if (a.broken == "header-size") sim::storeLe32(capsule.data() + kHeaderSizeOffset, 0x800);
    else if (a.broken == "size") sim::storeLe32(capsule.data() + kImageSizeOffset, 0x1800000);
    else if (!a.broken.empty() && a.broken != "tampered") throw UsageError("unknown breakage " + a.broken);
    // --other-key replaces KEY for signing and changes nothing else. The byte tampered with below
    // is found at kHeaderSize plus a flash offset, because the image follows the header: image
    // offset 0 is capsule offset kHeaderSize.
    sim::capsule::sign(capsule, a.otherKey.empty() ? key : a.otherKey);
    // An image byte changed after signing.
    if (a.broken == "tampered") capsule[kHeaderSize + sim::flash_map::buildRegion("FV_MAIN")->offset + 0x1234] ^= 0x01;
    writeFile(out, capsule);
}

}  // namespace

// Makes the board's key pair and installs the public half. The steps depend on each other: a new
// directory needs its profile file before BoardRef opens it, and its stores are written out before
// the key is added. `init` calls this with the profile already written, so there the directory is
// not fresh and just the key part runs.
void initBoardKeys(const std::string& stateDir, const std::string& keyFile, bool ecdsa) {
    // A directory that does not exist yet becomes a new board with the
    // default profile, as `vboard init` makes one (its stores laid down).
    std::error_code ec;
    if (std::filesystem::exists(stateDir, ec) && !std::filesystem::is_directory(stateDir, ec))
        throw std::runtime_error(stateDir + ": not a directory");
    // So does a directory that holds no board yet.
    const sim::StateDir state(stateDir);
    // Either file marks an existing board, so a directory holding just a variables file is not
    // given a new profile.
    const bool fresh = !std::filesystem::exists(stateDir, ec) ||
                       (!state.read(sim::StateDir::kProfileFile) && !state.read(sim::StateDir::kVariablesFile));
    if (fresh) {
        std::filesystem::create_directories(stateDir, ec);
        if (ec) throw std::runtime_error(stateDir + ": cannot create the directory: " + ec.message());
        sim::StateDir(stateDir).write(sim::StateDir::kProfileFile, "{}\n");
    }
    BoardRef board(stateDir);
    if (fresh) board->writeOutState();  // the stores' initial contents, as init lays them down
    // The private key goes to keyFile inside this call; the board receives what is returned. If
    // generation throws, setTrustAnchor is not reached and the board's previous anchor stays.
    auto anchor = sim::capsule::generateKeyPair(
        ecdsa ? sim::capsule::Algorithm::EcdsaP256 : sim::capsule::Algorithm::Rsa2048, keyFile);
    board->flash().secureFlash().setTrustAnchor(anchor);
}

namespace {
// A tag field as text: up to its terminator but never past its room (a tag
// may hold no terminator at all); bytes outside printable ASCII as '?'.
std::string tagText(const uint8_t* field, uint32_t room) {
    // For the bytes 41 07 42 00 this gives "A?B". The room is tested before the byte is read, so a
    // field without a terminator ends at its last byte.
    std::string s;
    for (uint32_t i = 0; i < room && field[i] != 0; ++i)
        s += field[i] >= 0x20 && field[i] < 0x7F ? char(field[i]) : '?';
    return s;
}
}  // namespace

nlohmann::json flashJson(const std::string& stateDir) {
    namespace map = sim::flash_map;
    BoardRef board(stateDir);
    auto& sub = board->flash();
    const auto f = sub.flash().bytes();
    nlohmann::json j;
    uint32_t tag = map::tagOffset(f);
    if (tag) {
        const uint8_t* t = f.data() + tag;
        j["tag"] = {{"model", tagText(t + map::kTagModelOffset, map::kTagModelRoom)},
                    {"customer", tagText(t + map::kTagCustomerOffset, map::kTagCustomerRoom)},
                    {"project", tagText(t + map::kTagProjectOffset, map::kTagProjectSize)},
                    {"version", tagText(t + map::kTagVersionTextOffset, map::kTagVersionTextSize)},
                    {"refusal", t[map::kTagRefusalOffset]}};
    } else {
        j["tag"] = nullptr;
    }
    const auto* us = map::buildRegion("FV_US_MAIN");
    const bool signature = sim::loadLe32(f.data() + us->offset + map::kFvSignatureOffset) == map::kFvSignature;
    // Reading 0x5A here is enough for needsRecovery even when the tag and the signature are both
    // present; other values, 0 among them, leave the decision to those two.
    const uint8_t marker = sub.cmos().at(0x6E);
    j["usMainSignature"] = signature ? "valid" : "blank";
    j["cmos6E"] = marker;
    j["trustAnchor"] = sub.secureFlash().trustAnchor().has_value();
    // An update cut short leaves the tag or FV_US_MAIN erased, or CMOS 0x6E at 0x5A.
    j["needsRecovery"] = !tag || !signature || marker == 0x5A;
    return j;
}

// Words the object from flashJson as text lines instead of judging the board again, so the two
// forms of `flash show` share one recovery verdict.
std::vector<std::string> describeFlash(const std::string& stateDir) {
    const nlohmann::json j = flashJson(stateDir);
    std::vector<std::string> out;
    if (!j["tag"].is_null()) {
        const auto& t = j["tag"];
        out.push_back("flash: model " + t["model"].get<std::string>() + ", customer " + t["customer"].get<std::string>() +
                      ", project " + t["project"].get<std::string>() + ", version " + t["version"].get<std::string>() +
                      ", refusal " + std::to_string(t["refusal"].get<int>()));
    } else {
        out.push_back("flash: no identity tag in FV_BB");
    }
    char line[256];
    std::snprintf(line, sizeof line, "flash: FV_US_MAIN signature %s, CMOS 0x6E = 0x%02X, trust anchor %s",
                  j["usMainSignature"].get<std::string>().c_str(), j["cmos6E"].get<unsigned>(),
                  j["trustAnchor"].get<bool>() ? "installed" : "missing");
    out.push_back(line);
    out.push_back(j["needsRecovery"].get<bool>()
                      ? "flash: NEEDS RECOVERY (an update was cut short; write an image with `vboard flash write`)"
                      : "flash: ok");
    return out;
}

// The argument structs live in shared_ptrs captured by the callbacks, because parsing happens
// after this function has returned; CLI11 writes into the struct, then runs the callback on the
// same object.
void addFlashCommands(CLI::App& app) {
    auto* key = app.add_subcommand("key", "the board's capsule signing key pair");
    key->require_subcommand(1);
    struct KeyArgs {
        std::string dir, key;
        bool ecdsa = false;
    };
    auto keyArgs = std::make_shared<KeyArgs>();
    auto* keyInit = key->add_subcommand("init", "make the key pair: the public key becomes DIR's trust anchor, the "
                                                "private key goes to FILE (default DIR.key.pem), never into DIR");
    keyInit->add_option("DIR", keyArgs->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    keyInit->add_option("--key", keyArgs->key, "the private key's file (default DIR.key.pem)");
    keyInit->add_flag("--ecdsa", keyArgs->ecdsa, "an ECDSA P-256 key instead of RSA-2048");
    keyInit->callback([keyArgs] {
        const std::string file = keyArgs->key.empty() ? keyArgs->dir + ".key.pem" : keyArgs->key;
        initBoardKeys(keyArgs->dir, file, keyArgs->ecdsa);
        std::printf("trust anchor installed in %s; private key in %s\n", keyArgs->dir.c_str(), file.c_str());
    });

    auto* flash = app.add_subcommand("flash", "the board's SPI flash through an external programmer");
    flash->require_subcommand(1);
    struct FileArgs {
        std::string dir, file;
    };
    auto write = std::make_shared<FileArgs>();
    auto* writeCmd = flash->add_subcommand("write", "program the whole part from IMAGE (24 MiB), as a programmer does");
    writeCmd->add_option("DIR", write->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    writeCmd->add_option("IMAGE", write->file, "the 24 MiB image")->required();
    writeCmd->callback([write] {
        // The image is read and measured before the board is opened, so a missing or wrong-sized
        // file leaves the board untouched.
        auto img = readFile(write->file);
        if (img.size() != sim::flash_map::kFlashSize) throw ToolError(write->file + ": not a 24 MiB image");
        BoardRef board(write->dir);
        board->flash().flash().programWhole(img);
        // The marker is in CMOS, outside the flash; left at 0x5A it would keep needsRecovery true
        // however good the new image is.
        board->flash().cmos().set(0x6E, 0);  // the programmer's recovery also clears the marker
    });
    auto read = std::make_shared<FileArgs>();
    auto* readCmd = flash->add_subcommand("read", "the flash contents as the board holds them, into FILE");
    readCmd->add_option("DIR", read->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    readCmd->add_option("FILE", read->file, "the file to write")->required();
    readCmd->callback([read] {
        BoardRef board(read->dir);
        auto bytes = board->flash().flash().bytes();
        writeFile(read->file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    });
    auto show = std::make_shared<FileArgs>();
    auto showJson = std::make_shared<bool>(false);
    auto* showCmd = flash->add_subcommand("show", "the identity tag, the update markers, whether it needs a recovery");
    showCmd->add_option("DIR", show->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    showCmd->add_flag("--json", *showJson, "as a JSON object");
    showCmd->callback([show, showJson] {
        if (*showJson) {
            std::printf("%s\n", flashJson(show->dir).dump(2).c_str());
            return;
        }
        for (const auto& l : describeFlash(show->dir)) std::printf("%s\n", l.c_str());
    });
    auto image = std::make_shared<ImageArgs>();
    auto imageOut = std::make_shared<std::string>();
    auto* imageCmd = flash->add_subcommand("image", "a synthetic 24 MiB image into OUT");
    // Not marked required(), or CLI11 would refuse `flash image --version`, which names no file;
    // the callback checks for OUT once the version question is settled.
    imageCmd->add_option("OUT", *imageOut, "the file to write");
    addImageOptions(*imageCmd, *image);
    imageCmd->callback([image, imageOut] {
        if (askedVersion(*image)) return;
        if (imageOut->empty()) throw UsageError("OUT is required");
        writeFile(*imageOut, imageOf(*image));
    });

    auto* capsule = app.add_subcommand("capsule", "capsule (.CAP) files signed with a board's key");
    capsule->require_subcommand(1);
    auto make = std::make_shared<ImageArgs>();
    auto makeFiles = std::make_shared<FileArgs>();
    auto* makeCmd = capsule->add_subcommand("make", "a capsule of an image into OUT, signed with KEY");
    // KEY is stored in the struct's dir member. KEY and OUT are positional in this order, so a
    // single path fills KEY and leaves OUT empty; testing OUT alone in the callback therefore
    // covers both.
    makeCmd->add_option("KEY", makeFiles->dir, "the board's private key (vboard key init)");
    makeCmd->add_option("OUT", makeFiles->file, "the capsule file to write");
    addImageOptions(*makeCmd, *make);
    makeCmd->add_option("--broken", make->broken, "a capsule broken on purpose: guid, header-size, size or tampered");
    makeCmd->add_option("--other-key", make->otherKey, "signed with this key instead (a capsule of another board)");
    makeCmd->callback([make, makeFiles] {
        if (askedVersion(*make)) return;
        if (makeFiles->file.empty()) throw UsageError("KEY and OUT are required");
        capsuleMake(*make, makeFiles->dir, makeFiles->file);
    });
}

bool runFlashCommand(const std::vector<std::string>& args, int& exitCode) {
    // Returns before touching exitCode, so a caller must look at the result first; an empty
    // argument list also gives false.
    if (args.empty() || (args[0] != "key" && args[0] != "flash" && args[0] != "capsule")) return false;
    CLI::App app{"vboard", "vboard"};
    app.require_subcommand(1);
    addFlashCommands(app);
    exitCode = runApp(app, args, "vboard");
    return true;
}

}  // namespace vboard
