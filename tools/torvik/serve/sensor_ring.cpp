/*
 * Keeps the last polls in a ring under one mutex, which each method holds for its whole run. reset
 * sizes both arrays and comes before the first push; once the ring is full, push overwrites the
 * oldest poll. query walks forward from the oldest poll and thins long spans by averaging. One
 * slot index ties a time in times_ to its block of sensors_ floats in values_.
 */
#include "tools/torvik/serve/sensor_ring.h"

#include <math.h>

#include <limits>

namespace torvik::serve {

void SensorRing::reset(size_t sensors, size_t slots) {
    std::lock_guard<std::mutex> lock(mutex_);
    sensors_ = sensors;
    // At least one slot, because push and query take their indices modulo slots_.
    slots_ = slots == 0 ? 1 : slots;
    next_ = filled_ = 0;
    // Filled now, not as polls arrive: the pages are the process's from the start.
    times_.assign(slots_, 0.0);
    values_.assign(slots_ * sensors_, std::numeric_limits<float>::quiet_NaN());
}

void SensorRing::push(double time, const std::vector<float>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A poll with another number of readings is dropped whole, so each slot keeps its stride of
    // sensors_ floats.
    if (values.size() != sensors_) return;
    times_[next_] = time;
    std::copy(values.begin(), values.end(), values_.begin() + long(next_ * sensors_));
    next_ = (next_ + 1) % slots_;
    if (filled_ < slots_) ++filled_;
}

nlohmann::ordered_json SensorRing::query(double from, size_t maxPoints) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // slots_ is added first so the unsigned subtraction cannot wrap: with 5 slots, next_ 1 and
    // filled_ 3 this gives 3, and the polls lie in slots 3, 4, 0.
    const size_t oldest = (next_ + slots_ - filled_) % slots_;
    // Polls are in time order: skip to the first at or after `from`.
    size_t skip = 0;
    while (skip < filled_ && times_[(oldest + skip) % slots_] < from) ++skip;
    const size_t count = filled_ - skip;
    // Rounded up so the result stays within maxPoints: 3600 polls for 1500 points give runs of 3,
    // so 1200 points.
    const size_t run = maxPoints == 0 || count <= maxPoints ? 1 : (count + maxPoints - 1) / maxPoints;
    nlohmann::ordered_json time = nlohmann::ordered_json::array();
    std::vector<nlohmann::ordered_json> series(sensors_, nlohmann::ordered_json::array());
    for (size_t k = 0; k < count; k += run) {
        // The last run may be shorter, so its time is divided by n and not by run.
        const size_t n = std::min(run, count - k);
        double t = 0;
        std::vector<double> sum(sensors_, 0.0);
        std::vector<size_t> seen(sensors_, 0);
        for (size_t j = 0; j < n; ++j) {
            const size_t slot = (oldest + skip + k + j) % slots_;
            t += times_[slot];
            for (size_t s = 0; s < sensors_; ++s) {
                const float v = values_[slot * sensors_ + s];
                // One NaN would spoil the whole sum; a sensor with no reading in the run becomes
                // null below.
                if (isnan(v)) continue;
                sum[s] += v;
                ++seen[s];
            }
        }
        time.push_back(t / double(n));
        for (size_t s = 0; s < sensors_; ++s)
            series[s].push_back(seen[s] ? nlohmann::ordered_json(sum[s] / double(seen[s])) : nlohmann::ordered_json(nullptr));
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (auto& s : series) values.push_back(std::move(s));
    return {{"time", std::move(time)}, {"values", std::move(values)}};
}

size_t SensorRing::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filled_;
}

size_t SensorRing::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size() * sizeof(double) + values_.size() * sizeof(float);
}

}  // namespace torvik::serve
