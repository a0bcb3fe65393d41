// A board profile file (a JSON merge patch over the default profile, as
// `vboard init DIR --profile FILE` and a state directory's profile.json give
// it): the checks, the merge, and a board built in memory from what they
// accept, as `vboard init` builds one before it writes anything (what the
// board is made of, such as port claims that collide, is found there and
// refused with an error). Invariant: the checks refuse bad input with the
// profile's own error (a ProfileError naming the file), never with another
// exception; neither they nor the board built crash, read or write out of
// bounds or overflow.
//
// Input: the file's text.
#include <string>

#include "fuzz/support/check.h"
#include "sim/board.h"

namespace {

constexpr const char* kSource = "fuzzed-profile.json";

bool namesTheFile(const std::exception& e) { return std::string(e.what()).rfind(kSource, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json patch = nlohmann::json::parse(data, data + size, nullptr, false);
    if (patch.is_discarded()) return 0;  // refused as "not valid JSON" before any check
    nlohmann::json profile;
    try {
        profile = sim::applyProfile(sim::defaultProfile(), patch, kSource);
    } catch (const sim::ProfileError& e) {
        FUZZ_CHECK(namesTheFile(e), "a profile error that does not name the file: %s", e.what());
        return 0;
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "the profile checks let another error out: %s", e.what());
    }
    try {
        sim::Board board(profile, "");
    } catch (const std::exception&) {
        // Refused while the board is built: `vboard init` reports it with the file.
    }
    return 0;
}
