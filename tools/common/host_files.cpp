/*
 * Reads, replaces, renames and removes files, makes directories, finds a program's state directory
 * and formats the time. Failures are returned rather than thrown, as false or an empty optional
 * with a message in `error`. ReadWholeFile follows links, while ReadOwnFile refuses them and
 * limits the size. WriteFileSafely fills and syncs a temporary file and then relies on RenameOver
 * to put it in place. UserStateDir only names the directory, so MakeDirectories has to run before
 * the first write there.
 */
#include "tools/common/host_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>

#if defined(_WIN32)
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace host_files {

namespace {

// Reads errno, which later calls may change, so callers take the text before they close or clean
// up.
std::string Reason() { return strerror(errno); }

// stat follows links, so a link to a directory counts as one; a path that cannot be examined does
// not.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// Syncs what the system already holds; text still in the C buffer needs an fflush first. Returns 0
// on success.
int SyncFile(FILE* f) {
#if defined(_WIN32)
    return _commit(_fileno(f));
#else
    return fsync(fileno(f));
#endif
}

// "a/b.json" gives "a", "b.json" gives "" and "a/b/" gives "a/b".
std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string NativePath(const std::string& typed) {
#if defined(_WIN32)
    // Only a path with a single leading slash is converted; one starting with two, as in a network
    // path, stays as typed.
    if (typed.empty() || typed[0] != '/' || (typed.size() > 1 && typed[1] == '/')) return typed;
    // Wine's own conversion, when this runs under Wine.
    using ToDos = WCHAR*(CDECL*)(const char*);
    // Looked up at run time because only Wine's kernel32 exports it; elsewhere the result is null
    // and the path is returned unchanged.
    auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos == nullptr) return typed;
    WCHAR* wide = toDos(typed.c_str());
    if (wide == nullptr) return typed;
    char narrow[MAX_PATH * 3];
    // The length -1 converts the terminating zero too, so `narrow` can be read as a C string. A
    // result that does not fit gives 0, and the typed path is used.
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
    // Wine allocates the result on the process heap and leaves it to the caller to free.
    HeapFree(GetProcessHeap(), 0, wide);
    return n > 0 ? std::string(narrow) : typed;
#else
    return typed;
#endif
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error) {
    // On Linux, fopen can open a directory for reading and only the read fails, so this is tested
    // beforehand.
    if (IsDirectory(path)) {
        error = "cannot read " + path + ": it is a directory";
        return std::nullopt;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + path + ": " + Reason();
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart. The reason is
    // saved before fclose can change errno.
    const bool failed = ferror(f) != 0;
    const std::string why = Reason();
    fclose(f);
    if (failed) {
        error = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> ReadOwnFile(const std::string& path, size_t maxBytes, std::string& error) {
    std::string text;
    auto tooLarge = [&] {
        error = path + ": more than " + std::to_string(maxBytes) + " bytes, more than this file may hold";
        return std::nullopt;
    };
#if defined(_WIN32)
    // The reparse point flag opens a link itself instead of its target, so the attributes below
    // describe the link. Backup semantics let a directory be opened too, so it is refused below as
    // not a plain file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "cannot read " + path + ": " + (GetLastError() == ERROR_FILE_NOT_FOUND ? "no such file" : "cannot be opened");
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    // Attributes that cannot be read count as a refusal.
    if (!known || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        error = "cannot read " + path +
                (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                     ? ": it is a link (a reparse point), which is never followed here: remove it"
                     : ": not a plain file");
        return std::nullopt;
    }
    char chunk[65536];
    DWORD n = 0;
    bool failed = false;
    while (text.size() <= maxBytes) {
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) failed = true;
        if (failed || n == 0) break;
        text.append(chunk, n);
    }
    CloseHandle(h);
    if (failed) {
        error = "cannot read " + path + ": a read failed";
        return std::nullopt;
    }
#else
    // O_NONBLOCK: a FIFO planted in the file's place does not hang the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, open reports ELOOP when the last part of the path is a link; links
        // among the directories before it are still followed.
        error = "cannot read " + path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link, which is never followed here: remove it") : Reason());
        return std::nullopt;
    }
    struct stat st;
    // Checks the open descriptor, not the path, so the file examined is the one read even if the
    // name is given to another meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "cannot read " + path + ": not a plain file";
        return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = 0;
    while (text.size() <= maxBytes && (n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    const std::string why = Reason();
    close(fd);
    if (n < 0) {
        error = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
#endif
    // Reading stops once the text passes the limit, so at most one chunk too many is held. With
    // maxBytes 100, a file of 100 bytes gets one more read, which returns nothing, and is
    // accepted; one of 101 is refused here.
    if (text.size() > maxBytes) return tooLarge();
    return text;
}

std::string OwnDirectoryRefusal(const std::string& dir, const std::string& program) {
#if defined(_WIN32)
    (void)dir;
    (void)program;
    return "";
#else
    struct stat st;
    // lstat describes a link itself, so the test below can see it; stat would report its target.
    if (lstat(dir.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode))
        return dir + " is a symbolic link: " + program + "'s files are kept only in a directory of their own (remove the link)";
    if (st.st_uid != geteuid()) return dir + " belongs to another user: " + program + "'s files are kept only in their user's own";
    // Mode 0755 passes; 0775 has the group's write bit and is refused, with "0775" in the message.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return dir + " can be written by other users (mode " + mode + "): chmod go-w " + dir;
    }
    return "";
#endif
}

bool WriteFileSafely(const std::string& path, const std::string& contents, std::string& error) {
    if (IsDirectory(path)) {
        error = "cannot write " + path + ": it is a directory";
        return false;
    }
    // A fresh temporary name each time, made with O_EXCL: a link another
    // user planted beside the file is never written through.
#if defined(_WIN32)
    static unsigned counter = 0;
    // The process id keeps programs apart and the counter keeps this process's writes apart.
    const std::string temp =
        path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // _O_EXCL: a name planted beforehand fails the write, never takes it.
    const int fd = _open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    // Until _fdopen succeeds the descriptor is still ours to close; afterwards fclose does it.
    if (fd >= 0 && f == nullptr) _close(fd);
#else
    std::string temp = path + ".tmp-XXXXXX";
    // mkostemp replaces the X's in place, so `temp` holds the real name from here on.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
        // The mode a new file gets (mkostemp makes it 0600).
        const mode_t mask = umask(0);
        // The mask can only be read by setting it, so it is put back at once.
        umask(mask);
        // With a mask of 022 the file gets 0644.
        fchmod(fd, 0666 & ~mask);
    }
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && f == nullptr) {
        close(fd);
        remove(temp.c_str());
    }
#endif
    if (f == nullptr) {
        error = "cannot write " + path + ": " + Reason();
        return false;
    }
    // The order matters: fflush hands the C buffer to the system, and only then can the sync bring
    // it to the disk. A full disk may show up only in these later steps.
    bool ok = fwrite(contents.data(), 1, contents.size(), f) == contents.size() && fflush(f) == 0 && SyncFile(f) == 0;
    std::string why = Reason();
    // The file is closed whatever happened before, but a failure here gives the reason only if
    // nothing failed earlier.
    if (fclose(f) != 0 && ok) {
        ok = false;
        why = Reason();
    }
    // The rename comes after the close, as Windows does not replace from a file still held open
    // this way. RenameOver puts a complete message in `why`; for earlier failures the prefix is
    // added here.
    if (ok && !RenameOver(temp, path, why)) ok = false;
    else if (!ok) why = "cannot write " + path + ": " + why;
    if (!ok) {
        remove(temp.c_str());
        error = why;
    }
    return ok;
}

// stat follows links, so a link whose target is gone counts as absent, while a directory counts as
// existing.
bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path, std::string& error) {
    // A file that is already gone is a success, so removing twice does no harm.
    if (remove(path.c_str()) == 0 || errno == ENOENT) return true;
    error = "cannot remove " + path + ": " + Reason();
    return false;
}

bool RenameOver(const std::string& from, const std::string& to, std::string& error) {
#if defined(_WIN32)
    // Write-through makes the call return only once the move has reached the disk.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                   sizeof text, nullptr);
    std::string why = text;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == '.')) why.pop_back();
    error = "cannot write " + to + ": " + why;
    return false;
#else
    if (rename(from.c_str(), to.c_str()) != 0) {
        error = "cannot write " + to + ": " + Reason();
        return false;
    }
    // The new directory entry to the disk as well, where the system allows.
    const std::string dir = Parent(to);
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY);
    // The rename has already taken effect, so a directory that cannot be opened or synced does not
    // turn the result into a failure.
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
#endif
}

bool MakeDirectories(const std::string& path, std::string& error) {
    if (path.empty() || IsDirectory(path)) return true;
    const std::string parent = Parent(path);
    // Parents come first: for "a/b/c" the calls make a, then a/b, then a/b/c. An empty parent ends
    // the recursion.
    if (!parent.empty() && parent != path && !MakeDirectories(parent, error)) return false;
#if defined(_WIN32)
    const int rc = _mkdir(path.c_str());
#else
    const int rc = mkdir(path.c_str(), 0777);
#endif
    // Another process may make the directory between the check above and this call, so EEXIST is
    // accepted if a directory is there now.
    if (rc == 0 || (errno == EEXIST && IsDirectory(path))) return true;
    error = "cannot make the directory " + path + ": " + Reason();
    return false;
}

std::optional<std::string> UserStateDir(const std::string& program, std::string& error) {
#if defined(_WIN32)
    const char* local = getenv("LOCALAPPDATA");
    if (local && *local) return std::string(local) + "\\" + program;
    error = "LOCALAPPDATA is not set: no place for " + program + "'s files";
    return std::nullopt;
#else
    std::string dir;
    // A variable that is set but empty counts as unset, so HOME is tried next.
    if (const char* xdg = getenv("XDG_STATE_HOME"); xdg && *xdg) dir = std::string(xdg) + "/" + program;
    else if (const char* home = getenv("HOME"); home && *home) dir = std::string(home) + "/.local/state/" + program;
    if (dir.empty()) {
        error = "neither XDG_STATE_HOME nor HOME is set: no place for " + program + "'s files";
        return std::nullopt;
    }
    // Another user who can change the directory could swap the files read
    // back from it (a journal that rolls a board back): it must be ours alone.
    error = OwnDirectoryRefusal(dir, program);
    if (!error.empty()) return std::nullopt;
    return dir;
#endif
}

std::string IsoTimeNow(bool milliseconds) {
    using namespace std::chrono;
    // Seconds and milliseconds come from this one reading, so they belong to the same moment.
    const auto now = system_clock::now();
    const time_t t = system_clock::to_time_t(now);
    struct tm utc;
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = text;
    if (milliseconds) {
        const auto ms = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        char frac[8];
        // Padded to three digits: 7 ms gives ".007", not ".7".
        snprintf(frac, sizeof frac, ".%03d", int(ms));
        out += frac;
    }
    return out + "Z";
}

}  // namespace host_files
