/*
 * Carries out the key, flash and capsule command lines, parsing their arguments by hand.
 * runFlashCommand picks the subcommand and turns exceptions into exit statuses, so the helpers
 * simply throw. Those that need a board reach it through BoardRef, which yields the live board or
 * one built from the directory's files under its lock. Making an image or a capsule needs no
 * board: parseImageArgs collects the options, imageOf supplies the bytes and capsuleMake wraps and
 * signs them.
 */
#include "tools/vboard/flash_commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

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

// A mistake in the command line, which ends in exit status 2; other exceptions end in 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns parseNumber's ToolError into a UsageError, so that a malformed or too large number counts
// as a command line mistake.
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

// Replaces the whole file. A failed open leaves the stream in a failed state too, so the one check
// after the write covers both.
void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f) throw std::runtime_error(path + ": cannot write");
}

// Image options shared by `flash image` and `capsule make`; what is left
// goes back to the caller.
struct ImageArgs {
    // Describes the image to build. It has no effect when from names a finished image.
    sim::image::ImageSpec want;
    std::string from, broken, otherKey;
    std::vector<std::string> positional;
};

ImageArgs parseImageArgs(const std::vector<std::string>& args, size_t first) {
    ImageArgs a;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& s = args[i];
        // Takes the next word and moves i past it, so the loop does not see that word again as a
        // positional.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(s + " needs a value");
            return args[++i];
        };
        // The limit given to number() matches the width of the cast, so nothing is cut off: 65535
        // passes and 65536 is refused.
        if (s == "--version") a.want.version = uint16_t(number(value(), "--version", 0xFFFF));
        else if (s == "--change") a.want.changedRegions.insert(value());
        else if (s == "--board-seed") a.want.boardSeed = uint32_t(number(value(), "--board-seed", 0xFFFFFFFF));
        else if (s == "--model") a.want.identity.model = value();
        else if (s == "--customer") a.want.identity.customer = value();
        else if (s == "--project") a.want.identity.project = value();
        else if (s == "--refusal") a.want.identity.refusal = uint8_t(number(value(), "--refusal", 0xFF));
        else if (s == "--no-tag") a.want.identity.withTag = false;
        else if (s == "--no-sicf") a.want.sicfRecord = false;
        else if (s == "--from") a.from = value();
        else if (s == "--broken") a.broken = value();
        else if (s == "--other-key") a.otherKey = value();
        else if (s.rfind("--", 0) == 0) throw UsageError("unknown option " + s);
        else a.positional.push_back(s);
    }
    // Checked before the caller builds or writes anything, so a misspelt region leaves no output
    // file behind.
    for (const auto& r : a.want.changedRegions)
        if (!sim::flash_map::buildRegion(r)) throw UsageError("no region " + r);
    return a;
}

// With --from the file is used as it is, and only its size is checked; otherwise the image is
// built from the options.
std::vector<uint8_t> imageOf(const ImageArgs& a) {
    if (a.from.empty()) return sim::image::build(a.want);
    auto img = readFile(a.from);
    if (img.size() != sim::flash_map::kFlashSize) throw std::runtime_error(a.from + ": not a 24 MiB image");
    return img;
}

// Makes a signed capsule, on request with one deliberate defect for an update to detect. KEY is
// required even when --other-key replaces it for signing.
int capsuleMake(const std::vector<std::string>& args) {
    ImageArgs a = parseImageArgs(args, 2);
    if (a.positional.size() != 2) throw UsageError("capsule make KEY OUT");
    auto capsule = sim::capsule::assemble(imageOf(a));
    using namespace sim::capsule;
    // These defects are made before signing, so the signature covers the damaged header and the
    // header field itself is what is wrong. "tampered" passes through here untouched, and an
    // unknown name is refused before anything is signed or written.
    if (a.broken == "guid") capsule[3] ^= 0xFF;
    else if (a.broken == "header-size") sim::storeLe32(capsule.data() + kHeaderSizeOffset, 0x800);
    else if (a.broken == "size") sim::storeLe32(capsule.data() + kImageSizeOffset, 0x1800000);
    else if (!a.broken.empty() && a.broken != "tampered") throw UsageError("unknown breakage " + a.broken);
    sim::capsule::sign(capsule, a.otherKey.empty() ? a.positional[0] : a.otherKey);
    // An image byte changed after signing.
    if (a.broken == "tampered") capsule[kHeaderSize + sim::flash_map::buildRegion("FV_MAIN")->offset + 0x1234] ^= 0x01;
    writeFile(a.positional[1], capsule);
    return 0;
}

}  // namespace

// Gives the board of stateDir a new key pair: the private key goes to keyFile and the trust anchor
// into the board's secure flash. It first makes a board where there is none.
void initBoardKeys(const std::string& stateDir, const std::string& keyFile, bool ecdsa) {
    // A directory that does not exist yet becomes a new board with the
    // default profile, as `vboard init` makes one (its stores laid down).
    std::error_code ec;
    // Checked first, so that a plain file in that place gets a clear message before anything is
    // created.
    if (std::filesystem::exists(stateDir, ec) && !std::filesystem::is_directory(stateDir, ec))
        throw std::runtime_error(stateDir + ": not a directory");
    // So does a directory that holds no board yet.
    const sim::StateDir state(stateDir);
    // Either file marks an existing board. A directory with only a profile is not fresh, so its
    // stores are not laid down anew.
    const bool fresh = !std::filesystem::exists(stateDir, ec) ||
                       (!state.read(sim::StateDir::kProfileFile) && !state.read(sim::StateDir::kVariablesFile));
    if (fresh) {
        // The directory has to exist before BoardRef is built, because DirLock takes no lock on a
        // missing one. The empty profile object overrides nothing, which gives the default board.
        std::filesystem::create_directories(stateDir, ec);
        if (ec) throw std::runtime_error(stateDir + ": cannot create the directory: " + ec.message());
        sim::StateDir(stateDir).write(sim::StateDir::kProfileFile, "{}\n");
    }
    BoardRef board(stateDir);
    if (fresh) board->writeOutState();  // the stores' initial contents, as init lays them down
    // The key is made once the board is open, so a board that cannot be locked or opened leaves no
    // new key file.
    auto anchor = sim::capsule::generateKeyPair(
        ecdsa ? sim::capsule::Algorithm::EcdsaP256 : sim::capsule::Algorithm::Rsa2048, keyFile);
    board->flash().secureFlash().setTrustAnchor(anchor);
}

namespace {
// A tag field as text: up to its terminator but never past its room (a tag
// may hold no terminator at all); bytes outside printable ASCII as '?'.
std::string tagText(const uint8_t* field, uint32_t room) {
    // With a room of 8, the bytes 'A', 0x07, 'B', 0 give "A?B".
    std::string s;
    for (uint32_t i = 0; i < room && field[i] != 0; ++i)
        s += field[i] >= 0x20 && field[i] < 0x7F ? char(field[i]) : '?';
    return s;
}
}  // namespace

// Reports the identity tag, the state of the firmware volume and trust anchor, and a verdict, one
// line each. It only reads the board.
std::vector<std::string> describeFlash(const std::string& stateDir) {
    namespace map = sim::flash_map;
    BoardRef board(stateDir);
    auto& sub = board->flash();
    const auto f = sub.flash().bytes();
    std::vector<std::string> out;
    // An offset of 0 means that no tag was found, so the tag's fields are read only when it is not
    // 0.
    uint32_t tag = map::tagOffset(f);
    if (tag) {
        const uint8_t* t = f.data() + tag;
        out.push_back("flash: model " + tagText(t + map::kTagModelOffset, map::kTagModelRoom) + ", customer " +
                      tagText(t + map::kTagCustomerOffset, map::kTagCustomerRoom) + ", project " +
                      tagText(t + map::kTagProjectOffset, map::kTagProjectSize) + ", version " +
                      tagText(t + map::kTagVersionTextOffset, map::kTagVersionTextSize) + ", refusal " +
                      std::to_string(t[map::kTagRefusalOffset]));
    } else {
        out.push_back("flash: no identity tag in FV_BB");
    }
    char line[256];
    const auto* us = map::buildRegion("FV_US_MAIN");
    bool signature = sim::loadLe32(f.data() + us->offset + map::kFvSignatureOffset) == map::kFvSignature;
    uint8_t marker = sub.cmos().at(0x6E);
    std::snprintf(line, sizeof line, "flash: FV_US_MAIN signature %s, CMOS 0x6E = 0x%02X, trust anchor %s",
                  signature ? "valid" : "blank", marker, sub.secureFlash().trustAnchor() ? "installed" : "missing");
    out.push_back(line);
    // One sign is enough: with a tag and a valid signature, a marker of 0x5A still asks for
    // recovery. A missing trust anchor is shown above but does not count here.
    bool recovery = !tag || !signature || marker == 0x5A;
    out.push_back(recovery ? "flash: NEEDS RECOVERY (an update was cut short; write an image with `vboard flash write`)"
                           : "flash: ok");
    return out;
}

// Returns false, with exitCode untouched, when the first word belongs to other commands. Otherwise
// it returns true and exitCode holds the result, failures included, after their message went to
// stderr.
bool runFlashCommand(const std::vector<std::string>& args, int& exitCode) {
    if (args.empty() || (args[0] != "key" && args[0] != "flash" && args[0] != "capsule")) return false;
    exitCode = 0;
    try {
        // With no second word sub is empty, matches no branch and ends as an unknown subcommand.
        const std::string sub = args.size() > 1 ? args[1] : "";
        if (args[0] == "key" && sub == "init") {
            ImageArgs a;  // only --key / --ecdsa
            std::string dir, key;
            bool ecdsa = false;
            for (size_t i = 2; i < args.size(); ++i) {
                if (args[i] == "--ecdsa") ecdsa = true;
                else if (args[i] == "--key" && i + 1 < args.size()) key = args[++i];
                else if (dir.empty()) dir = args[i];
                else throw UsageError("key init DIR [--key FILE] [--ecdsa]");
            }
            if (dir.empty()) throw UsageError("key init DIR [--key FILE] [--ecdsa]");
            // The default lies beside the state directory, not in it: "b1" gives "b1.key.pem".
            if (key.empty()) key = dir + ".key.pem";
            initBoardKeys(dir, key, ecdsa);
            std::printf("trust anchor installed in %s; private key in %s\n", dir.c_str(), key.c_str());
        } else if (args[0] == "flash" && sub == "write" && args.size() == 4) {
            // The file is read and measured before the board is opened, so an unsuitable image
            // changes nothing and takes no lock.
            auto img = readFile(args[3]);
            if (img.size() != sim::flash_map::kFlashSize) throw std::runtime_error(args[3] + ": not a 24 MiB image");
            BoardRef board(args[2]);
            board->flash().flash().programWhole(img);
            // Without this a marker of 0x5A would survive the write, and describeFlash would go on
            // asking for recovery.
            board->flash().cmos().set(0x6E, 0);  // the programmer's recovery also clears the marker
        } else if (args[0] == "flash" && sub == "read" && args.size() == 4) {
            BoardRef board(args[2]);
            auto bytes = board->flash().flash().bytes();
            // Copies the flash while board is still in scope, which keeps the bytes and the lock
            // alive until the file is written.
            writeFile(args[3], std::vector<uint8_t>(bytes.begin(), bytes.end()));
        } else if (args[0] == "flash" && sub == "show" && args.size() == 3) {
            for (const auto& l : describeFlash(args[2])) std::printf("%s\n", l.c_str());
        } else if (args[0] == "flash" && sub == "image") {
            ImageArgs a = parseImageArgs(args, 2);
            if (a.positional.size() != 1) throw UsageError("flash image OUT [options]");
            writeFile(a.positional[0], imageOf(a));
        } else if (args[0] == "capsule" && sub == "make") {
            exitCode = capsuleMake(args);
        } else {
            // Some branches test the number of words in their condition, so "flash read DIR"
            // without a file also ends here, with status 2.
            throw UsageError("unknown subcommand");
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vboard %s: %s\n", args[0].c_str(), e.what());
        exitCode = 2;
    } catch (const std::exception& e) {
        // UsageError is itself a std::exception, so its handler has to stand before this one, or
        // mistakes in usage would also give status 1.
        std::fprintf(stderr, "vboard %s: %s\n", args[0].c_str(), e.what());
        exitCode = 1;
    }
    return true;
}

}  // namespace vboard
