// A UEFI vendor GUID in its binary layout: a 32-bit, two 16-bit fields
// (little-endian), then eight bytes as they stand. Text form
// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, braces optional.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct Guid {
    std::array<uint8_t, 16> bytes{};

    static std::optional<Guid> parse(std::string_view text);
    std::string text() const;
    auto operator<=>(const Guid&) const = default;
};

}  // namespace sim
