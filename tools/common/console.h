// Output of the front ends (torvik, fenwick, vboard), alike on every system:
// UTF-8 text with LF line endings into a pipe or a file, natively and under
// Wine; on a Windows console the same text written as Unicode (WriteConsoleW),
// so that "°C" and the sparkline's bars show as they are; whole texts in one
// write each (the Windows runtime otherwise writes an unbuffered stream a
// byte at a time, and stdout and stderr keep their order in a pipe).
// Colour only on a terminal, never when NO_COLOR is set (https://no-color.org)
// or TERM is "dumb".
#pragma once
#include <stdio.h>

#include <string>

namespace console {

// Before the first output: full buffering, binary mode for stdout and
// stderr on Windows (no CR before LF), and which of them is a console.
void SetUp();

// Whether the stream is a terminal (a console under Windows and Wine).
bool IsTerminal(FILE* stream);
// The terminal's width in columns; 0 when the stream is no terminal.
int Width(FILE* stream);

// Writes the UTF-8 text in one write and flushes; stdout is flushed before
// anything goes to stderr.
void Write(FILE* stream, const std::string& text);

enum class Colour { Red, Yellow, Green, Bold };
// Whether colour goes to the stream: a terminal, NO_COLOR unset or empty,
// TERM not "dumb".
bool ColourWanted(FILE* stream);
// The text in the colour when `on`, else as it is.
std::string Paint(const std::string& text, Colour colour, bool on);

}  // namespace console
