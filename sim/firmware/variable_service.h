// The firmware's variable service: SMI 0xEF on port 0xB2 with the physical
// address of a VariableRegisterImage in ESI (word 4). Register image: u32 at
// 0 = sub-function << 8 | 0xEF on entry; on return the low byte is 0 (the
// handler ran) and bits 8-15 carry its error code; u32 at 4 = the
// VariableRequest (GUID, name buffer, attributes, size, data buffer);
// bit 0 of the u32 at 24 set on return = failure. Sub-function 3 sets a
// variable in the board's UEFI variable store.
#pragma once
#include <cstdint>

namespace sim {

struct SmiContext;
class PhysMemory;
class VariableStore;

class VariableService {
public:
    static constexpr uint8_t kSmiCode = 0xEF;
    static constexpr uint8_t kSetVariable = 3;
    static constexpr uint8_t kErrorUnsupported = 0x03, kErrorBadRequest = 0x02, kErrorNoPower = 0x05;
    // The store could not be written (EFI_DEVICE_ERROR): nothing changed.
    static constexpr uint8_t kErrorDeviceError = 0x07;

    VariableService(PhysMemory& memory, VariableStore& variables) : memory_(memory), variables_(variables) {}
    void handle(SmiContext& smi);
    void powerOff() { powered_ = false; }
    uint64_t requests() const { return requests_; }

private:
    PhysMemory& memory_;
    VariableStore& variables_;
    bool powered_ = true;
    uint64_t requests_ = 0;
};

}  // namespace sim
