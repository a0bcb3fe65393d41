#include "tools/common/file_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace host_files {

namespace {

uint64_t NowMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

unsigned long ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

void PauseMs(unsigned ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    usleep(ms * 1000);
#endif
}

// Made here, and no other process had made it first.
bool CreateExclusively(const std::string& path, int& why) {
    const std::string owner = std::to_string(ProcessId()) + "\n";
#if defined(_WIN32)
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        why = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION
                  ? EEXIST
                  : EIO;
        return false;
    }
    DWORD written = 0;
    WriteFile(h, owner.data(), DWORD(owner.size()), &written, nullptr);
    CloseHandle(h);
    return true;
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno;
        return false;
    }
    if (write(fd, owner.data(), owner.size()) < 0) {
        // The lock holds by the file's existence; its text only helps a person.
    }
    close(fd);
    return true;
#endif
}

// Age of the lock file in ms, or nothing when it is gone.
std::optional<uint64_t> AgeMs(const std::string& path) {
    struct stat st;
#if defined(_WIN32)
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
#else
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;  // a link planted there, not what it points at
#endif
    const time_t now = time(nullptr);
    return now > st.st_mtime ? uint64_t(now - st.st_mtime) * 1000 : 0;
}

}  // namespace

std::optional<FileLock> FileLock::Take(const std::string& path, uint32_t waitMs, std::string& error) {
    const uint64_t deadline = NowMs() + waitMs;
    for (unsigned attempt = 0;; ++attempt) {
        int why = 0;
        if (CreateExclusively(path, why)) return FileLock(path);
        if (why != EEXIST) {
            error = "cannot take the lock " + path + ": " + strerror(why);
            return std::nullopt;
        }
        if (std::optional<uint64_t> age = AgeMs(path); age && *age > kStaleMs) {
            // Abandoned by a holder that died: moved aside under a name of
            // our own first, so that two breakers do not both remove it.
            const std::string aside = path + ".stale" + std::to_string(ProcessId());
            if (rename(path.c_str(), aside.c_str()) == 0) remove(aside.c_str());
            continue;
        }
        if (NowMs() > deadline) {
            error = "cannot take the lock " + path + ": another program holds it (for more than " +
                    std::to_string(waitMs / 1000) + " s)";
            return std::nullopt;
        }
        PauseMs(attempt < 20 ? 1 : 10);
    }
}

FileLock::~FileLock() {
    if (!path_.empty()) remove(path_.c_str());
}

}  // namespace host_files
