#include "tools/fenwick/progress.h"

#include <algorithm>
#include <cmath>

#include "updater/flash_layout.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace fenwick_tool {
namespace {

constexpr double kWindowSeconds = 3.0;   // rate smoothing
constexpr double kTerminalRedraw = 0.1;  // seconds between redraws on a terminal
constexpr double kPipedInterval = 1.0;   // one line a second into a pipe or file

const char* regionAt(uint32_t offset) {
    for (const auto& r : fenwick::kRegionTable)
        if (offset >= r.offset && offset - r.offset < r.size)
            return offset >= fenwick::kSicfStoreOffset && offset - fenwick::kSicfStoreOffset < fenwick::kSicfStoreSize
                       ? "SICF store"
                       : r.name;
    return "";
}

std::string duration(double seconds) {
    // Catches the NAN that line() passes while no rate is known. Otherwise it rounds to whole
    // seconds: 89.6 gives "1:30".
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    unsigned s = unsigned(seconds + 0.5);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u:%02u", s / 60, s % 60);
    return buf;
}

}  // namespace

void ProgressView::start(uint32_t totalBlocks, double now) {
    total_ = totalBlocks;
    done_ = 0;
    finished_ = false;
    started_ = now;
    lastDraw_ = -1;
    samples_.assign(1, Sample{now, 0});
}

void ProgressView::update(uint8_t function, uint32_t flashOffset, uint32_t blocksLeft, double now) {
    // Only these two functions set the region; after others the last name stays on display.
    if (function == 0x22 || function == 0x23) region_ = regionAt(flashOffset);
    done_ = total_ >= blocksLeft ? total_ - blocksLeft : total_;
    // Old samples go only while the second one is also past the window, so the span kept still
    // covers it and at least two samples remain to measure between.
    samples_.push_back(Sample{now, done_});
    while (samples_.size() > 2 && now - samples_[1].time > kWindowSeconds) samples_.pop_front();
    const double interval = terminal_ ? kTerminalRedraw : kPipedInterval;
    if (lastDraw_ < 0 || now - lastDraw_ >= interval) draw(now, false);
}

void ProgressView::finish(double now, bool verified) {
    finished_ = verified;
    if (verified) done_ = total_;
    samples_.push_back(Sample{now, done_});
    draw(now, true);
}

double ProgressView::rateBlocksPerSecond(double now) const {
    const Sample& first = samples_.front();
    double span = now - first.time;
    if (span <= 0) return 0;
    return double(done_ - std::min(first.done, done_)) / span;
}

std::string ProgressView::line(double now) const {
    const double rate = rateBlocksPerSecond(now);
    const double mibPerSecond = rate * fenwick::kBlockSize / (1024.0 * 1024.0);
    // The last block written is not the update done: 100 % only once verified.
    unsigned percent = total_ ? unsigned(uint64_t(done_) * 100 / total_) : 100;
    if (!finished_) percent = std::min(percent, 99u);
    const double left = rate > 0 ? double(total_ - done_) / rate : (done_ >= total_ ? 0 : NAN);
    char tail[96];
    std::snprintf(tail, sizeof tail, "%3u%%  %-26s %6.1f MiB/s  ETA %s", percent, region_.c_str(), mibPerSecond,
                  duration(left).c_str());
    std::string text = tail;
    if (!terminal_) return "update: " + text;
    // The bar takes what the width leaves; a narrow terminal gets none and
    // the text is cut rather than wrapped.
    const int room = width_ - 1;
    const int barWidth = room - int(text.size()) - 3;
    std::string out;
    if (barWidth >= 10) {
        int filled = total_ ? int(uint64_t(done_) * unsigned(barWidth) / total_) : barWidth;
        if (!finished_) filled = std::min(filled, barWidth - 1);
        out = "[" + std::string(size_t(filled), '#') + std::string(size_t(barWidth - filled), '.') + "] " + text;
    } else {
        out = text;
    }
    if (int(out.size()) > room) out.resize(size_t(std::max(room, 0)));
    return out;
}

void ProgressView::draw(double now, bool final) {
    lastDraw_ = now;
    if (!out_) {
        ++lines_;
        return;
    }
    std::string text = line(now);
    std::fflush(stdout);  // the lines before the bar stay before it in a pipe
    if (terminal_) {
        std::fprintf(out_, "\r%-*s%s", std::max(width_ - 1, 0), text.c_str(), final ? "\n" : "");
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
    ++lines_;
}

bool isTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream));
#else
    return isatty(fileno(stream));
#endif
}

int terminalWidth(std::FILE* out) {
#if defined(_WIN32)
    HANDLE h = GetStdHandle(out == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(h, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    // Used when the stream is no terminal or reports no width.
    return 80;
}

}  // namespace fenwick_tool
