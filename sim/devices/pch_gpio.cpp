/*
 * Models the PCH's GPIO pads as byte arrays, one per port ID, with the pads' first dwords (DW0)
 * laid over them. Guest accesses enter through fill and take and are handled one byte at a time,
 * while the board side works with pad numbers that hold the group in bits 23:16 and the index in
 * bits 7:0. The receive state is never stored: dw0 works it out from pinLevel at each read.
 */
#include "sim/devices/pch_gpio.h"

#include "sim/profile.h"

namespace sim {

// The position in this table is the group number inside a pad number, so the order must not
// change. Each entry gives port ID, offset of the first pad and pad count; 25 pads of 16 bytes
// from 0x0700 end at 0x0890, where the next group starts.
const std::array<PchGpio::Group, PchGpio::kGroupCount> PchGpio::kGroups = {{
    {0x6E, 0x0700, 25}, {0x6E, 0x0890, 23}, {0x6E, 0x0A00, 12}, {0x6E, 0x0AC0, 27}, {0x6E, 0x0C70, 8},
    {0x6D, 0x0700, 24}, {0x6D, 0x0880, 8},  {0x6D, 0x0900, 24}, {0x6C, 0x0700, 17}, {0x6B, 0x0700, 9},
    {0x6B, 0x0790, 16}, {0x6B, 0x0890, 24}, {0x6B, 0x0A10, 84}, {0x6A, 0x0700, 8},  {0x6A, 0x0780, 23},
    {0x6A, 0x08F0, 15}, {0x6A, 0x09E0, 24}, {0x69, 0x0700, 25}, {0x69, 0x0890, 9},  {0x69, 0x0920, 14},
}};

namespace {
constexpr uint32_t kPadBlockBytes = 16;
constexpr uint32_t kCommunityBytes = 0x10000;
uint32_t normalise(uint32_t pad) { return pad & 0x00FF00FF; }
uint32_t groupOf(uint32_t pad) { return (pad >> 16) & 0xFF; }
uint32_t indexOf(uint32_t pad) { return pad & 0xFF; }
}  // namespace

PchGpioConfig pchGpioConfig(const nlohmann::json& profile, const std::string& source) {
    PchGpioConfig c;
    const nlohmann::json& pads = profile.at("pchGpio").at("pads");
    for (auto it = pads.begin(); it != pads.end(); ++it) {
        const std::string at = source + ": field 'pchGpio.pads." + it.key();
        // The key is text, so it is wrapped as a JSON value to go through the same number parser
        // as the fields.
        uint32_t pad = uint32_t(profileNumber(nlohmann::json(it.key())));
        // Checked before the pad is kept, because setDw0 indexes the group table with it
        // unchecked.
        if (!PchGpio::validPad(pad)) throw ProfileError(at + "': no such pad");
        uint64_t dw0 = profileNumber(it.value().at("dw0"));
        uint64_t level = profileNumber(it.value().at("level"));
        if (dw0 > 0xFFFFFFFF) throw ProfileError(at + ".dw0': expected a 32-bit value");
        if (level > 1) throw ProfileError(at + ".level': expected 0 or 1");
        c.pads.push_back({pad, uint32_t(dw0), level != 0});
    }
    return c;
}

// reset comes first, as it creates the byte arrays. Pin levels are set only here, so they belong
// to the board and outlast a later reset.
PchGpio::PchGpio(const PchGpioConfig& config) : config_(config) {
    reset();
    for (const PchGpioConfig::Pad& p : config.pads) setPinLevel(p.pad, p.level);
}

// The order matters: clear the storage, give each pad the default, then let the profile's values
// replace it.
void PchGpio::reset() {
    for (uint8_t port = kFirstPort; port <= kLastPort; ++port) communities_[port].assign(kCommunityBytes, 0);
    for (uint32_t g = 0; g < kGroupCount; ++g)
        for (uint32_t p = 0; p < kGroups[g].padCount; ++p) setDw0(g << 16 | p, kDw0Reset);
    for (const PchGpioConfig::Pad& p : config_.pads) setDw0(p.pad, p.dw0);
}

bool PchGpio::validPad(uint32_t pad) {
    // The group is tested first, since it indexes the table in the second test.
    return groupOf(pad) < kGroupCount && indexOf(pad) < kGroups[groupOf(pad)].padCount;
}

// Pad 0x000B0009 is group 11 at port 0x6B, so its DW0 lies at 0x0890 + 9 * 16 = 0x0920 in that
// port's registers.
PhysAddr PchGpio::dw0Address(uint32_t pad) {
    const Group& g = kGroups[groupOf(pad) % kGroupCount];
    return kWindowBase | PhysAddr(g.portId) << 16 | (g.firstPadOffset + indexOf(pad) * kPadBlockBytes);
}

// Expects a pad that passes validPad. Bytes are stored in little-endian order, matching what guest
// byte accesses see.
uint32_t PchGpio::storedDw0(uint32_t pad) const {
    const Group& g = kGroups[groupOf(pad)];
    const Community& c = communities_.at(g.portId);
    uint32_t at = g.firstPadOffset + indexOf(pad) * kPadBlockBytes;
    return uint32_t(c[at]) | uint32_t(c[at + 1]) << 8 | uint32_t(c[at + 2]) << 16 | uint32_t(c[at + 3]) << 24;
}

// Sources in falling priority: the pad's own enabled output, the drivenLevel callback, the level
// set by setPinLevel. A pad with none of them reads low.
bool PchGpio::pinLevel(uint32_t pad) const {
    uint32_t stored = storedDw0(pad);
    if (!(stored & kTxDisable)) return stored & kTxState;  // the output drives the pin
    if (drivenLevel)
        if (std::optional<bool> level = drivenLevel(normalise(pad))) return *level;
    auto it = pinLevels_.find(normalise(pad));
    return it != pinLevels_.end() && it->second;
}

// A pad with its receiver disabled reads the state bit as 0 whatever the pin does.
uint32_t PchGpio::dw0(uint32_t pad) const {
    uint32_t v = storedDw0(pad) & ~kRxState;
    if (!(v & kRxDisable) && pinLevel(pad)) v |= kRxState;
    return v;
}

void PchGpio::setDw0(uint32_t pad, uint32_t value) {
    const Group& g = kGroups[groupOf(pad)];
    Community& c = communities_.at(g.portId);
    uint32_t at = g.firstPadOffset + indexOf(pad) * kPadBlockBytes;
    // Keeps the stored copy free of the receive state, which dw0 supplies.
    value &= ~kRxState;
    for (int i = 0; i < 4; ++i) c[at + i] = uint8_t(value >> (8 * i));
}

void PchGpio::setPinLevel(uint32_t pad, bool high) { pinLevels_[normalise(pad)] = high; }

// False also when the output is disabled, even if the pin itself is high.
bool PchGpio::drivesHigh(uint32_t pad) const {
    uint32_t stored = storedDw0(pad);
    return !(stored & kTxDisable) && (stored & kTxState);
}

// Port 0x6B, offset 0x0924 lies 0x94 into group 11: pad 9, byte 4, which is past DW0, so the
// result is false. The pad argument is set only when the result is true.
bool PchGpio::padAt(uint8_t port, uint16_t offset, uint32_t& pad) const {
    for (uint32_t g = 0; g < kGroupCount; ++g) {
        const Group& grp = kGroups[g];
        // Skipping lower offsets keeps the subtraction below from wrapping around.
        if (grp.portId != port || offset < grp.firstPadOffset) continue;
        uint32_t rel = offset - grp.firstPadOffset;
        if (rel / kPadBlockBytes >= grp.padCount) continue;
        if (rel % kPadBlockBytes >= 4) return false;  // DW1-DW3: plain storage
        pad = g << 16 | rel / kPadBlockBytes;
        return true;
    }
    return false;
}

// Offset bits 23:16 choose the port and bits 15:0 the register byte.
uint8_t PchGpio::readByte(uint64_t offset) const {
    const uint8_t port = uint8_t(offset >> 16);
    const uint16_t reg = uint16_t(offset);
    auto c = communities_.find(port);
    if (c == communities_.end()) return 0xFF;  // no endpoint at this port ID
    uint32_t pad;
    if (padAt(port, reg, pad)) {
        const Group& g = kGroups[groupOf(pad)];
        uint32_t byte = (reg - g.firstPadOffset) % kPadBlockBytes;
        // The full dword is rebuilt and one byte taken from it, so the live receive state shows up
        // at any access width.
        return uint8_t(dw0(pad) >> (8 * byte));
    }
    return c->second[reg];
}

void PchGpio::writeByte(uint64_t offset, uint8_t value) {
    const uint8_t port = uint8_t(offset >> 16);
    const uint16_t reg = uint16_t(offset);
    auto c = communities_.find(port);
    // Writes to a port without an array are dropped, matching the 0xFF reads.
    if (c == communities_.end()) return;
    uint32_t pad;
    // Only byte 0 of DW0 is masked, as the state bit lies there; bytes 1 to 3 are stored as
    // written.
    if (padAt(port, reg, pad) && (reg - kGroups[groupOf(pad)].firstPadOffset) % kPadBlockBytes == 0)
        value &= uint8_t(~kRxState);  // GPIORXSTATE is read only
    c->second[reg] = value;
}

void PchGpio::fill(uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = readByte(offset + i);
}

void PchGpio::take(uint64_t offset, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) writeByte(offset + i, bytes[i]);
}

}  // namespace sim
