// The update library's DSDT name search over tables whose length lies: a
// length past the bound, or a DSDT pointer to open bus, is a DSDT without
// the name, so the secure-flash buffers are allocated instead of taken from
// ASFH, and the check pass runs as on a board without the descriptor.
#include <optional>

#include "sim/firmware/acpi_tables.h"
#include "tests/updater/updater_fixture.h"

namespace updater_test {
namespace {

class LyingDsdt : public UpdaterTest {};

TEST_F(LyingDsdt, IsNotSearchedAndTheCheckAllocatesItsBuffers) {
    struct Case {
        const char* what;
        std::optional<uint32_t> length, pointer;
        bool asfhFound;
    } cases[] = {
        {"length 0xFFFFFFF0", 0xFFFFFFF0u, std::nullopt, false},
        {"length 0x7FFFFFFF", 0x7FFFFFFFu, std::nullopt, false},
        {"one byte past 16 MiB", 0x01000001u, std::nullopt, false},
        {"pointer to open bus (length reads all ones)", std::nullopt, 0x60000000u, false},
        {"as the firmware built it", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        auto dsdt = sim::board().acpiTables().find(sim::acpi::signature("DSDT"));
        auto facp = sim::board().acpiTables().find(sim::acpi::signature("FACP"));
        ASSERT_TRUE(dsdt && facp);
        uint8_t b[4];
        if (c.length) {
            storeLe32(b, *c.length);
            sim::board().memory().write(dsdt->address + sim::acpi::kLengthField, b);
        }
        if (c.pointer) {
            storeLe32(b, *c.pointer);
            sim::board().memory().write(facp->address + sim::acpi::kFacpDsdt, b);
        }
        const uint64_t target = c.pointer ? *c.pointer : dsdt->address;
        sim::board().trace().clear();
        fenwick().callerId() = 0x0102;
        auto capsule = capsuleOf(newerSpec());
        EXPECT_EQ(fenwick().check(capsule), 0u) << fenwick().message();
        size_t allocations = 0, wholeDsdtMaps = 0;
        EXPECT_EQ(sim::board().trace().dropped(), 0u);
        for (const auto& e : sim::board().trace().events()) {
            allocations += e.kind == sim::TraceKind::Alloc;
            if (e.kind == sim::TraceKind::Map && e.address == target && e.size != 36) {
                ++wholeDsdtMaps;
                EXPECT_EQ(e.size, dsdt->length) << "mapped 0x" << std::hex << e.size;
            }
        }
        EXPECT_EQ(wholeDsdtMaps, c.asfhFound ? 1u : 0u);
        // Without ASFH: the four secure-flash buffers and the flash data buffer
        // and parameter block.
        EXPECT_EQ(allocations, c.asfhFound ? 0u : 6u);
        EXPECT_EQ(std::memcmp(flashBytes(), runningImage().data(), kImageSize), 0);
    }
}

}  // namespace
}  // namespace updater_test
