// The board's bounded records: the trace keeps its latest events and counts
// what it let go, and the kernel32 stand-in keeps the latest debug lines, so
// a host that polls for hours stays flat.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/kernel32.h"
#include "sim/board.h"

namespace {

TEST(TraceRecord, KeepsTheLatestEventsAndCountsEveryKind) {
    struct Case {
        size_t capacity, accesses;
    } cases[] = {{sim::Trace::kDefaultCapacity, sim::Trace::kDefaultCapacity + 100}, {4, 10}, {16, 16}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " events, " + std::to_string(c.accesses) + " accesses");
        sim::resetBoard();
        sim::Trace& trace = sim::board().trace();
        EXPECT_EQ(trace.capacity(), sim::Trace::kDefaultCapacity);
        trace.setCapacity(c.capacity);
        trace.clear();
        uint32_t v;
        for (size_t i = 0; i < c.accesses; ++i) sim::board().ports().in(sim::IoPort(0x1800 + (i % 4)), 1, v);
        ASSERT_EQ(trace.events().size(), std::min(c.capacity, c.accesses));
        EXPECT_EQ(trace.dropped(), c.accesses - trace.events().size());
        EXPECT_EQ(trace.count(sim::TraceKind::PortIn), c.accesses);
        EXPECT_EQ(sim::driverCalls(trace), c.accesses);
        // The oldest go first: the last one recorded is the last access.
        EXPECT_EQ(trace.events().back().address, 0x1800 + (c.accesses - 1) % 4);
        EXPECT_EQ(trace.events().front().address, 0x1800 + (c.accesses - trace.events().size()) % 4);
        trace.clear();
        EXPECT_EQ(trace.dropped(), 0u);
        EXPECT_EQ(trace.count(sim::TraceKind::PortIn), 0u);
    }
    // Shrinking drops the oldest at once.
    sim::Trace& trace = sim::board().trace();
    trace.setCapacity(8);
    uint32_t v;
    for (int i = 0; i < 8; ++i) sim::board().ports().in(0x1800, 1, v);
    trace.setCapacity(3);
    EXPECT_EQ(trace.events().size(), 3u);
    EXPECT_EQ(trace.dropped(), 5u);
    sim::resetBoard();
}

TEST(DebugRecord, KeepsTheLatestLinesAndCutsLongOnes) {
    sim::clearDebugLines();
    const size_t sent = sim::kDebugLineLimit + 25;
    for (size_t i = 0; i < sent; ++i) OutputDebugStringA(("line " + std::to_string(i) + "\r\n").c_str());
    std::vector<std::string> lines = sim::debugLines();
    ASSERT_EQ(lines.size(), sim::kDebugLineLimit);
    EXPECT_EQ(sim::debugLinesDropped(), 25u);
    EXPECT_EQ(lines.front(), "line 25\r\n");
    EXPECT_EQ(lines.back(), "line " + std::to_string(sent - 1) + "\r\n");

    sim::clearDebugLines();
    EXPECT_EQ(sim::debugLinesDropped(), 0u);
    const std::string longLine(sim::kDebugLineBytes + 500, 'x');
    OutputDebugStringA(longLine.c_str());
    OutputDebugStringA(nullptr);
    lines = sim::debugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], longLine.substr(0, sim::kDebugLineBytes));
    EXPECT_EQ(lines[1], "");
    sim::clearDebugLines();
}

}  // namespace
