/*
 * Keeps the cells of a 24 MiB flash part in a buffer from the caller or in a shared mapping of the
 * state file, and carries erases and programs through to that file. Both operations take the same
 * path: range check, takeOperation for power and the planned cut, the sector faults, the observer,
 * then commit. For an unmapped part with a state file, commit changes the cells first and persist
 * then copies the range from them, so a failed write is undone from a saved copy. A mapped part
 * needs no persist, because changing its cells changes the file.
 */
#include "sim/devices/spi_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "sim/state.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sim {

namespace {

// Programming clears the bits that are 0 in the data: cells &= data, eight
// bytes at a time.
void clearBits(uint8_t* cells, const uint8_t* data, size_t n) {
    size_t i = 0;
    // Copying through locals lets cells and data have any alignment. With n = 20 this loop handles
    // 16 bytes and the one below the last 4; a cell of 0xF0 programmed with 0x3C becomes 0x30.
    for (; i + 8 <= n; i += 8) {
        uint64_t c, d;
        std::memcpy(&c, cells + i, 8);
        std::memcpy(&d, data + i, 8);
        c &= d;
        std::memcpy(cells + i, &c, 8);
    }
    for (; i < n; ++i) cells[i] &= data[i];
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, int error) {
    throw StateError(path.string() + ": " + what + ": " + std::generic_category().message(error));
}

}  // namespace

SpiFlash::SpiFlash(uint8_t* storage, std::filesystem::path stateFile, FactoryImage factoryImage)
    : storage_(storage), stateFile_(std::move(stateFile)) {
    // Erased first, so a missing or short factory image leaves the rest at 0xFF.
    std::memset(storage_, 0xFF, kSize);
    auto programFactoryImage = [&] {
        if (!factoryImage) return;
        std::span<const uint8_t> image = factoryImage();
        std::memcpy(storage_, image.data(), std::min<size_t>(image.size(), kSize));
    };
    if (stateFile_.empty()) {
        programFactoryImage();
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(stateFile_, ec)) throwUnreadable(stateFile_, EISDIR);
    std::FILE* f = openFile(stateFile_, "rb", false);
    if (!f) {
        // Only a file that does not exist means a new board. Any other failure throws, so an
        // unreadable file is not taken for a blank part.
        if (errno != ENOENT) throwUnreadable(stateFile_, errno);
        programFactoryImage();  // a new board: the file comes with the first change
        return;
    }
    size_t got = std::fread(storage_, 1, kSize, f);
    // errno is saved here because the fgetc and fclose below may change it.
    int error = std::ferror(f) ? errno : 0;
    bool longer = std::fgetc(f) != EOF;
    std::fclose(f);
    if (error) throwUnreadable(stateFile_, error);
    if (got != kSize || longer) throw StateError(stateFile_.string() + ": flash state is not 24 MiB");
}

SpiFlash::~SpiFlash() {
    if (file_) std::fclose(file_);
#if !defined(_WIN32)
    // Only the mapping constructor sets readView_; without it storage_ belongs to the caller and
    // must not be unmapped here.
    if (readView_) {
        ::munmap(readView_, kSize);
        ::munmap(storage_, kSize);
    }
#endif
}

SpiFlash::SpiFlash(uint8_t* storage) : storage_(storage) {}

SpiFlash::SpiFlash(uint8_t* storage, uint8_t* readView, std::filesystem::path stateFile)
    : storage_(storage), readView_(readView), stateFile_(std::move(stateFile)) {}

std::unique_ptr<SpiFlash> SpiFlash::mapStateFile(const std::filesystem::path& stateFile) {
#if defined(_WIN32)
    (void)stateFile;
    return nullptr;
#else
    const int fd = ::open(stateFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* rw = MAP_FAILED;
    void* ro = MAP_FAILED;
    // The size must match because touching a mapped page beyond the end of the file raises SIGBUS.
    // So does a store into a sparse hole on a full disk, where no error could be returned; hence
    // the reservation.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(kSize) &&
        ::posix_fallocate(fd, 0, off_t(kSize)) == 0) {
        // Both mappings share the file's pages, so a change made through rw shows in ro. They
        // outlast the close of fd.
        rw = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ro = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (rw == MAP_FAILED || ro == MAP_FAILED) {
        if (rw != MAP_FAILED) ::munmap(rw, kSize);
        if (ro != MAP_FAILED) ::munmap(ro, kSize);
        return nullptr;
    }
    return std::unique_ptr<SpiFlash>(new SpiFlash(static_cast<uint8_t*>(rw), static_cast<uint8_t*>(ro), stateFile));
#endif
}

void SpiFlash::persist(uint32_t offset, uint32_t length) {
    if (stateFile_.empty() || length == 0) return;
    if (!file_) {
        std::error_code ec;
        // storage_ already holds the change, so this whole write includes it; the range write
        // below then repeats the same bytes.
        if (rewriteWhole_ || !std::filesystem::exists(stateFile_, ec)) {
            writeFileAtomically(stateFile_, std::string(reinterpret_cast<const char*>(storage_), kSize));
            rewriteWhole_ = false;
        }
        file_ = openFile(stateFile_, "r+b", false);
        if (!file_) fail(stateFile_, "cannot write the file", errno);
    }
    int error = 0;
    if (std::fseek(file_, long(offset), SEEK_SET) != 0 || std::fwrite(storage_ + offset, 1, length, file_) != length ||
        std::fflush(file_) != 0)  // in the file before the operation returns
        error = errno ? errno : EIO;
    if (error) {
        // The file may hold part of this write: the next operation writes
        // it whole from the part's contents.
        std::fclose(file_);
        file_ = nullptr;
        rewriteWhole_ = true;
        fail(stateFile_, "cannot write the file", error);
    }
}

template <typename Change>
bool SpiFlash::commit(uint32_t offset, uint32_t length, Change change) {
    if (stateFile_.empty() || mapped()) {  // nothing to write that could fail
        change();
        return true;
    }
    std::vector<uint8_t> old(storage_ + offset, storage_ + offset + length);
    change();
    try {
        persist(offset, length);
        return true;
    } catch (const StateError& e) {
        std::memcpy(storage_ + offset, old.data(), length);
        reportUnstoredChange(e);
        return false;
    }
}

// The hook runs first because it may change opsLeft_. With a cut after 2, two operations run and
// report 1 and 0 left; the third finds 0, turns the power off and is not counted.
bool SpiFlash::takeOperation(uint32_t offset, uint32_t length) {
    if (poweredOff_) return false;
    if (before_) before_();
    if (opsLeft_) {
        if (*opsLeft_ == 0) {
            poweredOff_ = true;
            opsLeft_.reset();
            if (powerCut_) powerCut_(offset, length);
            return false;
        }
        --*opsLeft_;
        if (countdown_) countdown_(*opsLeft_);
    }
    ++operations_;
    return true;
}

bool SpiFlash::erase(uint32_t offset, uint32_t length) {
    // Testing offset >= kSize first keeps kSize - offset from wrapping, and comparing length with
    // that difference avoids overflow in offset + length.
    if (length == 0 || offset % kSectorSize != 0 || offset >= kSize || length > kSize - offset)
        return false;
    if (!takeOperation(offset, length)) return true;  // the part has no power: nothing happens
    // Rounds the end up to a sector boundary: offset 0x2000 with length 0x1001 ends at 0x4000, so
    // two sectors are erased.
    uint32_t end = std::min<uint64_t>(kSize, (uint64_t(offset) + length + kSectorSize - 1) / kSectorSize * kSectorSize);
    // Checked after takeOperation, so a failed erase still counts as an operation and uses up the
    // planned cut, but the observer does not see it.
    if (takeSectorFault(eraseFaults_, offset, end - offset)) return false;  // the cells keep their charge
    if (observer_) observer_(true, offset, end - offset, {});
    return commit(offset, end - offset, [&] {
        std::memset(storage_ + offset, 0xFF, end - offset);
        // Done inside the change, so the bytes persist writes already include the stuck values.
        applyStuckBytes(offset, end - offset);
    });
}

bool SpiFlash::program(uint32_t offset, std::span<const uint8_t> data) {
    if (data.empty() || offset >= kSize || data.size() > kSize - offset) return false;
    if (!takeOperation(offset, uint32_t(data.size()))) return true;
    if (takeSectorFault(programFaults_, offset, uint32_t(data.size()))) return false;  // the cells do not take the charge
    if (observer_) observer_(false, offset, uint32_t(data.size()), data);
    return commit(offset, uint32_t(data.size()), [&] {
        clearBits(storage_ + offset, data.data(), data.size());
        applyStuckBytes(offset, uint32_t(data.size()));
    });
}

// Bypasses takeOperation, the sector faults and the observer. An image longer than the part is cut
// off at kSize.
void SpiFlash::programWhole(std::span<const uint8_t> image) {
    size_t n = std::min<size_t>(image.size(), kSize);
    if (mapped()) {
        std::memcpy(storage_, image.data(), n);
        std::memset(storage_ + n, 0xFF, kSize - n);
        return;
    }
    std::vector<uint8_t> old(storage_, storage_ + kSize);
    std::memset(storage_, 0xFF, kSize);
    std::memcpy(storage_, image.data(), n);
    try {
        persist(0, kSize);
    } catch (const StateError&) {
        std::memcpy(storage_, old.data(), kSize);
        throw;
    }
}

void SpiFlash::writeOut() {
    std::error_code ec;
    if (!stateFile_.empty() && !std::filesystem::exists(stateFile_, ec))
        writeFileAtomically(stateFile_, std::string(reinterpret_cast<const char*>(storage_), kSize));
}

void SpiFlash::stickByte(uint32_t offset, uint8_t value) {
    if (offset >= kSize) return;
    stuckBytes_[offset] = value;
    storage_[offset] = value;
}

void SpiFlash::applyStuckBytes(uint32_t offset, uint32_t length) {
    // Keys start at offset or above, so the subtraction cannot wrap.
    for (auto it = stuckBytes_.lower_bound(offset); it != stuckBytes_.end() && it->first - offset < length; ++it)
        storage_[it->first] = it->second;
}

void SpiFlash::arm(SectorFaults& faults, uint32_t sectorOffset, int times) {
    // Faults are keyed by sector start: 0x2345 becomes 0x2000.
    const uint32_t sector = sectorOffset / kSectorSize * kSectorSize;
    if (times == 0) faults.erase(sector);
    else faults[sector] = times < 0 ? -1 : times;
}

bool SpiFlash::takeSectorFault(SectorFaults& faults, uint32_t offset, uint32_t length) {
    // The search starts at the sector holding offset, so a program at 0x2010 finds a fault keyed
    // 0x2000. The lowest faulty sector in the range decides, and only its count goes down.
    auto it = faults.lower_bound(offset / kSectorSize * kSectorSize);
    if (it == faults.end() || uint64_t(it->first) >= uint64_t(offset) + length) return false;
    // A count of -1 is never decremented and so lasts; a count of 1 reaches 0 and its entry goes.
    if (it->second > 0 && --it->second == 0) faults.erase(it);
    if (sectorFault_) sectorFault_();
    return true;
}

// Drops a cut still planned, but one that has happened stays in force, as poweredOff_ is left
// alone.
void SpiFlash::clearFaults() {
    programFaults_.clear();
    eraseFaults_.clear();
    stuckBytes_.clear();
    opsLeft_.reset();
}

}  // namespace sim
