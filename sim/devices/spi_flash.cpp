#include "sim/devices/spi_flash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

SpiFlash::SpiFlash(uint8_t* storage, std::filesystem::path stateFile)
    : storage_(storage), stateFile_(std::move(stateFile)) {
    std::memset(storage_, 0xFF, kSize);
    if (stateFile_.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(stateFile_, ec)) {
        // A blank part: written once whole, then only in place.
        std::ofstream blank(stateFile_, std::ios::binary | std::ios::trunc);
        blank.write(reinterpret_cast<const char*>(storage_), kSize);
        if (!blank) throw std::runtime_error(stateFile_.string() + ": cannot create the flash state");
    }
    file_.open(stateFile_, std::ios::binary | std::ios::in | std::ios::out);
    if (!file_) throw std::runtime_error(stateFile_.string() + ": cannot open the flash state");
    file_.read(reinterpret_cast<char*>(storage_), kSize);
    if (file_.gcount() != std::streamsize(kSize))
        throw std::runtime_error(stateFile_.string() + ": flash state is not 24 MiB");
    file_.clear();
}

SpiFlash::SpiFlash(uint8_t* storage) : storage_(storage) {}

void SpiFlash::persist(uint32_t offset, uint32_t length) {
    if (!file_.is_open() || length == 0) return;
    file_.seekp(offset);
    file_.write(reinterpret_cast<const char*>(storage_ + offset), length);
    file_.flush();  // in the file before the operation returns
    if (!file_) throw std::runtime_error(stateFile_.string() + ": cannot write the flash state");
}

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
    if (length == 0 || offset % kSectorSize != 0 || offset >= kSize || length > kSize - offset)
        return false;
    if (!takeOperation(offset, length)) return true;  // the part has no power: nothing happens
    uint32_t end = std::min<uint64_t>(kSize, (uint64_t(offset) + length + kSectorSize - 1) / kSectorSize * kSectorSize);
    if (observer_) observer_(true, offset, end - offset, {});
    std::memset(storage_ + offset, 0xFF, end - offset);
    applyStuckBytes(offset, end - offset);
    persist(offset, end - offset);
    return true;
}

bool SpiFlash::program(uint32_t offset, std::span<const uint8_t> data) {
    if (data.empty() || offset >= kSize || data.size() > kSize - offset) return false;
    if (!takeOperation(offset, uint32_t(data.size()))) return true;
    uint32_t first = offset / kSectorSize, last = uint32_t((offset + data.size() - 1) / kSectorSize);
    for (uint32_t s = first; s <= last; ++s)
        if (badSectors_.count(s)) return false;  // the cells do not take the charge
    if (observer_) observer_(false, offset, uint32_t(data.size()), data);
    for (size_t i = 0; i < data.size(); ++i) storage_[offset + i] &= data[i];
    applyStuckBytes(offset, uint32_t(data.size()));
    persist(offset, uint32_t(data.size()));
    return true;
}

void SpiFlash::programWhole(std::span<const uint8_t> image) {
    size_t n = std::min<size_t>(image.size(), kSize);
    std::memset(storage_, 0xFF, kSize);
    std::memcpy(storage_, image.data(), n);
    persist(0, kSize);
}

void SpiFlash::stickByte(uint32_t offset, uint8_t value) {
    if (offset >= kSize) return;
    stuckBytes_[offset] = value;
    storage_[offset] = value;
}

void SpiFlash::applyStuckBytes(uint32_t offset, uint32_t length) {
    for (auto it = stuckBytes_.lower_bound(offset); it != stuckBytes_.end() && it->first - offset < length; ++it)
        storage_[it->first] = it->second;
}

void SpiFlash::clearFaults() {
    badSectors_.clear();
    stuckBytes_.clear();
    opsLeft_.reset();
}

}  // namespace sim
