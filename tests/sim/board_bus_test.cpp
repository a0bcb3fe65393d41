// The buses of the virtual board as a driver sees them through KALO: PCI
// configuration space behind the ECAM window, mirrored MMIO windows, RAM
// mappings, mapping faults, the allocator, ports and MSRs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "tests/sim/sim_test_util.h"

namespace {

using simtest::le16;
using simtest::le32;
using simtest::Mapping;

constexpr uint64_t kEcam = 0xC0000000;

struct EcamCase {
    const char* what;
    bool integratedGraphics;
    uint64_t offset;  // from the ECAM base
    unsigned width;
    uint32_t expected;
};

class EcamRead : public ::testing::TestWithParam<EcamCase> {};

// The same windowed read the driver makes: map the 4 KiB page, read, unmap.
TEST_P(EcamRead, AnswersAtTheFunctionsAddress) {
    const EcamCase& c = GetParam();
    sim::resetBoard({{"cpu", {{"integratedGraphics", c.integratedGraphics}}}});
    Mapping m(kEcam + (c.offset & ~0xFFFull), 0x1000);
    ASSERT_NE(m.p, nullptr);
    const uint8_t* at = m.p + (c.offset & 0xFFF);
    EXPECT_EQ(c.width == 2 ? le16(at) : le32(at), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Functions, EcamRead,
    ::testing::Values(EcamCase{"host bridge vendor", true, 0x0, 2, 0x8086},
                      EcamCase{"host bridge GGC: VGA enabled", true, 0x50, 4, 0x000001C0},
                      EcamCase{"host bridge DEVEN: D2EN", true, 0x54, 4, 0x00008019},
                      EcamCase{"graphics 0:2.0 vendor", true, 0x10000, 2, 0x8086},
                      EcamCase{"SMBus 0:31.4 vendor/device", true, 0xFC000, 4, 0x7A238086},
                      EcamCase{"SMBus 0:31.4 I/O BAR", true, 0xFC020, 4, 0x0000EFA1},
                      EcamCase{"absent 0:5.0", true, 0x28000, 4, 0xFFFFFFFF},
                      EcamCase{"absent bus 1", true, 0x100000, 4, 0xFFFFFFFF},
                      EcamCase{"no graphics: GGC IVD", false, 0x50, 4, 0x00000002},
                      EcamCase{"no graphics: DEVEN without D2EN", false, 0x54, 4, 0x00008009},
                      EcamCase{"no graphics: 0:2.0 absent", false, 0x10000, 2, 0xFFFF}));

class BoardBus : public ::testing::Test {
protected:
    void SetUp() override { sim::resetBoard(); }
    sim::Board& board() { return sim::board(); }
};

// A mirrored window takes the driver's writes at unmap, and only the bytes
// that changed: read-only configuration bytes keep their value, the
// writable command register takes the new one.
TEST_F(BoardBus, MmioWindowIsFilledAtMapAndWrittenBackAtUnmap) {
    sim::PciFunction* host = board().pci().find({0, 0, 0});
    ASSERT_NE(host, nullptr);
    {
        Mapping m(kEcam, 0x1000);
        ASSERT_NE(m.p, nullptr);
        m.p[0x04] = 0x06;  // command: memory, bus master
        m.p[0x00] = 0x00;  // vendor ID is read-only
        EXPECT_EQ(host->read16(0x04), 0x0000) << "not before unmap";
    }
    EXPECT_EQ(host->read16(0x04), 0x0006);
    EXPECT_EQ(host->read16(0x00), 0x8086);
    // A later map sees the device's state, not the earlier window.
    Mapping again(kEcam, 0x1000);
    EXPECT_EQ(le16(again.p + 0x04), 0x0006);
    EXPECT_EQ(le16(again.p + 0x00), 0x8086);
}

// RAM is handed out directly: a write through one mapping is seen at once
// through another, and by the firmware.
TEST_F(BoardBus, RamMappingsShareTheBoardsMemory) {
    const uint64_t at = sim::layout::kMailbox + 0x100;
    Mapping a(at, 16), b(at, 16);
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(b.p, nullptr);
    a.p[3] = 0x5A;
    EXPECT_EQ(b.p[3], 0x5A);
    uint8_t seen = 0;
    board().memory().read(at + 3, std::span<uint8_t>(&seen, 1));
    EXPECT_EQ(seen, 0x5A);
}

// Physical space nothing decodes reads as open bus (all ones) and drops
// writes; a window across RAM and open bus is mirrored piece by piece.
TEST_F(BoardBus, UnbackedSpaceReadsAllOnes) {
    const uint64_t ramEnd = sim::layout::kConventionalRam.base + sim::layout::kConventionalRam.size;  // A0000h
    board().memory().ram(ramEnd - 2, 2)[0] = 0x11;
    {
        Mapping m(ramEnd - 2, 4);
        ASSERT_NE(m.p, nullptr);
        EXPECT_EQ(le32(m.p), 0xFFFF0011u);
        m.p[1] = 0x22;  // RAM
        m.p[2] = 0x33;  // open bus
    }
    EXPECT_EQ(board().memory().ram(ramEnd - 1)[0], 0x22);
    Mapping m(ramEnd, 2);
    EXPECT_EQ(le16(m.p), 0xFFFFu);
}

// An unmap hands the device each run of changed bytes, lowest address first:
// a run across the bytes an unmap compares at once, lone bytes, the last byte.
TEST(PhysicalMemory, UnmapHandsBackEachRunOfChangedBytes) {
    struct Block : sim::MmioDevice {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> taken;
        void fill(uint64_t offset, std::span<uint8_t> out) override {
            for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(offset + i);
        }
        void take(uint64_t offset, std::span<const uint8_t> bytes) override {
            taken.emplace_back(offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    } block;
    sim::Trace trace;
    sim::Clock clock(true);
    sim::FaultPlan faults;
    sim::PhysMemory mem(trace, clock, faults);
    mem.addMmio(0x20000, 0x200, &block, "registers");
    uint64_t h = 0;
    uint8_t* p = mem.map(0x20000, 0x200, &h);
    ASSERT_NE(p, nullptr);
    p[0x3F] = 0xE1;
    p[0x40] = 0xE2;
    p[0x100] = 0xE3;
    p[0x102] = 0xE4;
    p[0x1FF] = 0xE5;
    p[0x80] = 0x80;  // written with the value it holds: not a change
    EXPECT_TRUE(mem.unmap(h, p));
    using Run = std::pair<uint64_t, std::vector<uint8_t>>;
    EXPECT_EQ(block.taken, (std::vector<Run>{{0x3F, {0xE1, 0xE2}}, {0x100, {0xE3}}, {0x102, {0xE4}}, {0x1FF, {0xE5}}}));
}

// A register block inside a RAM window (the chipset's MMIO inside the flash
// window) decodes to its device; the RAM around it stays direct.
TEST(PhysicalMemory, MmioInsideRamTakesPrecedence) {
    struct Block : sim::MmioDevice {
        std::vector<uint8_t> taken;
        void fill(uint64_t offset, std::span<uint8_t> out) override {
            for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xA0 + ((offset + i) & 0xF));
        }
        void take(uint64_t, std::span<const uint8_t> bytes) override { taken.assign(bytes.begin(), bytes.end()); }
    } block;
    sim::Trace trace;
    sim::Clock clock(true);
    sim::FaultPlan faults;
    sim::PhysMemory mem(trace, clock, faults);
    uint8_t* ram = mem.addRam(0x10000, 0x4000, "window");
    mem.addMmio(0x12000, 0x10, &block, "registers");
    EXPECT_THROW(mem.addRam(0x13000, 0x2000, "other RAM"), std::invalid_argument);
    EXPECT_THROW(mem.addMmio(0x12008, 0x10, &block, "other MMIO"), std::invalid_argument);
    ram[0x1FFF] = 0x11;
    uint64_t h = 0;
    EXPECT_EQ(mem.map(0x10000, 0x2000, &h), ram) << "below the block: direct";
    EXPECT_TRUE(mem.unmap(h, ram));
    EXPECT_EQ(mem.ram(0x11000, 0x1001), nullptr);
    uint8_t* p = mem.map(0x12001, 3, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, ram + 0x2001) << "inside the block: mirrored from the device";
    EXPECT_EQ(p[0], 0xA1);
    EXPECT_EQ(p[1], 0xA2);
    p[1] = 0x5C;
    EXPECT_TRUE(mem.unmap(h, p));
    EXPECT_EQ(block.taken, std::vector<uint8_t>{0x5C});
    EXPECT_EQ(ram[0x2002], 0) << "the RAM under the block is not written";
    // A mapping reaching beyond the block is the RAM's, live.
    p = mem.map(0x11FFF, 3, &h);
    EXPECT_EQ(p, ram + 0x1FFF);
    EXPECT_EQ(p[0], 0x11);
    EXPECT_TRUE(mem.unmap(h, p));
    // Board-side reads still decode the block first.
    uint8_t bytes[2];
    mem.read(0x11FFF, bytes);
    EXPECT_EQ(bytes[1], 0xA0);
}

// RAM that starts from shared contents (every in-memory board's flash):
// each region is a copy of its own, and what one board writes no other
// board, later or at the same time, ever sees.
TEST(PhysicalMemory, RamFromAnImageIsACopyOfItsOwn) {
    std::vector<uint8_t> contents(3 * 0x1000 + 5);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 7 + 3);
    sim::RamImage image(contents);
    sim::Trace trace;
    sim::Clock clock(true);
    sim::FaultPlan faults;
    auto first = std::make_unique<sim::PhysMemory>(trace, clock, faults);
    uint8_t* a = first->addRam(0x100000, image, "first");
    sim::PhysMemory second(trace, clock, faults);
    uint8_t* b = second.addRam(0x100000, image, "second");
    ASSERT_EQ(first->ram(0x100000, contents.size()), a);
    EXPECT_EQ(first->ram(0x100000, contents.size() + 1), nullptr) << "the region is the image's size";
    EXPECT_EQ(std::memcmp(a, contents.data(), contents.size()), 0);
    a[0x1000] ^= 0xFF;
    a[contents.size() - 1] = 0;
    EXPECT_EQ(b[0x1000], contents[0x1000]);
    EXPECT_EQ(b[contents.size() - 1], contents.back());
    first.reset();
    sim::PhysMemory third(trace, clock, faults);
    uint8_t* c = third.addRam(0x100000, image, "third");
    EXPECT_EQ(std::memcmp(c, contents.data(), contents.size()), 0);
    // A board whose RAM a provider keeps (the board process) gets the
    // contents in the provider's bytes.
    std::vector<uint8_t> provided(contents.size(), 0);
    sim::PhysMemory shared(trace, clock, faults);
    shared.setRamProvider([&](sim::PhysAddr, uint64_t size, const std::string&) {
        EXPECT_EQ(size, provided.size());
        return provided.data();
    });
    EXPECT_EQ(shared.addRam(0x100000, image, "provided"), provided.data());
    EXPECT_EQ(provided, contents);
    // A board's flash starts as the factory image whatever an earlier board wrote.
    sim::resetBoard();
    ASSERT_TRUE(sim::board().flash().flash().erase(0x1700000, 0x1000));
    sim::resetBoard();
    EXPECT_EQ(std::memcmp(sim::board().flash().flash().contents(), sim::defaultFlashImage().data(), 0x1800000), 0);
}

TEST_F(BoardBus, FaultPlanFailsMappingsByRangeAndOrdinal) {
    board().faults().failMapsIn(0xE0000, 0xFFFFF, 1);
    {
        Mapping inRange(0xFFFF0, 0x20);  // overlaps the range
        EXPECT_EQ(inRange.p, nullptr);
        Mapping again(0xE0000, 0x10);  // the count is used up
        EXPECT_NE(again.p, nullptr);
    }
    board().faults().failNthMap(2);
    Mapping first(kEcam, 0x1000), second(kEcam, 0x1000), third(kEcam, 0x1000);
    EXPECT_NE(first.p, nullptr);
    EXPECT_EQ(second.p, nullptr);
    EXPECT_NE(third.p, nullptr);
    EXPECT_EQ(MapPhysToLin(kEcam, 0, nullptr), nullptr) << "a size of 0 maps nothing";
}

// A power cut at a port write: the writes before it reach their devices,
// the one it strikes reaches none (POST code latch unchanged, no SMI) and is
// traced as the cut; from then on no port answers, reads or writes.
TEST_F(BoardBus, APowerCutAtAPortWriteStrikesTheCountedWriteToThatPort) {
    board().faults().cutPowerAtPortWrite(1, uint16_t(0xB2));
    ASSERT_EQ(SetPortVal(0x80, 0x11, 1), 1) << "another port's write does not count";
    ASSERT_EQ(SetPortVal(0xB2, 0x00, 1), 1) << "the write the cut comes after";
    board().trace().clear();
    EXPECT_EQ(SetPortVal(0xB2, 0x90, 1), 0) << "the write the power went at";
    EXPECT_TRUE(board().faults().poweredOff());
    uint32_t v = 0;
    EXPECT_EQ(GetPortVal(0x80, &v, 1), 0) << "a port read of a board without power";
    EXPECT_EQ(SetPortVal(0x80, 0x22, 1), 0);
    const auto& events = board().trace().events();
    ASSERT_EQ(events.size(), 1u) << "no SMI, nothing after the cut";
    EXPECT_EQ(events.front().kind, sim::TraceKind::PortOut);
    EXPECT_EQ(events.front().note, "power-cut");
    EXPECT_EQ(sim::Trace::format(events.front()).substr(sim::Trace::format(events.front()).find(' ')),
              " out port=0x00b2 size=1 value=0x90 event=power-cut");
}

// A mapping the driver cannot make (a window of gigabytes that no RAM region
// holds: a table length read from open bus) fails with a null address and a
// failed map in the trace; the process goes on. RAM regions of any size map.
TEST_F(BoardBus, AMappingTooLargeToMirrorFailsWithNull) {
    struct Case {
        uint64_t phys;
        uint32_t size;
        bool maps;
    };
    const Case cases[] = {
        {sim::layout::kDsdt, 0x7FFFFFFF, false},                           // from the DSDT to far past RAM
        {0x7FF00000, 0xFFFFFFF0, false},                                  // the mailbox, a length of -16
        {kEcam, uint32_t(sim::PhysMemory::kMaxMirroredWindow) + 1, false},  // past all of PCI configuration space
        {0xFE800000, 0x01800000, true},                                   // the whole flash window is RAM
    };
    for (const Case& c : cases) {
        board().trace().clear();
        KaloHandle h = 0;
        uint8_t* p = MapPhysToLin(KaloPhysAddr(c.phys), c.size, &h);
        EXPECT_EQ(p != nullptr, c.maps) << std::hex << c.phys << " size " << c.size;
        ASSERT_EQ(board().trace().events().size(), 1u);
        EXPECT_EQ(board().trace().events()[0].ok, c.maps);
        if (p) {
            EXPECT_EQ(UnmapPhysicalMemory(h, p), 1);
        }
    }
    EXPECT_EQ(board().memory().liveMappings(), 0u);
}

TEST_F(BoardBus, EveryMappingIsTracedAndReleasedOnce) {
    board().trace().clear();
    KaloHandle h = 0;
    uint8_t* p = MapPhysToLin(0xE0000, 0x20000, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(board().memory().liveMappings(), 1u);
    EXPECT_EQ(UnmapPhysicalMemory(h, p + 1), 0) << "wrong pointer for the handle";
    EXPECT_EQ(UnmapPhysicalMemory(h, p), 1);
    EXPECT_EQ(UnmapPhysicalMemory(h, p), 0) << "already unmapped";
    EXPECT_EQ(board().memory().liveMappings(), 0u);
    const auto& ev = board().trace().events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, sim::TraceKind::Map);
    EXPECT_EQ(ev[0].address, 0xE0000u);
    EXPECT_EQ(ev[0].size, 0x20000u);
    EXPECT_EQ(ev[2].kind, sim::TraceKind::Unmap);
    EXPECT_TRUE(ev[2].ok);
    EXPECT_FALSE(ev[3].ok);
}

// Blocks are physically contiguous RAM below 4 GiB, page aligned, disjoint,
// zero-filled, and reused once freed.
TEST_F(BoardBus, AllocatorHandsOutDisjointBlocksBelow4GiB) {
    struct Block {
        KaloPhysAddr phys;
        KaloHandle handle;
        uint32_t size;
    };
    std::vector<Block> blocks;
    for (uint32_t size : {0x20000u, 17u, 512u, 0x10000u}) {
        Block b{0, 0, size};
        b.phys = AllocatePhysMemory(size, &b.handle);
        ASSERT_NE(b.phys, 0u);
        EXPECT_LT(uint64_t(b.phys) + size, sim::kFourGiB);
        EXPECT_EQ(b.phys & 0xFFF, 0u);
        for (const auto& o : blocks) EXPECT_TRUE(b.phys + size <= o.phys || o.phys + o.size <= b.phys);
        Mapping m(b.phys, size);
        ASSERT_NE(m.p, nullptr);
        EXPECT_EQ(board().memory().ram(b.phys, size), m.p) << "contiguous host memory";
        EXPECT_EQ(m.p[0] | m.p[size - 1], 0);
        m.p[size - 1] = 0xAA;
        blocks.push_back(b);
    }
    EXPECT_EQ(FreePhysMemory(blocks[0].handle), 1);
    EXPECT_EQ(FreePhysMemory(blocks[0].handle), 0);
    KaloHandle h = 0;
    EXPECT_EQ(AllocatePhysMemory(0x1000, &h), blocks[0].phys) << "first fit reuses the freed block";
    EXPECT_EQ(AllocatePhysMemory(0x2000000, &h), 0u) << "larger than the pool";
    board().faults().failAllocations(1);
    EXPECT_EQ(AllocatePhysMemory(16, &h), 0u);
    EXPECT_NE(AllocatePhysMemory(16, &h), 0u);
}

TEST_F(BoardBus, PortsAnswerByWidthAndAbsentPortsReadAllOnes) {
    EXPECT_EQ(simtest::portIn(0x1800, 4), 0x00200000u) << "PM1 status | enable << 16, GBL_EN set";
    EXPECT_EQ(simtest::portIn(0x1802, 2), 0x0020u);
    EXPECT_EQ(simtest::portIn(0x1802, 1), 0x20u);
    EXPECT_EQ(simtest::portIn(0x6F0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(simtest::portIn(0x6F0, 1), 0xFFu);
    uint32_t v = 7;
    EXPECT_EQ(GetPortVal(0x1800, &v, 3), 0) << "no 3-byte accesses";
    EXPECT_EQ(v, 7u);
}

TEST_F(BoardBus, UnimplementedMsrFailsAndLeavesTheValue) {
    board().msrs().set(0x150, 0x1234);
    uint64_t v = 0;
    EXPECT_EQ(KALO_ReadMSR(0x150, &v), 1);
    EXPECT_EQ(v, 0x1234u);
    v = 0x77;
    EXPECT_EQ(KALO_ReadMSR(0xDEAD, &v), 0);
    EXPECT_EQ(v, 0x77u);
    uint64_t w = 0x55;
    EXPECT_EQ(KALO_WriteMSR(0x150, &w), 1);
    EXPECT_EQ(board().msrs().peek(0x150), 0x55u);
    EXPECT_EQ(KALO_WriteMSR(0xDEAD, &w), 0);
    const auto& ev = board().trace().events();
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[ev.size() - 4].kind, sim::TraceKind::MsrRead);
    EXPECT_FALSE(ev.back().ok);
}

}  // namespace
