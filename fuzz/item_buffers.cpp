// Every registered item of the plug-in, on the default board and on each
// board of sim/profiles, through the callbacks the host holds: info, get
// and set with the operation, value, bufferSize and buffer contents the
// input chooses. The host's records are heap blocks of exactly their size
// (ItemStatus, ItemInfo, and the buffer allocated to exactly bufferSize,
// none when it is 0), so any access past them is an AddressSanitizer
// report. Every input is a new host process: a fresh board, the plug-in's
// statics as loaded, its entry run anew.
// Invariants: no access past a record or the buffer; a status from the
// defined set (never left unset); the record and buffer handed back are the
// host's, with the fields the plug-in does not use as the host wrote them
// (`operation` may change: an immediate commit of the core ratios passes
// the record on with OPERATION_APPLY, and bufferSize may come back larger:
// some items report the size they need, one always reports 18); no hang
// (the fuzzer's timeout).
//
// Input: u8 board (default or a profile), then calls until the end: u8 item
// (index among the registered items), u8 what (0 info, 1 get, 2 set),
// u32 value, u32 operation, u8 bufferSize, then bufferSize bytes of buffer.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/flags.h"
#include "fuzz/support/reader.h"
#include "fuzz/support/statics.h"
#include "interfaces/morax.h"
#include "plugin/framework/chain.h"
#include "sim/board.h"

FUZZ_MODULE_SECTIONS(plugin);

namespace {

// Captured before any code of the plug-in runs.
fuzz::ModuleStatics g_plugin __attribute__((init_priority(101))) = FUZZ_MODULE_STATICS(plugin);

std::vector<nlohmann::json> g_boards;  // profile patches: the default, then sim/profiles

bool validStatus(int32_t s) {
    switch (s) {
        case STATUS_FAILED:
        case STATUS_OK:
        case STATUS_UNSUPPORTED:
        case STATUS_OK + STATUS_DEFAULT:
        case STATUS_BUFFER_TOO_SMALL:
        case STATUS_OUT_OF_RANGE: return true;
        default: return false;
    }
}

void call(const MoraxTriple& t, fuzz::Reader& in) {
    const uint8_t what = in.u8() % 3;
    const uint32_t value = in.u32(), operation = in.u32();
    size_t size = in.u8();
    const uint8_t* contents = in.bytes(size);
    if (what == 0) {
        auto info = std::make_unique<ItemInfo>();
        t.info(info.get());
        return;
    }
    std::unique_ptr<uint8_t[]> buffer(size ? new uint8_t[size] : nullptr);
    if (size) std::memcpy(buffer.get(), contents, size);
    auto s = std::make_unique<ItemStatus>();
    s->status = 0x5A5A5A5A;
    s->reserved04 = 0xA5A50004;
    s->value = value;
    s->operation = operation;
    s->reserved10 = 0xA5A50010;
    s->reserved14 = 0xA5A50014;
    s->bufferSize = uint32_t(size);
    s->buffer = reinterpret_cast<uint32_t*>(buffer.get());
    ItemStatus* back = what == 1 ? t.get(s.get()) : t.set(s.get());
    ItemInfo info{};
    t.info(&info);
    FUZZ_CHECK(back == s.get(), "item %08X handed back another record", info.id);
    FUZZ_CHECK(validStatus(s->status), "item %08X %s answered status 0x%X", info.id, what == 1 ? "get" : "set",
               unsigned(s->status));
    FUZZ_CHECK(s->buffer == reinterpret_cast<uint32_t*>(buffer.get()), "item %08X changed the buffer pointer", info.id);
    FUZZ_CHECK(s->reserved04 == 0xA5A50004 && s->reserved10 == 0xA5A50010 && s->reserved14 == 0xA5A50014,
               "item %08X wrote a field of the record the plug-in does not use", info.id);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The code under test has no heap, and the board this harness rebuilds
    // for every input would make the leak check run every input twice.
    fuzz::defaultFlag(argc, argv, "-detect_leaks=0");
    g_boards.push_back(nlohmann::json::object());
    for (const char* name : {"cpu-locked.json", "cpu-unlocked.json", "no-integrated-graphics.json"}) {
        std::ifstream f(std::string(FUZZ_PROFILES_DIR) + "/" + name);
        g_boards.push_back(nlohmann::json::parse(f));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const size_t which = in.u8() % g_boards.size();
    const nlohmann::json& board = g_boards[which];
    g_plugin.restore();
    MoraxReset();
    sim::clearDebugLines();
    sim::resetBoard(board, "");
    RunPluginChains();  // what the entry point does at process attach
    // Each load of a board registers what the first load of it did: the
    // plug-in starts afresh every time.
    static std::vector<uint32_t> registered(g_boards.size(), 0);
    const uint32_t count = MoraxCount();
    if (registered[which] == 0) registered[which] = count;
    FUZZ_CHECK(count > 0 && count == registered[which], "the plug-in registered %u items, at first %u", count,
               registered[which]);
    while (!in.empty()) {
        const MoraxTriple t = MoraxTriples()[in.u8() % count];
        call(t, in);
    }
    return 0;
}
