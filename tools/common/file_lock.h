// A lock between processes over one file, natively and under Wine alike: a
// lock file created exclusively beside it (O_EXCL, CREATE_NEW), which Wine's
// and native programs see on the same file system; a native flock and Wine's
// LockFileEx do not exclude each other. Holders keep it for the few
// milliseconds of a read and a write; one that died holding it leaves the
// file behind, and a lock file older than kStaleMs is taken as abandoned.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>

namespace host_files {

class FileLock {
public:
    static constexpr uint32_t kStaleMs = 10000;

    // Takes the lock `path` (the lock file's own path), waiting up to waitMs.
    static std::optional<FileLock> Take(const std::string& path, uint32_t waitMs, std::string& error);
    ~FileLock();
    FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;

private:
    explicit FileLock(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace host_files
