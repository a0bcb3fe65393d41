/*
 * A bump allocator: each request starts at the count rounded up to 8, so after 13 bytes the next
 * object starts at 16.
 */
#include "plugin/framework/item_arena.h"

void* ItemArena::Allocate(uint32_t size) {
    uint32_t start = count_;
    // Past the pool's end rounding is skipped, since near 0xFFFFFFFF it would wrap to 0.
    if (start <= size_) start = (start + (kAlignment - 1)) & ~(kAlignment - 1);
    if (start > size_ || size > size_ - start) {
        uint64_t advanced = static_cast<uint64_t>(start) + size;
        count_ = advanced > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(advanced);
        return nullptr;
    }
    count_ = start + size;
    return pool_ + start;
}

namespace {
alignas(16) uint8_t g_pool[ItemArena::kPoolSize];
constinit ItemArena g_arena(g_pool, ItemArena::kPoolSize);
}  // namespace

ItemArena& PluginArena() { return g_arena; }
void* ArenaAllocate(uint32_t size) { return g_arena.Allocate(size); }
