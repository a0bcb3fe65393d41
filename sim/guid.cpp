/*
 * Converts GUIDs between text and the 16-byte UEFI layout, in which the first three groups are
 * little-endian and the last two keep the order of the text. text undoes parse's byte swaps, and
 * writes capitals without braces whatever form was parsed.
 */
#include "sim/guid.h"

#include <cstdio>

namespace sim {

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The caller makes sure that s reaches at + digits; 16 digits are the most out can hold.
bool hexRun(std::string_view s, size_t at, size_t digits, uint64_t& out) {
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = hexDigit(s[at + i]);
        if (d < 0) return false;
        out = out << 4 | uint64_t(d);
    }
    return true;
}
}  // namespace

std::optional<Guid> Guid::parse(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    uint64_t d1, d2, d3, d4, d5;
    if (!hexRun(text, 0, 8, d1) || !hexRun(text, 9, 4, d2) || !hexRun(text, 14, 4, d3) ||
        !hexRun(text, 19, 4, d4) || !hexRun(text, 24, 12, d5))
        return std::nullopt;
    Guid g;
    // The lowest byte goes first: EC87D643 is stored as 43 D6 87 EC.
    for (int i = 0; i < 4; ++i) g.bytes[i] = uint8_t(d1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = uint8_t(d2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = uint8_t(d3 >> (8 * i));
    g.bytes[8] = uint8_t(d4 >> 8);
    g.bytes[9] = uint8_t(d4);
    for (int i = 0; i < 6; ++i) g.bytes[10 + i] = uint8_t(d5 >> (8 * (5 - i)));
    return g;
}

std::string Guid::text() const {
    const auto& b = bytes;
    // The 36 characters and the terminating NUL fit.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

}  // namespace sim
