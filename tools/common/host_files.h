// Files the front ends read and write (torvik's settings files, undo file and
// journal; fenwick's recovery file), and where a program keeps its own state.
// Errors carry the operating system's reason.
#pragma once
#include <optional>
#include <string>

namespace host_files {

// A path as the user typed it, made usable here: under Wine a Unix path
// ("/home/user/x.json") becomes the DOS path Wine maps it to.
std::string NativePath(const std::string& typed);

// The whole file, or nothing with `error` naming the file and why.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error);

// Writes the file through a temporary file beside it (a fresh name, never
// a link's target), flushed to the disk
// and renamed over it (and, natively, the directory entry synced too): a
// reader sees the old contents or the new, a power loss after it returns
// keeps the new, and a failed write leaves no temporary file behind. A
// directory is refused.
bool WriteFileSafely(const std::string& path, const std::string& contents, std::string& error);

bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path, std::string& error);
// Renames over an existing file.
bool RenameOver(const std::string& from, const std::string& to, std::string& error);
// Makes a directory and its parents.
bool MakeDirectories(const std::string& path, std::string& error);

// The user's state directory for a program: %LOCALAPPDATA%\PROGRAM on
// Windows, $XDG_STATE_HOME/PROGRAM (default ~/.local/state/PROGRAM)
// natively; nothing, with `error`, when the environment names no place.
std::optional<std::string> UserStateDir(const std::string& program, std::string& error);

// The current time as ISO 8601 in UTC ("2024-05-01T12:00:00Z") and with
// milliseconds ("2024-05-01T12:00:00.250Z").
std::string IsoTimeNow(bool milliseconds = false);

}  // namespace host_files
