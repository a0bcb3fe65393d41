/*
 * Tells board time and runs one-shot timers, either on a virtual counter or on the steady clock
 * plus an offset. Callbacks run inside advance, poll or schedule, on the caller's stack, and may
 * use the clock themselves.
 */
#include "sim/clock.h"

#include <chrono>
#include <vector>

namespace sim {

namespace {
uint64_t wallMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

Clock::Clock(bool virtualTime) : virtual_(virtualTime), realStart_(virtualTime ? 0 : wallMs()) {}

uint64_t Clock::now_ms() const {
    if (virtual_) return virtualNow_;
    return wallMs() - realStart_ + offset_;
}

void Clock::advance(uint64_t ms) {
    if (virtual_) {
        // Step through due timers in order so that each sees its own time.
        uint64_t target = virtualNow_ + ms;
        // Each round searches afresh because a callback may add or cancel timers. From 100,
        // advance(50) with timers at 120 and 140 runs them at those times and ends at 150. Equal
        // times run in id order.
        for (;;) {
            auto next = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.at <= target && (next == timers_.end() || it->second.at < next->second.at))
                    next = it;
            if (next == timers_.end()) break;
            if (next->second.at > virtualNow_) virtualNow_ = next->second.at;
            // Taken out and erased before the call, so the callback can change timers_ freely.
            auto fn = std::move(next->second.fn);
            timers_.erase(next);
            fn();  // may move time on itself (a reset's POST)
        }
        // A callback may have moved time past target; it must not go back.
        if (virtualNow_ < target) virtualNow_ = target;
    } else {
        offset_ += ms;
        poll();
    }
}

void Clock::poll() {
    uint64_t now = now_ms();
    // Collected first, since callbacks may modify the map being walked.
    std::vector<std::function<void()>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.at <= now) {
            due.push_back(std::move(it->second.fn));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& fn : due) fn();
}

Clock::TimerId Clock::schedule(uint64_t at_ms, std::function<void()> fn) {
    TimerId id = nextId_++;
    timers_[id] = Timer{at_ms, std::move(fn)};
    // A time already reached runs fn before the caller has the id.
    if (at_ms <= now_ms()) poll();
    return id;
}

void Clock::cancel(TimerId id) { timers_.erase(id); }

std::optional<uint64_t> Clock::nextTimer() const {
    std::optional<uint64_t> next;
    for (const auto& [id, t] : timers_)
        if (!next || t.at < *next) next = t.at;
    return next;
}

}  // namespace sim
