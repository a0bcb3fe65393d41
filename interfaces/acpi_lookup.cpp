#include "interfaces/acpi_lookup.h"

#include "interfaces/kernel32.h"

namespace acpi {
namespace {

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One physical mapping, released when it goes out of scope.
class Mapping {
public:
    Mapping(uint32_t physical, uint32_t size) : size_(size) {
        if (physical != 0) linear_ = MapPhysToLin(physical, size, &handle_);
    }
    ~Mapping() {
        if (linear_) UnmapPhysicalMemory(handle_, linear_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const uint8_t* data() const { return linear_; }
    uint32_t size() const { return size_; }
    explicit operator bool() const { return linear_ != nullptr; }

private:
    uint8_t* linear_ = nullptr;
    KaloHandle handle_ = 0;
    uint32_t size_;
};

bool findRsdt(AcpiLookup& state) {
    if (state.rsdt != 0) return true;
    Mapping area(kRsdpAreaBase, kRsdpAreaSize);
    if (!area) return false;
    int32_t at = FindAsciiPattern(area.data(), area.size(), "RSD PTR", 7);
    if (at < 0) return false;
    if (uint32_t(at) + kRsdpRsdtOffset + 4 <= area.size()) {
        state.rsdt = load32(area.data() + at + kRsdpRsdtOffset);
    } else {
        // A signature near the end of the area: its RSDT pointer lies past
        // what was mapped, so map the RSDP itself to read it.
        Mapping rsdp(kRsdpAreaBase + uint32_t(at), kRsdpRsdtOffset + 4);
        if (!rsdp) return false;
        state.rsdt = load32(rsdp.data() + kRsdpRsdtOffset);
    }
    return state.rsdt != 0;
}

// Does the table at `address` begin with `sig`? mapped=false when it cannot be mapped.
bool tableHasSignature(uint32_t address, uint32_t sig, bool& mapped) {
    Mapping table(address, kHeaderSize);
    mapped = bool(table);
    return mapped && load32(table.data()) == sig;
}

}  // namespace

int32_t FindAsciiPattern(const uint8_t* buffer, uint32_t length, const char* pattern, uint32_t n) {
    if (n == 0 || length < n) return -1;
    for (uint32_t i = 0; i <= length - n; ++i) {
        uint32_t j = 0;
        while (j < n && buffer[i + j] == uint8_t(pattern[j])) ++j;
        if (j == n) return int32_t(i);
    }
    return -1;
}

bool TableLengthPlausible(uint32_t address, uint32_t length) {
    return length >= kHeaderSize && length <= kMaxTableLength && uint64_t(address) + length <= (uint64_t(1) << 32);
}

uint32_t FindAcpiTable(AcpiLookup& state, uint32_t sig) {
    if (!findRsdt(state)) return 0;
    Mapping rsdt(state.rsdt, kRsdtMapSize);
    if (!rsdt) return 0;
    uint32_t length = load32(rsdt.data() + kLengthOffset);
    uint32_t entries = length < kHeaderSize ? 0 : (length - kHeaderSize) / 4;
    if (entries > kMaxRsdtEntries) entries = kMaxRsdtEntries;
    const uint8_t* entry = rsdt.data() + kHeaderSize;

    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t address = load32(entry + 4 * i);
        bool mapped = false;
        if (tableHasSignature(address, sig, mapped)) return address;
        if (!mapped) return 0;
    }
    if (sig != kFacp) return 0;

    // A FACP under another signature is still known by its DSDT pointer.
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t address = load32(entry + 4 * i);
        Mapping table(address, kFacpDsdtOffset + 4);
        if (!table) return 0;
        bool mapped = false;
        if (tableHasSignature(load32(table.data() + kFacpDsdtOffset), kDsdt, mapped)) return address;
    }
    return 0;
}

bool GetAcpiTable(AcpiLookup& state, uint32_t sig, void* buffer, uint32_t size) {
    K32Module kernel32 = LoadLibraryA("kernel32.dll");
    if (!kernel32) return false;
    auto service = reinterpret_cast<GetSystemFirmwareTableFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemFirmwareTable")));
    // A service that delivered nothing (result 0) or a table larger than the
    // buffer has left the buffer unusable; the physical walk is tried instead.
    if (service) {
        uint32_t got = service(kProviderAcpi, sig, buffer, size);
        if (got != 0 && got <= size) return true;
    }
    uint32_t address = FindAcpiTable(state, sig);
    if (address == 0 || size < kHeaderSize) return false;
    Mapping table(address, size);
    if (!table) return false;
    uint32_t length = load32(table.data() + kLengthOffset);
    if (length > size) length = size;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) out[i] = table.data()[i];
    return true;
}

}  // namespace acpi
