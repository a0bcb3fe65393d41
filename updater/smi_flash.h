// The library's flash driver for the write phase: the board firmware's
// flash SMIs 0x20-0x24 on port 0xB2, the flash window for reading and the
// progress record for the front end's callback.
#pragma once
#include "updater/module.h"
#include "updater/write_phase.h"

namespace fenwick {

class SmiFlash {
public:
    const uint8_t* flash() const { return FlashWindow(); }
    bool equal(const uint8_t* a, const uint8_t* b, uint32_t n) const { return detail::equal(a, b, n); }
    bool checkPass() const { return IsCheckPass(); }
    uint32_t& blockCount() { return QELM_block_count; }
    void begin();
    void clearNv();
    void end();
    void erase(uint32_t offset, uint32_t length);
    void write(uint32_t offset, uint32_t length, const uint8_t* data, bool sicf);
    void notify();
    void post(uint8_t code) { PostCode(code); }
    void cmos(uint8_t index, uint8_t value) { WriteCmos(index, value); }
};

}  // namespace fenwick
