// ItemArena: the static pool every item object is carved from. Nothing is
// ever returned to it, so every object starts in zeroed memory.
#pragma once
#include <stdint.h>

class ItemArena {
public:
    static constexpr uint32_t kPoolSize = 0x400000;  // 4 MiB
    // Requests are aligned to 8 bytes so that objects' fields are naturally
    // aligned; the catalogue needs about 10 KiB, so the pool has ample room.
    static constexpr uint32_t kAlignment = 8;

    constexpr ItemArena(uint8_t* pool, uint32_t size) : pool_(pool), size_(size) {}

    // The count advances even when a request fails, so after the first
    // failure every later request fails too. It saturates rather than wrap.
    void* Allocate(uint32_t size);
    uint32_t count() const { return count_; }

private:
    uint8_t* pool_;
    uint32_t size_;
    uint32_t count_ = 0;
};

// The plug-in's arena over its 4 MiB static pool.
void* ArenaAllocate(uint32_t size);
ItemArena& PluginArena();
