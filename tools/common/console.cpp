/*
 * Sends whole texts to stdout and stderr and finds out what the terminal behind them can show.
 * SetUp must run before any output, since buffering and binary mode have to be in place by then;
 * afterwards both streams are fully buffered and Write flushes after each text. On a Windows
 * console, Write goes round the C stream and hands over UTF-16. Paint does no checking of its own:
 * the caller passes the answer of ColourWanted, or its own choice, as `on`.
 */
#include "tools/common/console.h"

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace console {

namespace {

#if defined(_WIN32)
// Any stream but stderr maps to the stdout handle, which is why IsConsole first checks that it was
// given one of the two.
HANDLE HandleOf(FILE* stream) { return GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

// A console answers GetConsoleMode; a pipe, a file or NUL does not.
bool IsConsole(FILE* stream) {
    DWORD mode = 0;
    return (stream == stdout || stream == stderr) && GetConsoleMode(HandleOf(stream), &mode);
}

void WriteConsoleText(FILE* stream, const std::string& text) {
    // The first call only measures, the second converts. Empty text measures 0 and nothing is
    // written.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    DWORD written = 0;
    WriteConsoleW(HandleOf(stream), wide.data(), DWORD(wide.size()), &written, nullptr);
}
#endif

}  // namespace

void SetUp() {
    // Static, because the streams go on using these buffers until the final flush at exit, after
    // the caller has returned.
    static char out[1 << 16], err[1 << 12];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    setvbuf(stderr, err, _IOFBF, sizeof err);
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Escape sequences (colour, the watch's redraw) on a console that takes them.
    for (FILE* stream : {stdout, stderr}) {
        DWORD mode = 0;
        if (GetConsoleMode(HandleOf(stream), &mode))
            SetConsoleMode(HandleOf(stream), mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN);
    }
#endif
}

bool IsTerminal(FILE* stream) {
#if defined(_WIN32)
    return IsConsole(stream);
#else
    return isatty(fileno(stream));
#endif
}

int Width(FILE* stream) {
    if (!IsTerminal(stream)) return 0;
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
    if (GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize ws{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    // atoi gives 0 for text that is no number, so such a COLUMNS falls through to 80.
    if (const char* columns = getenv("COLUMNS"); columns && atoi(columns) > 0) return atoi(columns);
    return 80;
}

void Write(FILE* stream, const std::string& text) {
    if (stream == stderr) fflush(stdout);
#if defined(_WIN32)
    if (IsConsole(stream)) {
        // WriteConsoleW bypasses the C buffer, so text still waiting there has to go out first to
        // keep its place.
        fflush(stream);
        WriteConsoleText(stream, text);
        return;
    }
#endif
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

bool ColourWanted(FILE* stream) {
    const char* noColour = getenv("NO_COLOR");
    if (noColour && *noColour) return false;
    const char* term = getenv("TERM");
    if (term && strcmp(term, "dumb") == 0) return false;
    return IsTerminal(stream);
}

std::string Paint(const std::string& text, Colour colour, bool on) {
    if (!on || text.empty()) return text;
    const char* code = "";
    switch (colour) {
        case Colour::Red: code = "\x1b[31m"; break;
        case Colour::Yellow: code = "\x1b[33m"; break;
        case Colour::Green: code = "\x1b[32m"; break;
        case Colour::Bold: code = "\x1b[1m"; break;
    }
    // The closing code resets all attributes, so painting a piece inside already painted text ends
    // the outer colour too.
    return code + text + "\x1b[0m";
}

}  // namespace console
