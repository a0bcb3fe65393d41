// Files the front ends read and write (torvik's settings files, undo file and
// journal; fenwick's recovery file), and where a program keeps its own state.
// Errors carry the operating system's reason.
#pragma once
#include <stddef.h>

#include <optional>
#include <string>

namespace host_files {

// A path as the user typed it, made usable here: under Wine a Unix path
// ("/home/user/x.json") becomes the DOS path Wine maps it to.
std::string NativePath(const std::string& typed);

// The whole file, or nothing with `error` naming the file and why.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error);

// A file this program keeps itself (a journal, undo, history or recovery
// file), read whole, at most maxBytes, without following a link: a
// symbolic link in its place (natively; on Windows a reparse point) or
// anything but a plain file is refused, never read through. Nothing with
// `error`. The files a user names (settings files) are ReadWholeFile's:
// opening what a link there points at is the job.
std::optional<std::string> ReadOwnFile(const std::string& path, size_t maxBytes, std::string& error);

// Why a directory that holds this program's own files cannot be trusted
// with them, "" when it can (or does not exist yet): a symbolic link,
// another user's, or writable by others, said with the chmod that fixes
// it. Windows keeps no such modes: "" there.
std::string OwnDirectoryRefusal(const std::string& dir, const std::string& program);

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
