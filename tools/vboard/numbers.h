// Numbers on the board tool's command lines: decimal or 0x-prefixed
// hexadecimal, nothing after them, no sign, within the range the option
// takes. Errors are ToolError with one line naming the option.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vboard {

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Any value up to 2^64 - 1; throws ToolError naming what.
uint64_t parseNumber(const std::string& text, const char* what);
// A value in [0, max]; the message gives the range.
uint64_t parseNumber(const std::string& text, const char* what, uint64_t max);

}  // namespace vboard
