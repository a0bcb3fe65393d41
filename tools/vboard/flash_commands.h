// The board tool's flash, capsule and key subcommands:
//
//   key init DIR [--key FILE] [--ecdsa]     the board's signing key pair: the public key
//                                           becomes DIR's trust anchor, the private key goes
//                                           to FILE (default DIR.key.pem), never into DIR
//   flash write DIR IMAGE                   external SPI programmer: the whole part
//   flash read DIR FILE                     the flash contents, as the board holds them
//   flash show DIR                          identity tag, update markers, recovery need
//   flash image OUT [image options]         a synthetic 24 MiB image
//   capsule make KEY OUT [image options] [--from IMAGE]
//                        [--broken guid|header-size|size|tampered] [--other-key KEY2]
//   image options: --version 0xMMmm  --change REGION (repeatable)  --board-seed N
//                  --model S --customer S --project S --refusal N --no-tag --no-sicf
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}

namespace vboard {

inline constexpr const char* kVboardVersion = "vboard 1.2, the virtual board of the KORAL X100-EDGE M2";

// Adds the key, flash and capsule subcommands to app; their callbacks
// throw ToolError (exit 1) or a CLI11 validation error (exit 2).
void addFlashCommands(CLI::App& app);
// Runs one of them in this process (tests): false when args[0] is not
// key, flash or capsule.
bool runFlashCommand(const std::vector<std::string>& args, int& exitCode);

// For `vboard init` and `vboard show`.
void initBoardKeys(const std::string& stateDir, const std::string& keyFile, bool ecdsa);
std::vector<std::string> describeFlash(const std::string& stateDir);
// The same as {"tag": {...} or null, "usMainSignature", "cmos6E", "trustAnchor", "needsRecovery"}.
nlohmann::json flashJson(const std::string& stateDir);

}  // namespace vboard
