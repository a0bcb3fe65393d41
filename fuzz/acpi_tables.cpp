// The ACPI walks of both deliverables over tables the input rewrites in the
// board's memory: the plug-in's (the PM1a port and the FACS from the FACP,
// the global lock, the RAMB mailbox found in the DSDT, a variable read and
// write through it) and the update library's (the FACP through
// GetAcpiTable, the ASFH and ANVM descriptors found in the DSDT). Both
// libraries' statics are put back before every input, and every input runs
// on a fresh board.
// Invariants: no crash or hang; the plug-in releases every mapping before
// an operation returns, and its lock operations never map physical address
// 0 or touch a port in the legacy range below 0x100 (where a PM1a block at
// 0, or any FACP field whose low 16 bits fall there, would take them); the
// update library leaves mapped only the descriptor it reports found.
//
// Input: u8 setup (bit 0: no GetSystemFirmwareTable service, bit 1: a
// second round of the plug-in's operations on its caches, bits 2-7: the
// n-th mapping from the start fails, 0 none), then patches:
// u8 where (0 RSDP, 1 RSDT, 2 FACP, 3 FACS, 4 DSDT, 5 MADT, 6 MCFG, 7 the
// legacy BIOS area, 8 the firmware's reserved RAM), u16 offset (u32 for 7
// and 8), u8 n and n bytes.
#include <algorithm>
#include <array>
#include <cstring>

#include "fuzz/support/check.h"
#include "fuzz/support/flags.h"
#include "fuzz/support/reader.h"
#include "fuzz/support/statics.h"
#include "interfaces/acpi_lookup.h"
#include "plugin/platform/acpi.h"
#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "updater/module.h"

FUZZ_MODULE_SECTIONS(plugin);
FUZZ_MODULE_SECTIONS(fenwick);

namespace {

// Captured before any code of the libraries runs.
fuzz::ModuleStatics g_plugin __attribute__((init_priority(101))) = FUZZ_MODULE_STATICS(plugin);
fuzz::ModuleStatics g_fenwick __attribute__((init_priority(101))) = FUZZ_MODULE_STATICS(fenwick);

// "Setup" {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}
constexpr EfiGuid kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// The boards an input chooses from: with or without the firmware-table
// service. So that a board costs little to build, the allocation pool is
// 1 MiB and the variable store holds only "Setup", the variable the
// mailbox operations reach.
const nlohmann::json& boardChanges(bool noTableService) {
    static const std::array<nlohmann::json, 2> changes = [] {
        nlohmann::json onlySetup = nlohmann::json::object();
        for (const auto& v : sim::defaultProfile()["variables"].items())
            if (v.key() != "Setup") onlySetup[v.key()] = nullptr;
        std::array<nlohmann::json, 2> c;
        for (int i = 0; i < 2; ++i)
            c[i] = {{"firmware", {{"getSystemFirmwareTable", i == 0}}},
                    {"memory", {{"allocationPoolBytes", "0x100000"}}},
                    {"variables", onlySetup}};
        return c;
    }();
    return changes[noTableService];
}

void patch(sim::Board& board, fuzz::Reader& in) {
    const uint8_t where = in.u8() % 9;
    uint64_t at = 0;
    switch (where) {
        case 0: at = board.acpiTables().rsdp; break;
        case 1: at = sim::layout::kRsdt; break;
        case 2: at = sim::layout::kFacp; break;
        case 3: at = sim::layout::kFacs; break;
        case 4: at = sim::layout::kDsdt; break;
        case 5: at = sim::layout::kMadt; break;
        case 6: at = sim::layout::kMcfg; break;
        case 7: at = sim::layout::kBiosArea.base + in.u32() % sim::layout::kBiosArea.size; break;
        default: at = sim::layout::kFirmwareReserved.base + in.u32() % sim::layout::kFirmwareReserved.size; break;
    }
    if (where < 7) at += in.u16() % 0x1000;
    size_t n = in.u8() % 64;
    const uint8_t* bytes = in.bytes(n);
    board.memory().write(at, std::span<const uint8_t>(bytes, n));
}

void checkNothingMapped(sim::Board& board, const char* after) {
    FUZZ_CHECK(board.memory().liveMappings() == 0, "%zu mappings left open after %s", board.memory().liveMappings(),
               after);
}

// The lock operations fail rather than map physical address 0 or touch a
// legacy port when the FACP gives no FACS or no usable PM1a block.
void checkLockAccesses(sim::Board& board) {
    for (const auto& e : board.trace().events()) {
        FUZZ_CHECK(!(e.kind == sim::TraceKind::Map && e.address == 0), "the global lock mapped physical address 0");
        const bool port = e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut;
        FUZZ_CHECK(!(port && e.address < 0x100), "the global lock touched port 0x%X", unsigned(e.address));
    }
}

void pluginRound(sim::Board& board) {
    GetPm1EventPort();
    checkNothingMapped(board, "GetPm1EventPort");
    board.trace().clear();
    if (AcquireGlobalLock(kGlobalLockTries)) {
        checkNothingMapped(board, "AcquireGlobalLock");
        ReleaseGlobalLock();
    }
    checkNothingMapped(board, "the global lock");
    checkLockAccesses(board);
    FindMailbox();
    checkNothingMapped(board, "FindMailbox");
    GetFirmwareVariable(u"Setup", kSetupGuid, 2, 1);
    checkNothingMapped(board, "GetFirmwareVariable");
    SetFirmwareVariable(u"Setup", kSetupGuid, 2, 1, 1);
    checkNothingMapped(board, "SetFirmwareVariable");
}

void updaterLookup(sim::Board& board, const char (&name)[5], uint32_t mapSize) {
    fenwick::DsdtMapping descriptor = {nullptr, 0};
    fenwick::FindNameResult found = fenwick::FindDsdtName(acpi::signature(name), mapSize, descriptor);
    if (!found.found) {
        checkNothingMapped(board, "FindDsdtName of a name not found");
        return;
    }
    FUZZ_CHECK(descriptor.linear != nullptr && board.memory().liveMappings() == 1,
               "%s found: %zu mappings open", name, board.memory().liveMappings());
    FUZZ_CHECK(board.memory().unmap(descriptor.handle, descriptor.linear), "%s descriptor handle not live", name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The code under test has no heap, and the board this harness rebuilds
    // for every input would make the leak check run every input twice.
    fuzz::defaultFlag(argc, argv, "-detect_leaks=0");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t setup = in.u8();
    g_plugin.restore();
    g_fenwick.restore();
    sim::resetBoard(boardChanges(setup & 1), "");
    sim::Board& board = sim::board();
    while (!in.empty()) patch(board, in);
    if (setup >> 2) board.faults().failNthMap(setup >> 2);

    pluginRound(board);
    if (setup & 2) pluginRound(board);
    updaterLookup(board, "ASFH", 32);
    updaterLookup(board, "ANVM", 24);
    return 0;
}
