// The host's process: the board behind the driver library, the plug-in
// loaded as the tuning application loads it (and a second, fresh instance of
// it for reading values anew), and the plug-in's debug output.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/torvik/items.h"

namespace torvik {

// Points the driver library at a board state directory (what VBOARD_STATE
// does); before the first driver call.
void UseBoardState(const std::string& dir);

// The board's state directory as the driver library finds it: VBOARD_STATE,
// else the user's default board (sim/kalo/board_location.h). Empty for the
// Linux library's in-memory board (VBOARD_IN_PROCESS=1 without VBOARD_STATE).
std::string BoardStateDir();

// Whether the board answers a driver call (a read of the POST code port).
// Nothing when it does; otherwise why not, with what the driver library
// said. Call before the plug-in is loaded: items over a dead board wait for
// hardware that never answers.
std::optional<std::string> ProbeBoard(const std::string& pluginPath);

// Loads the plug-in library (process attach runs its chains, which call
// MORAX's Register). Returns false and fills `error` when it cannot load.
bool LoadPlugin(const std::string& path, std::string& error);
// The plug-in's file name next to this executable.
std::string DefaultPluginPath();
// The items the loaded plug-in registered, in registration order (in a
// process that loaded it other than through LoadPlugin, everything MORAX
// holds).
std::vector<HostItem> RegisteredItems();

// A second instance of the plug-in, loaded from a copy of its file: its
// items read every store and register anew, as the next host process would,
// with nothing cached from this process's instance.
class FreshPlugin {
public:
    // From `path`, or the file LoadPlugin loaded.
    static std::unique_ptr<FreshPlugin> Load(std::string& error, const std::string& path = {});
    ~FreshPlugin();
    FreshPlugin(const FreshPlugin&) = delete;
    FreshPlugin& operator=(const FreshPlugin&) = delete;
    const std::vector<HostItem>& items() const { return items_; }
    const HostItem* find(ItemId id) const;

private:
    FreshPlugin() = default;
    void* handle_ = nullptr;
    std::string copy_;
    std::vector<HostItem> items_;
};

// The firmware's variable store as the board keeps it (its state file, or
// the in-process board's store), to tell that something changed; nothing
// when the board keeps none this process can see. The values themselves
// are read through the firmware (ReadFirmwareVariable).
std::optional<std::string> FirmwareSettingsSnapshot();

// A field of the firmware's stored settings (its UEFI variables), read as
// the plug-in reads one: through the firmware's variable mailbox (RAMB in
// the DSDT, SMI 0x90). Fields of 1 or 2 bytes; a field the variable does not
// hold reads 0 ("not set"); nothing when the firmware publishes no mailbox
// or the driver library fails.
std::optional<uint32_t> ReadFirmwareVariable(const std::string& name, const std::string& guid, uint32_t offset,
                                             uint32_t size);

// The running firmware's identity tag: board model and firmware version.
struct FirmwareIdentity {
    std::string model, version;
};
std::optional<FirmwareIdentity> ReadFirmwareIdentity();

// Starts collecting the plug-in's OutputDebugStringA lines.
void StartDebugCapture();
// The lines collected so far, in order (each as sent, CR LF included).
std::vector<std::string> DebugLines();

}  // namespace torvik
