// The dashboard's ring of past readings: it keeps the last polls in time
// order across its wrap, averages runs of polls down to what a chart can
// show, keeps a missing reading missing, and holds its memory from the
// start whatever the number of polls.
#include <gtest/gtest.h>
#include <math.h>

#include "tools/torvik/serve/sensor_ring.h"

namespace {

using torvik::serve::SensorRing;

TEST(SensorRing, KeepsTheLastPollsInOrderAcrossTheWrap) {
    SensorRing ring;
    ring.reset(2, 4);
    for (int k = 0; k < 7; ++k) ring.push(100 + k, {float(k), float(10 * k)});
    EXPECT_EQ(ring.size(), 4u);
    const auto j = ring.query(0, 100);
    EXPECT_EQ(j["time"], nlohmann::json({103, 104, 105, 106}));
    EXPECT_EQ(j["values"][0], nlohmann::json({3, 4, 5, 6}));
    EXPECT_EQ(j["values"][1], nlohmann::json({30, 40, 50, 60}));
    // From a time on: the polls at or after it.
    EXPECT_EQ(ring.query(105, 100)["time"], nlohmann::json({105, 106}));
    EXPECT_TRUE(ring.query(200, 100)["time"].empty());
}

TEST(SensorRing, AveragesRunsOfPollsAndSkipsMissingReadings) {
    SensorRing ring;
    ring.reset(2, 100);
    for (int k = 0; k < 10; ++k) ring.push(k, {float(k), k % 2 ? NAN : float(k)});
    const auto j = ring.query(0, 5);  // runs of two
    EXPECT_EQ(j["time"], nlohmann::json({0.5, 2.5, 4.5, 6.5, 8.5}));
    EXPECT_EQ(j["values"][0], nlohmann::json({0.5, 2.5, 4.5, 6.5, 8.5}));
    EXPECT_EQ(j["values"][1], nlohmann::json({0, 2, 4, 6, 8}));
    ring.reset(1, 10);
    ring.push(1, {NAN});
    EXPECT_TRUE(ring.query(0, 10)["values"][0][0].is_null());
}

TEST(SensorRing, HoldsItsMemoryFromTheStart) {
    SensorRing ring;
    ring.reset(20, SensorRing::kDefaultSlots);
    const size_t bytes = ring.bytes();
    EXPECT_EQ(bytes, SensorRing::kDefaultSlots * (sizeof(double) + 20 * sizeof(float)));
    EXPECT_LT(bytes, 8u << 20);  // 24 h at 1 s of twenty sensors
    std::vector<float> poll(20, 1.0f);
    for (int k = 0; k < 100000; ++k) ring.push(k, poll);
    EXPECT_EQ(ring.bytes(), bytes);
    EXPECT_EQ(ring.size(), SensorRing::kDefaultSlots);
    // A poll of another width is not taken.
    ring.push(1e6, std::vector<float>(3, 0.0f));
    EXPECT_EQ(ring.query(1e6 - 1, 10)["time"].size(), 0u);
}

}  // namespace
