/*
 * Turns an entry of a settings row into a byte offset in a stored variable, and reads or writes it
 * through VariableStore's field calls.
 */
#include "sim/firmware/setup_fields.h"

#include "sim/firmware/variables.h"

namespace sim::setup {

Guid guidOf(const Variable& v) { return *Guid::parse(v.guid); }

std::optional<uint32_t> read(const VariableStore& store, const Field& f, unsigned index) {
    if (index >= f.count) return std::nullopt;
    uint32_t value = 0;
    // Entry 2 of kVoltageOffset sits at 0x549 + 2 * 8 = 0x559.
    if (store.readField(f.variable->name, guidOf(*f.variable), f.offset + index * f.stride, f.size, value) !=
        FieldResult::Ok)
        return std::nullopt;
    return value;
}

bool write(VariableStore& store, const Field& f, uint32_t value, unsigned index) {
    if (index >= f.count) return false;
    return store.writeField(f.variable->name, guidOf(*f.variable), f.offset + index * f.stride, f.size, value) ==
           FieldResult::Ok;
}

}  // namespace sim::setup
