/*
 * Handles one set-variable request: copies the register image, the request it points to, the name
 * and the data out of physical memory, hands the result to the store, and writes the error code
 * and failure bit back over the image.
 */
#include "sim/firmware/variable_service.h"

#include <vector>

#include "sim/board.h"
#include "sim/bytes.h"

namespace sim {
namespace {
constexpr uint32_t kRegisterImageUsed = 48, kRequestSize = 32, kNameBufferSize = 512;
}

void VariableService::handle(SmiContext& smi) {
    ++requests_;
    const uint64_t image = smi.regs[4];
    uint8_t regs[kRegisterImageUsed];
    memory_.read(image, regs);
    const uint8_t sub = regs[1];
    uint8_t error = 0;
    // Tested first, so after powerOff even an unsupported sub-function gets kErrorNoPower.
    if (!powered_) {
        error = kErrorNoPower;
    } else if (sub != kSetVariable) {
        error = kErrorUnsupported;
    } else {
        uint8_t req[kRequestSize];
        memory_.read(loadLe32(regs + 4), req);
        Variable v;
        std::copy(req, req + 16, v.guid.bytes.begin());
        uint8_t name[kNameBufferSize];
        memory_.read(loadLe32(req + 16), name);
        // Without a NUL the loop stops at 256 characters, more than kVarMaxName, so
        // validVariableName refuses the name below.
        for (uint32_t i = 0; i + 1 < kNameBufferSize; i += 2) {
            char16_t c = char16_t(name[i] | name[i + 1] << 8);
            if (c == 0) break;
            v.name.push_back(c);
        }
        v.attributes = loadLe32(req + 20);
        uint32_t size = loadLe32(req + 24);
        if (!validVariableName(v.name) || size == 0 || size > kVarMaxSize) {
            error = kErrorBadRequest;
        } else {
            // size is at most 64 KiB here, so the request cannot demand a larger buffer.
            v.data.resize(size);
            memory_.read(loadLe32(req + 28), v.data);
            try {
                variables_.put(std::move(v));
            } catch (const StateError& e) {
                reportUnstoredChange(e);
                error = kErrorDeviceError;
            }
        }
    }
    // The handler ran: the low byte no longer reads 0xEF.
    storeLe32(regs, uint32_t(error) << 8);
    storeLe32(regs + 24, error ? 1 : 0);
    memory_.write(image, regs);
}

}  // namespace sim
