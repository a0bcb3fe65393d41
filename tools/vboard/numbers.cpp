/*
 * Turns command-line text into unsigned 64-bit numbers, throwing ToolError for anything that is
 * not wholly a number; the overload with a maximum parses through the first one and then checks
 * the range.
 */
#include "tools/vboard/numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vboard {

uint64_t parseNumber(const std::string& text, const char* what) {
    const char* s = text.c_str();
    int base = 10;
    // A leading zero alone does not mean octal: "010" is ten. A bare "0x" stays decimal, stops at
    // the x and is refused below.
    if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
    const char* digits = base == 16 ? s + 2 : s;
    char* end = nullptr;
    errno = 0;
    // strtoull itself takes a sign and leading blanks: refuse them first.
    bool ok = !text.empty() && std::isxdigit(static_cast<unsigned char>(digits[0]));
    unsigned long long v = ok ? std::strtoull(digits, &end, base) : 0;
    // Catches overflow through errno and leftover text through end: "12k" stops at the k, and "ff"
    // without 0x stops at once.
    if (!ok || errno != 0 || !end || *end != '\0')
        throw ToolError(std::string("bad ") + what + " '" + text + "' (expected a number, decimal or 0x...)");
    return v;
}

uint64_t parseNumber(const std::string& text, const char* what, uint64_t max) {
    uint64_t v = parseNumber(text, what);
    if (v > max) {
        char range[64];
        std::snprintf(range, sizeof range, "0..%llu (0x%llX)", (unsigned long long)max, (unsigned long long)max);
        throw ToolError(std::string(what) + " " + text + " is out of range " + range);
    }
    return v;
}

}  // namespace vboard
