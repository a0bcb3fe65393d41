#include "tools/torvik/output.h"

#include <stdio.h>

#include "tools/common/console.h"

namespace torvik {

void SetUpOutput() { console::SetUp(); }

void Emit(const std::string& text) { console::Write(stdout, text); }

void EmitError(const std::string& line) { console::Write(stderr, "torvik: " + line + "\n"); }

size_t Columns(const std::string& text) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string Truncated(const std::string& text, size_t width) {
    if (Columns(text) <= width) return text;
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Stops at the start of character number width, leaving room for the ellipsis: "abcdef" at
        // width 4 gives "abc…".
        if ((c & 0xC0) != 0x80 && ++n == width) break;
        out += text[i];
    }
    return out + "\xE2\x80\xA6";
}

std::string Padded(const std::string& text, size_t width, bool right) {
    const size_t n = Columns(text);
    const std::string fill(n < width ? width - n : 0, ' ');
    return right ? fill + text : text + fill;
}

}  // namespace torvik
