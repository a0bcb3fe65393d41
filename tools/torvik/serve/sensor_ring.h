// The readings of the last polls, kept in the server so that a page opened
// later shows the past: a ring of fixed size, allocated and touched whole at
// the start (24 h at 1 s of about twenty sensors is some 7 MiB), so that
// the server's memory does not grow with the number of polls.
#pragma once
#include <stddef.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvik::serve {

class SensorRing {
public:
    static constexpr size_t kDefaultSlots = 24 * 3600;

    // Drops what it held; room for `slots` polls of `sensors` readings.
    void reset(size_t sensors, size_t slots);
    // One poll; NaN for a reading that was unavailable.
    void push(double time, const std::vector<float>& values);
    // The polls at or after `from` (seconds since the epoch), as
    // {"time": [...], "values": [[sensor 0 ...], ...]}; with more than
    // maxPoints polls, each point is the mean of a run of them.
    nlohmann::ordered_json query(double from, size_t maxPoints) const;
    size_t size() const;
    size_t bytes() const;

private:
    mutable std::mutex mutex_;
    size_t sensors_ = 0, slots_ = 0, next_ = 0, filled_ = 0;
    std::vector<double> times_;
    std::vector<float> values_;  // slot-major: slot * sensors_ + sensor
};

}  // namespace torvik::serve
