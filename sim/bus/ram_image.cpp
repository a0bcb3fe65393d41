/*
 * Holds one set of bytes and hands out private writable copies of it. The constructor settles the
 * storage once, a memory file or the vector, and file_ then tells copy and release which way to
 * go, so each pointer must return to the image that made it.
 */
#include "sim/bus/ram_image.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sim {

RamImage::RamImage(std::span<const uint8_t> contents) : size_(contents.size()) {
#if defined(__linux__)
    int fd = memfd_create("vboard-ram-image", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, off_t(size_)) == 0) {
        size_t done = 0;
        while (done < size_) {
            ssize_t n = pwrite(fd, contents.data() + done, size_ - done, off_t(done));
            // pwrite may store less than asked, so the loop continues from done; an error or no
            // progress falls back to the vector.
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done == size_) {
            file_ = fd;
            return;
        }
    }
    if (fd >= 0) close(fd);
#endif
    bytes_.assign(contents.begin(), contents.end());
}

RamImage::~RamImage() {
#if defined(__linux__)
    if (file_ >= 0) close(file_);
#endif
}

uint8_t* RamImage::copy() const {
#if defined(__linux__)
    if (file_ >= 0) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, file_, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<uint8_t*>(p);
    }
#endif
    // malloc(0) may return null, which would look like exhausted memory.
    auto* p = static_cast<uint8_t*>(std::malloc(size_ ? size_ : 1));
    if (!p) throw std::bad_alloc();
    if (size_) std::memcpy(p, bytes_.data(), size_);
    return p;
}

void RamImage::release(uint8_t* bytes) const {
#if defined(__linux__)
    if (file_ >= 0) {
        munmap(bytes, size_);
        return;
    }
#endif
    std::free(bytes);
}

void RamImage::copyTo(uint8_t* bytes) const {
    uint8_t* p = copy();
    if (size_) std::memcpy(bytes, p, size_);
    release(p);
}

}  // namespace sim
