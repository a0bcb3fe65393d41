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

namespace vboard {

// Runs the subcommand when args[0] is "key", "flash" or "capsule"; returns
// false (and leaves exitCode) for any other command.
bool runFlashCommand(const std::vector<std::string>& args, int& exitCode);

// For `vboard init` and `vboard show`.
void initBoardKeys(const std::string& stateDir, const std::string& keyFile, bool ecdsa);
std::vector<std::string> describeFlash(const std::string& stateDir);

}  // namespace vboard
