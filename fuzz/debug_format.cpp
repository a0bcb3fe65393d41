// DebugFormat over any format and arguments, checked against the formatter
// as the plug-in's message format defines it (a model written here from
// that definition): the text must match, the 128-byte buffer must never be
// overrun, and DebugLog must hand the same text to OutputDebugStringA.
//
// Input: the format up to the first NUL byte (an empty input is a null
// format), then the argument bytes: each conversion that takes an argument
// takes the next four bytes as a little-endian word; 's' takes one byte as
// a length n (below 64) and the next n bytes as the string.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/check.h"
#include "plugin/framework/debug_format.h"
#include "sim/board.h"

namespace {

constexpr size_t kMaxArguments = 24;
constexpr size_t kMaxText = 127;

struct Arguments {
    const uint8_t* at;
    const uint8_t* end;
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(at < end ? *at++ : 0) << (8 * i);
        return v;
    }
    std::string text() {
        size_t n = at < end ? *at++ % 64 : 0;
        std::string s;
        for (; n && at < end; --n, ++at)
            if (*at) s += char(*at);
        return s;
    }
};

std::string digits(uint32_t v, uint32_t base) {
    std::string s;
    do {
        s.insert(s.begin(), "0123456789ABCDEF"[v % base]);
        v /= base;
    } while (v);
    return s;
}

// Expands the format as defined, collecting the arguments it takes (word
// values, or pointers into `strings`). False when it takes too many.
bool expand(const char* format, Arguments in, std::string& out, std::vector<uintptr_t>& args,
            std::vector<std::string>& strings) {
    strings.reserve(kMaxArguments);  // pointers into it stay valid
    for (const char* p = format; *p; ++p) {
        if (*p == '\n') {
            out += "\r\n";
            continue;
        }
        if (*p == '\r') continue;
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        bool zero = false;
        while (*p == '0') zero = true, ++p;
        size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) width = width < 1000 ? width * 10 + size_t(*p - '0') : width;
        const char c = *p;
        if (c == '\0') break;
        if (std::strchr("xXudcs", c) && args.size() == kMaxArguments) return false;
        auto number = [&](uint32_t magnitude, uint32_t base, bool negative) {
            std::string d = digits(magnitude, base);
            if (negative) out += '-';
            if (d.size() < width) out += std::string(width - d.size(), zero ? '0' : ' ');
            out += d;
        };
        if (c == 'x' || c == 'X' || c == 'u') {
            uint32_t v = in.word();
            args.push_back(v);
            number(v, c == 'u' ? 10 : 16, false);
        } else if (c == 'd') {
            uint32_t v = in.word();
            args.push_back(v);
            bool negative = int32_t(v) < 0;
            number(negative ? 0u - v : v, 10, negative);
        } else if (c == 'c') {
            uint32_t v = in.word();
            args.push_back(v);
            out += char(v & 0xFF);
        } else if (c == 's') {
            strings.push_back(in.text());
            args.push_back(reinterpret_cast<uintptr_t>(strings.back().c_str()));
            out += strings.back();
        } else if (c == '%') {
            out += '%';
        }
    }
    if (out.size() > kMaxText) out.resize(kMaxText);
    // What a caller sees is the text up to the first NUL (a %c of 0).
    out.resize(std::strlen(out.c_str()));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        FUZZ_CHECK(std::strcmp(DebugFormat(nullptr), "Null") == 0, "a null format gives \"Null\"");
        return 0;
    }
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const std::string format(reinterpret_cast<const char*>(data), nul ? size_t(nul - data) : size);
    Arguments in{nul ? nul + 1 : data + size, data + size};

    std::string expected;
    std::vector<uintptr_t> a;
    std::vector<std::string> strings;
    if (!expand(format.c_str(), in, expected, a, strings)) return -1;
    a.resize(kMaxArguments);

    const char* text = DebugFormat(format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                   a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20],
                                   a[21], a[22], a[23]);
    FUZZ_CHECK(text == expected, "DebugFormat gave \"%s\", expected \"%s\"", text, expected.c_str());

    sim::clearDebugLines();
    DebugLog(format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
             a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23]);
    FUZZ_CHECK(sim::debugLines().size() == 1 && sim::debugLines()[0] == expected,
               "DebugLog sent a different line than DebugFormat formats");
    return 0;
}
