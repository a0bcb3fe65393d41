// Files the host reads and writes: settings files, the undo file and the
// journal of a load in progress. Errors carry the operating system's reason.
#pragma once
#include <optional>
#include <string>

namespace torvik {

// A path as the user typed it, made usable here: under Wine a Unix path
// ("/home/user/x.json") becomes the DOS path Wine maps it to.
std::string NativePath(const std::string& typed);

// The whole file, or nothing with `error` naming the file and why.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error);

// Writes the file through a temporary file beside it, flushed to the disk
// and renamed over it: a reader sees the old contents or the new, and a
// failed write leaves no temporary file behind. A directory is refused.
bool WriteFileSafely(const std::string& path, const std::string& contents, std::string& error);

bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path, std::string& error);
// Renames over an existing file.
bool RenameOver(const std::string& from, const std::string& to, std::string& error);
// Makes a directory and its parents.
bool MakeDirectories(const std::string& path, std::string& error);

// The user's state directory for this program: %LOCALAPPDATA%\torvik on
// Windows, $XDG_STATE_HOME/torvik (default ~/.local/state/torvik) natively.
std::optional<std::string> UserStateDir(std::string& error);

// The current time as ISO 8601 in UTC ("2024-05-01T12:00:00Z") and with
// milliseconds ("2024-05-01T12:00:00.250Z").
std::string IsoTimeNow(bool milliseconds = false);

}  // namespace torvik
