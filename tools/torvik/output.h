// torvik's output through tools/common/console.h (UTF-8 and LF in a pipe,
// Unicode on a Windows console, one write per text), and text fitted to
// columns by its characters, not its bytes.
#pragma once
#include <string>

namespace torvik {

// Before the first output (console::SetUp).
void SetUpOutput();
// The text to stdout in one write, flushed.
void Emit(const std::string& text);
// "torvik: LINE" to stderr in one write, flushed.
void EmitError(const std::string& line);

// Width in characters of UTF-8 text.
size_t Columns(const std::string& text);
// Cut to `width` characters, the last one "…" when something was cut.
std::string Truncated(const std::string& text, size_t width);
// Padded with spaces to `width` characters (on the left when `right`).
std::string Padded(const std::string& text, size_t width, bool right = false);

}  // namespace torvik
