// The update's progress as the user sees it, fed by the library's progress
// records and QELM_block_count: percentage, the region being written, the
// rate smoothed over the last few seconds, the time left. On a terminal one
// line redrawn in place and cut to the terminal's width; otherwise one line
// per second. Time comes from the caller, so tests can drive it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace fenwick_tool {

class ProgressView {
public:
    // out null: nothing is drawn.
    ProgressView(std::FILE* out, bool terminal, int width) : out_(out), terminal_(terminal), width_(width) {}

    void start(uint32_t totalBlocks, double now);
    // One progress record: its function code and flash offset, and the
    // blocks the library still has to process.
    void update(uint8_t function, uint32_t flashOffset, uint32_t blocksLeft, double now);
    // The update ended; `verified`: it succeeded, and the bar shows 100 %
    // (until then it stops at 99 %, the last write not yet verified).
    void finish(double now, bool verified = true);

    // The line for the current state, at most width - 1 columns on a
    // terminal (the last column would wrap on some consoles).
    std::string line(double now) const;
    unsigned linesDrawn() const { return lines_; }

private:
    double rateBlocksPerSecond(double now) const;
    void draw(double now, bool final);

    std::FILE* out_;
    bool terminal_;
    int width_;
    uint32_t total_ = 0, done_ = 0;
    bool finished_ = false;  // the update verified: the bar may show 100 %
    std::string region_;
    double started_ = 0, lastDraw_ = -1;
    struct Sample {
        double time;
        uint32_t done;
    };
    std::deque<Sample> samples_;  // the smoothing window
    unsigned lines_ = 0;
};

// Columns of the console or terminal on out's side, or 80.
int terminalWidth(std::FILE* out);
bool isTerminal(std::FILE* stream);

}  // namespace fenwick_tool
