// The history of changes the dashboard shows: every set and load, from the
// page or from another program, with its time, item, old and new value,
// where it went and which program made it. The per-board store that the
// command line writes too comes behind this interface; until then the
// dashboard keeps what it made and what it saw change on the board.
#pragma once
#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace torvik::serve {

struct ChangeRecord {
    std::string time;   // ISO 8601
    double unixTime = 0;
    uint32_t id = 0;    // the item; 0 for a board event (a boot)
    std::string idHex, label, before, after;
    std::string where;    // "live until the board restarts", "stored in the firmware's settings ...", "reboot"
    std::string program;  // "torvik serve", "another program", "the board"
};

class ChangeLog {
public:
    virtual ~ChangeLog() = default;
    virtual void append(const ChangeRecord& change) = 0;
    // The last `most`, oldest first.
    virtual std::vector<ChangeRecord> recent(size_t most) const = 0;
};

// The last kKept changes in memory.
class MemoryChangeLog final : public ChangeLog {
public:
    static constexpr size_t kKept = 2000;
    void append(const ChangeRecord& change) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (changes_.size() == kKept) changes_.pop_front();
        changes_.push_back(change);
    }
    std::vector<ChangeRecord> recent(size_t most) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t first = changes_.size() > most ? changes_.size() - most : 0;
        return std::vector<ChangeRecord>(changes_.begin() + long(first), changes_.end());
    }

private:
    mutable std::mutex mutex_;
    std::deque<ChangeRecord> changes_;
};

}  // namespace torvik::serve
