#include "plugin/framework/debug_format.h"

#include <stdarg.h>
#include <stdint.h>

#include "interfaces/kernel32.h"

namespace {

constexpr uint32_t kBufferSize = 128;
constexpr uint32_t kMaxText = kBufferSize - 1;
constexpr uint32_t kWidthLimit = kMaxText + 10;

// Shared by every call, as in the firmware tools this mirrors: one buffer,
// one length, one zero flag, one width; the host makes one call at a time.
char g_buffer[kBufferSize];
uint32_t g_length;
bool g_zero;
uint32_t g_width;
constexpr char kNull[] = "Null";

void Append(char c) {
    if (g_length < kMaxText) g_buffer[g_length++] = c;
}

// Digits of `magnitude` in `base`, padded to the field width; `negative`
// writes '-' before the padding, outside the width.
void AppendNumber(uint32_t magnitude, uint32_t base, bool negative) {
    char digits[10];
    uint32_t n = 0;
    do {
        uint32_t d = magnitude % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        magnitude /= base;
    } while (magnitude != 0);
    if (negative) Append('-');
    for (uint32_t pad = n; pad < g_width && g_length < kMaxText; ++pad) Append(g_zero ? '0' : ' ');
    while (n) Append(digits[--n]);
}

const char* Format(const char* format, va_list args) {
    if (format == nullptr) return kNull;
    g_length = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\n') {
            Append('\r');
            Append('\n');
            continue;
        }
        if (c == '\r') continue;
        if (c != '%') {
            Append(c);
            continue;
        }
        g_zero = false;
        g_width = 0;
        ++p;
        while (*p == '0') {
            g_zero = true;
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            // A width of kWidthLimit or more pads the whole buffer whatever the
            // number (at most 10 digits), so every such width gives the same
            // text: keep the sum bounded there.
            g_width = g_width * 10 + static_cast<uint32_t>(*p - '0');
            if (g_width > kWidthLimit) g_width = kWidthLimit;
            ++p;
        }
        switch (*p) {
            case 'x':
            case 'X':
                AppendNumber(va_arg(args, uint32_t), 16, false);
                break;
            case 'u':
                AppendNumber(va_arg(args, uint32_t), 10, false);
                break;
            case 'd': {
                int32_t v = va_arg(args, int32_t);
                uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
                AppendNumber(magnitude, 10, v < 0);
                break;
            }
            case 'c':
                Append(static_cast<char>(va_arg(args, uint32_t) & 0xFF));
                break;
            case 's':
                for (const char* s = va_arg(args, const char*); s != nullptr && *s != '\0'; ++s) Append(*s);
                break;
            case '%':
                Append('%');
                break;
            case '\0':
                g_buffer[g_length] = '\0';
                return g_buffer;
            default:
                break;  // unknown conversion: consumed, nothing appended
        }
    }
    g_buffer[g_length] = '\0';
    return g_buffer;
}

}  // namespace

extern "C" const char* KALO_CDECL DebugFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = Format(format, args);
    va_end(args);
    return text;
}

void DebugLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = Format(format, args);
    va_end(args);
    OutputDebugStringA(text);
}
