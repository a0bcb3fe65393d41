#include "sim/firmware/mailbox.h"

#include <array>
#include <cstring>
#include <string>

#include "sim/bus/memory.h"
#include "sim/firmware/variables.h"
#include "sim/state.h"

namespace sim {

namespace {
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
}  // namespace

void serveMailbox(PhysMemory& memory, PhysAddr at, VariableStore& variables) {
    using namespace mailbox;
    std::array<uint8_t, kRecordSize> rec;
    memory.read(at, rec);
    uint32_t offset = le32(&rec[kOffset]), size = le32(&rec[kSize]), data = le32(&rec[kData]);
    uint32_t command = le32(&rec[kCommand]);
    Guid guid;
    std::memcpy(guid.bytes.data(), &rec[kGuid], 16);
    // The name ends at its terminator; one that fills the whole field has
    // none and names nothing.
    std::u16string name;
    bool terminated = false;
    for (unsigned i = 0; i < kNameBytes; i += 2) {
        char16_t c = char16_t(rec[kName + i] | rec[kName + i + 1] << 8);
        if (c == 0) {
            terminated = true;
            break;
        }
        name += c;
    }
    if (!terminated || name.empty()) return;

    if (command == kGetVariable) {
        uint32_t value;
        if (variables.readField(name, guid, offset, size, value) != FieldResult::Ok) return;
        uint8_t out[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        memory.write(at + kData, out);
    } else if (command == kSetVariable) {
        // The record has no status: a set the store cannot keep leaves the
        // variable as it was, so the next get reads what the board holds.
        try {
            variables.writeField(name, guid, offset, size, data);
        } catch (const StateError& e) {
            reportUnstoredChange(e);
        }
    }
}

}  // namespace sim
