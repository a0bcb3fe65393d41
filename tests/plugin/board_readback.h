// What the item tests read back from the board after the plug-in ran:
// variable fields, Super I/O registers as the chip holds them, mailbox SMIs
// and the profile changes they build boards from.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/platform/acpi.h"
#include "sim/board.h"

namespace readback {

using nlohmann::json;

inline const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");
inline const sim::Guid kGlobalGuid = *sim::Guid::parse("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

inline uint32_t Field(const char16_t* variable, const sim::Guid& guid, uint32_t offset, uint32_t size = 1) {
    uint32_t v = 0xBAD;
    EXPECT_EQ(sim::board().variables().readField(variable, guid, offset, size, v), sim::FieldResult::Ok);
    return v;
}
inline void SetField(const char16_t* variable, const sim::Guid& guid, uint32_t offset, uint32_t size, uint32_t value) {
    ASSERT_EQ(sim::board().variables().writeField(variable, guid, offset, size, value), sim::FieldResult::Ok);
}

inline size_t MailboxSmis() {
    size_t n = 0;
    for (const auto& e : sim::board().trace().events()) n += e.kind == sim::TraceKind::Smi && e.value == kMailboxSmi;
    return n;
}

// Super I/O configuration-register accesses decoded from the port trace:
// the logical device selected, the register, and the byte read or written.
struct SioAccess {
    uint8_t device;
    uint8_t reg;
    bool write;
    uint8_t value;
    bool operator==(const SioAccess&) const = default;
};
inline SioAccess SioR(uint8_t device, uint8_t reg, uint8_t value) { return {device, reg, false, value}; }
inline SioAccess SioW(uint8_t device, uint8_t reg, uint8_t value) { return {device, reg, true, value}; }
inline std::ostream& operator<<(std::ostream& o, const SioAccess& a) {
    char text[48];
    snprintf(text, sizeof text, "%s dev 0x%02X reg 0x%02X = 0x%02X", a.write ? "write" : "read", a.device, a.reg,
             a.value);
    return o << text;
}

// Every configuration sequence must be entered with the key twice and left
// with the exit key; accesses outside one are reported as device 0xEE.
inline std::vector<SioAccess> SioAccesses() {
    std::vector<SioAccess> out;
    bool configMode = false;
    int keys = 0;
    uint8_t index = 0, device = 0xEE;
    for (const sim::TraceEvent& e : sim::board().trace().events()) {
        if (e.kind != sim::TraceKind::PortOut && e.kind != sim::TraceKind::PortIn) continue;
        const uint8_t v = uint8_t(e.value);
        if (e.address == 0x2E && e.kind == sim::TraceKind::PortOut) {
            if (!configMode) {
                keys = v == 0x87 ? keys + 1 : 0;
                if (keys == 2) configMode = true, keys = 0, device = 0xEE;
            } else if (v == 0xAA) {
                configMode = false;
            } else {
                index = v;
            }
        } else if (e.address == 0x2F) {
            const bool write = e.kind == sim::TraceKind::PortOut;
            if (write && index == 0x07 && configMode) device = v;
            else out.push_back({configMode ? device : uint8_t(0xEE), index, write, v});
        }
    }
    return out;
}

// Hardware-monitor accesses through 0x295/0x296, bank select writes
// (register 0x4E) folded into the bank of the accesses that follow.
struct HwmAccess {
    uint8_t bank;
    uint8_t reg;
    bool write;
    uint8_t value;
    bool operator==(const HwmAccess&) const = default;
};
inline HwmAccess HwmR(uint8_t bank, uint8_t reg, uint8_t value) { return {bank, reg, false, value}; }
inline HwmAccess HwmW(uint8_t bank, uint8_t reg, uint8_t value) { return {bank, reg, true, value}; }
inline std::ostream& operator<<(std::ostream& o, const HwmAccess& a) {
    char text[48];
    snprintf(text, sizeof text, "%s bank 0x%X reg 0x%02X = 0x%02X", a.write ? "write" : "read", a.bank, a.reg,
             a.value);
    return o << text;
}
inline std::vector<HwmAccess> HwmAccesses() {
    std::vector<HwmAccess> out;
    uint8_t index = 0, bank = sim::board().superio().bankSelect() & 0x0F;
    bool bankKnown = false;
    for (const sim::TraceEvent& e : sim::board().trace().events()) {
        if (e.kind != sim::TraceKind::PortOut && e.kind != sim::TraceKind::PortIn) continue;
        const uint8_t v = uint8_t(e.value);
        if (e.address == 0x295 && e.kind == sim::TraceKind::PortOut) index = v;
        else if (e.address == 0x296 && index == 0x4E) {
            if (e.kind == sim::TraceKind::PortOut) bank = v & 0x0F, bankKnown = true;
        } else if (e.address == 0x296) {
            out.push_back({bankKnown ? bank : uint8_t(0xEE), index, e.kind == sim::TraceKind::PortOut, v});
        }
    }
    return out;
}
inline std::vector<HwmAccess> HwmWrites() {
    std::vector<HwmAccess> out;
    for (const HwmAccess& a : HwmAccesses())
        if (a.write) out.push_back(a);
    return out;
}

// Profile change: bytes of one variable.
inline json VariableBytes(const char* variable, json bytes) {
    return {{"variables", {{variable, {{"bytes", std::move(bytes)}}}}}};
}

// The lines sent from index `from` on.
inline std::vector<std::string> LinesFrom(const std::vector<std::string>& all, size_t from) {
    return std::vector<std::string>(all.begin() + long(std::min(from, all.size())), all.end());
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace readback
