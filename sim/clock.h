// The board's time base. In the Linux builds it is virtual: it moves only when
// the code waits (GetTickCount, Sleep) or a test advances it, so waits of
// seconds finish at once and every run is reproducible. In the Windows builds
// it follows real time. Devices and firmware that change with time read it or
// schedule timers on it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace sim {

class Clock {
public:
    explicit Clock(bool virtualTime);

    bool isVirtual() const { return virtual_; }
    uint64_t now_ms() const;
    // Moves time forward by ms (virtual and real mode alike: in real mode the
    // offset is added to the wall clock) and runs the timers that fell due.
    void advance(uint64_t ms);
    // Runs timers that are due by now (real mode: called on every access).
    void poll();

    using TimerId = uint64_t;
    // Calls fn once when now_ms() reaches at_ms.
    TimerId schedule(uint64_t at_ms, std::function<void()> fn);
    void cancel(TimerId id);
    // When the earliest pending timer falls due (board milliseconds), if any.
    std::optional<uint64_t> nextTimer() const;

private:
    bool virtual_;
    uint64_t virtualNow_ = 0;
    uint64_t offset_ = 0;    // real mode: added to the wall clock
    uint64_t realStart_ = 0;
    TimerId nextId_ = 1;
    struct Timer {
        uint64_t at;
        std::function<void()> fn;
    };
    std::map<TimerId, Timer> timers_;
};

}  // namespace sim
