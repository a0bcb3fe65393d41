/*
 * Keeps named files either in one directory on disk or, when no path was given, in a map in
 * memory; StateDir chooses between the two on each call. Reads go through readFileIfPresent, which
 * tells a missing file from an unreadable one. Writes go through writeFileAtomically, which asks
 * the process-wide guard first, fills a temporary file and renames it into place. The board's
 * identity is stored through the same read and write, so it obeys the same rules. Failures reach
 * callers as StateError, except that openFile returns null.
 */
#include "sim/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sim {

namespace fs = std::filesystem;

namespace {
std::string reason(int error) { return std::generic_category().message(error); }
}  // namespace

std::FILE* openFile(const fs::path& path, const char* mode, bool followLinks) {
#if defined(_WIN32)
    (void)followLinks;
    // Widening char by char holds for ASCII, which is all that fopen modes contain.
    std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(path.wstring().c_str(), wmode.c_str());
#else
    if (followLinks) return std::fopen(path.c_str(), mode);
    // The modes the board's stores use: read, and update in place.
    const bool update = std::strchr(mode, '+') != nullptr;
    // There is no O_CREAT or O_TRUNC, so this path neither makes a missing file nor empties an old
    // one; a "w" mode does not act here as it does in fopen. O_NOFOLLOW covers the last path
    // component only: links among the parent directories are still followed.
    int fd = ::open(path.c_str(), (update ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    // fdopen takes the descriptor over only when it succeeds, so after a failure it is still ours
    // to close.
    if (!f) ::close(fd);
    return f;
#endif
}

void throwUnreadable(const fs::path& path, int error) {
    throw StateError(path.string() + ": cannot read the file: " + (error == EISDIR ? "it is a directory" : reason(error)));
}

StateDir::StateDir(fs::path dir) : dir_(std::move(dir)) {}

std::string StateDir::describe(const std::string& file) const {
    return persistent() ? (dir_ / file).string() : file + " (in memory)";
}

std::optional<std::string> StateDir::read(const std::string& file) const {
    if (!persistent()) {
        auto it = memory_.find(file);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }
    // A state directory that is not a directory holds no absent files.
    std::error_code ec;
    if (fs::exists(dir_, ec) && !fs::is_directory(dir_, ec))
        throw StateError(dir_.string() + ": not a directory (a board state directory is expected)");
    // A directory that does not exist passes the check above; the open then fails with ENOENT and
    // the file counts as absent.
    return readFileIfPresent(dir_ / file, false);
}

void StateDir::write(const std::string& file, const std::string& contents) {
    if (!persistent()) {
        memory_[file] = contents;
        return;
    }
    writeFileAtomically(dir_ / file, contents);
}

void StateDir::remove(const std::string& file) {
    if (!persistent()) {
        memory_.erase(file);
        return;
    }
    std::error_code ec;
    // Removing a file that is already absent leaves ec clear, so it is no error.
    fs::remove(dir_ / file, ec);
    if (ec) throw StateError(describe(file) + ": cannot remove the file: " + ec.message());
}

namespace {

std::string newIdentity() {
    std::random_device random;
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    while (id.size() < StateDir::kIdentityDigits) {
        // Each 32-bit draw gives eight digits, lowest four bits first: 0x1234abcd appends
        // "dcba4321". The 32 digits take four draws.
        for (uint32_t word = random(), i = 0; i < 8 && id.size() < StateDir::kIdentityDigits; ++i, word >>= 4)
            id += kDigits[word & 15];
    }
    return id;
}

// "device:inode" of the directory; "" where the system has none to give.
std::string directoryKey(const fs::path& dir) {
#if defined(_WIN32)
    (void)dir;
    return "";
#else
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "";
    return std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino));
#endif
}

bool isIdentity(const std::string& id) {
    if (id.size() != StateDir::kIdentityDigits) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string StateDir::identity() {
    // Lines "id HEX" and "directory DEVICE:INODE".
    std::string id, directory;
    // In memory the key is "", and the stored line "directory " reads back as "", so the two match
    // and the identity stays the same from call to call.
    const std::string key = persistent() ? directoryKey(dir_) : "";
    if (auto text = read(kIdentityFile)) {
        size_t at = 0;
        while (at < text->size()) {
            size_t end = text->find('\n', at);
            if (end == std::string::npos) end = text->size();
            const std::string line = text->substr(at, end - at);
            at = end + 1;
            if (line.rfind("id ", 0) == 0) id = line.substr(3);
            else if (line.rfind("directory ", 0) == 0) directory = line.substr(10);
        }
        // A malformed id or another directory's key falls through to a new identity, which
        // replaces the file. An unreadable file does not get this far, because read() throws.
        if (isIdentity(id) && directory == key) return id;
    }
    id = newIdentity();
    write(kIdentityFile, "id " + id + "\ndirectory " + key + "\n");
    return id;
}

std::optional<std::string> readFileIfPresent(const fs::path& path, bool followLinks) {
    std::error_code ec;
    // Checked before opening, because on POSIX fopen can open a directory for reading and only the
    // later read fails.
    if (fs::is_directory(path, ec)) throwUnreadable(path, EISDIR);
    std::FILE* f = openFile(path, "rb", followLinks);
    if (!f) {
        int error = errno;
        // Only ENOENT means absent. A missing parent directory gives it too; a refused link
        // (ELOOP) or a lack of permission throws instead.
        if (error == ENOENT) return std::nullopt;
        throwUnreadable(path, error);
    }
    std::string contents;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) contents.append(buffer, n);
    // errno is taken before fclose, which may overwrite it.
    int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) throwUnreadable(path, error);
    return contents;
}

std::string readWholeFile(const fs::path& path) {
    auto contents = readFileIfPresent(path);
    if (!contents) throwUnreadable(path, ENOENT);
    return *contents;
}

namespace {
// A static inside a function is built on first use, so the guard can be set even while other
// files' statics are being initialized.
std::function<void(const fs::path&)>& writeGuard() {
    static std::function<void(const fs::path&)> guard;
    return guard;
}
}  // namespace

void setStateWriteGuard(std::function<void(const fs::path&)> guard) { writeGuard() = std::move(guard); }

void writeFileAtomically(const fs::path& path, const std::string& contents, bool durable, bool ownerOnly) {
    // Runs before the temporary file exists, so a guard that throws leaves nothing to clean up.
    if (writeGuard()) writeGuard()(path);
    // A fresh name for each write, made with O_EXCL: whatever another user
    // planted in the directory (a link to a file of ours) is never written
    // through.
    fs::path temp = path;
    temp += ".tmp-";
#if defined(_WIN32)
    (void)ownerOnly;
    std::random_device random;
    temp += std::to_string(random()) + std::to_string(GetCurrentProcessId());
    std::FILE* f = _wfopen(temp.wstring().c_str(), L"wbx");
#else
    temp += "XXXXXX";
    std::string name = temp.string();
    // mkostemp overwrites the six X's inside name, so temp has to be taken from name again
    // afterwards; the rename and the cleanup both use it.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    temp = name;
    if (fd >= 0 && !ownerOnly) {
        // The mode an ordinary new file gets (0666 less the umask).
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    // By now the file exists on disk, so a failed fdopen has to remove it as well as close the
    // descriptor.
    if (fd >= 0 && !f) {
        ::close(fd);
        ::unlink(name.c_str());
    }
#endif
    if (!f) {
        int error = errno;
        throw StateError(path.string() + ": cannot write the file: " + reason(error));
    }
    // The error code comes in by value, so the std::remove here cannot change the reason reported.
    auto fail = [&](const std::string& what, int error) {
        std::remove(temp.string().c_str());
        throw StateError(path.string() + ": " + what + ": " + reason(error));
    };
    int error = 0;
    // fwrite may leave data in the stdio buffer; fflush hands it to the kernel, without which the
    // sync below would miss it.
    if (std::fwrite(contents.data(), 1, contents.size(), f) != contents.size() || std::fflush(f) != 0) error = errno;
#if defined(_WIN32)
    if (!error && durable && _commit(_fileno(f)) != 0) error = errno;
#else
    if (!error && durable && ::fsync(fileno(f)) != 0) error = errno;
#endif
    // Closes after a failure too, but keeps the first error. A close can itself report a failed
    // write, so it is checked before the rename replaces the old file.
    if (std::fclose(f) != 0 && !error) error = errno;
    if (error) fail("write failed", error);
#if defined(_WIN32)
    // rename() does not replace an existing file on Windows.
    if (!MoveFileExW(temp.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = GetLastError();
        std::remove(temp.string().c_str());
        throw StateError(path.string() + ": cannot replace the file: " + std::system_category().message(int(code)));
    }
#else
    if (std::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace the file", errno);
#endif
}

void reportUnstoredChange(const StateError& error) {
    std::fprintf(stderr, "KALO: virtual board: %s; the change is not kept\n", error.what());
}

}  // namespace sim
