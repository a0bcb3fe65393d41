// Boards a fuzz target keeps between inputs instead of building one per
// input: one per kind of board the inputs choose from, each put back before
// every input to the state it had when it was built, so that an input sees
// nothing of the ones before it. What is put back:
//   - the flash sectors an erase or program changed (the part's observer
//     reports them) and the ranges the harness changed itself, from the
//     factory image; a part whose power was cut is built anew;
//   - the RAM the firmware and the drivers write (the firmware's SMI
//     buffers, and the allocation pool as far as allocations reached), from
//     a copy taken at construction;
//   - the driver's mappings and allocations (forgotten: a new process);
//   - the CMOS bytes and its index register, the POST code latch, the
//     variable store and the state files, the SMI registers, the flash and
//     secure-flash services (reset), the flash part's and the board's
//     faults.
// With FUZZ_BOARD_DIGEST=1 in the environment every reuse is checked: a
// digest of everything the board holds (all RAM and the flash, the state
// files, CMOS, the POST code, the services, the faults, the clock, the
// driver's mappings and allocations) must equal the one taken when the board
// was new, or the input fails with what differs.
#pragma once
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/check.h"
#include "sim/board.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/layout.h"
#include "sim/profile.h"

namespace fuzz {

// 64-bit digest of byte runs and numbers (FNV-1a over 8-byte words).
class StateDigest {
public:
    void add(const uint8_t* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            mix(w);
        }
        uint64_t tail = 0;
        std::memcpy(&tail, p + i, n - i);
        mix(tail ^ (uint64_t(n) << 56));
    }
    void add(uint64_t v) { mix(v); }
    void add(const std::string& s) { add(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    uint64_t value() const { return h_; }

private:
    void mix(uint64_t w) { h_ = (h_ ^ w) * 0x100000001b3ull; }
    uint64_t h_ = 0xcbf29ce484222325ull;
};

class ReusedBoards {
public:
    // changes(kind): the profile patch of that kind of board.
    explicit ReusedBoards(std::function<nlohmann::json(unsigned)> changes) : changes_(std::move(changes)) {
        const char* digest = std::getenv("FUZZ_BOARD_DIGEST");
        checkDigest_ = digest && *digest && std::string(digest) != "0";
    }

    // The board of that kind as it was built, made the process's board;
    // observer sees the part's erases and programs of this input.
    sim::Board& use(unsigned kind, sim::SpiFlash::OperationObserver observer = {}) {
        Kept& k = kept_[kind];
        if (current_ != int(kind)) {
            if (current_ >= 0) kept_[unsigned(current_)].board = sim::exchangeBoard(nullptr);
            if (!k.board || k.board->flash().flash().poweredOff()) k = build(kind);
            sim::exchangeBoard(std::move(k.board));
            current_ = int(kind);
        } else if (sim::board().flash().flash().poweredOff()) {
            k = build(kind);
            sim::exchangeBoard(std::move(k.board));
        }
        sim::Board& board = sim::board();
        restore(board, k);
        if (checkDigest_) {
            const Digests now = digest(board);
            FUZZ_CHECK(now == k.digest, "the reused board differs from a new one in: %s%s",
                       differences(now, k.digest).c_str(), firstRamDifference(board, k).c_str());
        }
        watch(board, k, std::move(observer));
        return board;
    }

    // What changed the part's cells of the board in use since it was put
    // back: its erases and programs, and the harness's own changes.
    const std::vector<std::pair<uint32_t, uint32_t>>& flashChanges() { return kept_[unsigned(current_)].dirtyFlash; }
    // A change the harness made to the part's cells itself (of the board
    // in use).
    void flashChanged(uint32_t offset, uint32_t length) { kept_[unsigned(current_)].dirtyFlash.push_back({offset, length}); }

private:
    struct Kept {
        std::unique_ptr<sim::Board> board;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ram;  // base, bytes as built
        std::array<uint8_t, sim::Cmos::kSize> cmos{};
        std::vector<sim::Variable> variables;
        std::map<std::string, std::string> stateFiles;
        std::vector<std::pair<std::string, uint64_t>> digest;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> built;  // all RAM, with the digest
        std::vector<std::pair<uint32_t, uint32_t>> dirtyFlash;         // offset, length
    };
    // RAM that firmware and drivers write: the firmware's SMI buffers (from
    // the ASFH descriptor to the end of the variable data buffer) and the
    // allocation pool. The rest only the digest watches.
    static constexpr uint64_t kBuffersBase = sim::layout::kAsfhDescriptor;
    static constexpr uint64_t kBuffersEnd = sim::layout::kVariableDataBuffer + 0x20000;

    Kept build(unsigned kind) {
        Kept k;
        nlohmann::json profile = sim::applyProfile(sim::defaultProfile(), changes_(kind), "fuzz board");
        k.board = std::make_unique<sim::Board>(std::move(profile), "");
        sim::Board& b = *k.board;
        auto keep = [&](uint64_t base, uint64_t size) {
            const uint8_t* bytes = b.memory().ram(base, size);
            k.ram.push_back({base, std::vector<uint8_t>(bytes, bytes + size)});
        };
        keep(kBuffersBase, kBuffersEnd - kBuffersBase);
        keep(sim::layout::kAllocationPoolBase, sim::profileNumber(b.profile(), "memory", "allocationPoolBytes"));
        for (unsigned i = 0; i < sim::Cmos::kSize; ++i) k.cmos[i] = b.flash().cmos().at(uint8_t(i));
        k.variables = b.variables().all();
        k.stateFiles = b.state().inMemory();
        if (checkDigest_) {
            k.digest = digest(b);
            b.memory().forEachRam([&](uint64_t base, uint64_t size, const std::string&, const uint8_t* bytes) {
                k.built.push_back({base, std::vector<uint8_t>(bytes, bytes + size)});
            });
        }
        return k;
    }

    void watch(sim::Board& b, Kept& k, sim::SpiFlash::OperationObserver observer) {
        auto* dirty = &k.dirtyFlash;
        b.flash().flash().onOperation([dirty, observer = std::move(observer)](bool erase, uint32_t offset, uint32_t length,
                                                                              std::span<const uint8_t> data) {
            dirty->push_back({offset, length});
            if (observer) observer(erase, offset, length, data);
        });
    }

    void restore(sim::Board& b, Kept& k) {
        auto& part = b.flash().flash();
        part.onOperation(nullptr);
        auto* cells = const_cast<uint8_t*>(part.contents());
        const auto& factory = sim::defaultFlashImage();
        constexpr uint32_t kSector = sim::SpiFlash::kSectorSize;
        std::vector<bool> sectors(sim::SpiFlash::kSize / kSector);
        for (auto [offset, length] : k.dirtyFlash) {
            const uint64_t end = std::min<uint64_t>(sim::SpiFlash::kSize, uint64_t(offset) + length);
            for (uint64_t s = offset / kSector; s * kSector < end; ++s) sectors[s] = true;
        }
        for (size_t s = 0; s < sectors.size(); ++s)
            if (sectors[s]) std::memcpy(cells + s * kSector, factory.data() + s * kSector, kSector);
        k.dirtyFlash.clear();
        part.clearFaults();
        // The pool as far as allocations reached (they zero what they take).
        const uint64_t poolUsed = b.memory().allocatedUpTo() - sim::layout::kAllocationPoolBase;
        for (const auto& [base, bytes] : k.ram) {
            const size_t n = base == sim::layout::kAllocationPoolBase ? std::min<size_t>(bytes.size(), poolUsed) : bytes.size();
            if (n) std::memcpy(b.memory().ram(base, n), bytes.data(), n);
        }
        b.memory().forgetDriver();
        for (unsigned i = 0; i < sim::Cmos::kSize; ++i)
            if (b.flash().cmos().at(uint8_t(i)) != k.cmos[i]) b.flash().cmos().set(uint8_t(i), k.cmos[i]);
        b.ports().out(sim::Cmos::kIndexPort, 1, 0);
        b.ports().out(sim::PostCodePort::kPort, 1, 0xFF);  // the latch as after power-on
        restoreVariables(b, k.variables);
        restoreStateFiles(b, k.stateFiles);
        b.cpuRegisters() = {};
        b.flash().reset();
        b.faults().clear();
        b.trace().clear();
        b.trace().setListener(nullptr);
        b.trace().setRecording(true);
    }

    static void restoreVariables(sim::Board& b, const std::vector<sim::Variable>& want) {
        auto& store = b.variables();
        if (sim::VariableStore::toJson(store.all()) == sim::VariableStore::toJson(want)) return;
        std::vector<sim::Variable> now = store.all();
        for (const auto& v : now) store.erase(v.name, v.guid);
        for (const auto& v : want) store.put(v);
    }

    // The stores' files as they were (a store written back with its own
    // contents leaves a file where a new board has none).
    static void restoreStateFiles(sim::Board& b, const std::map<std::string, std::string>& want) {
        auto& state = b.state();
        const std::map<std::string, std::string> now = state.inMemory();
        for (const auto& [name, contents] : now)
            if (!want.count(name)) state.remove(name);
        for (const auto& [name, contents] : want)
            if (!now.count(name) || now.at(name) != contents) state.write(name, contents);
    }

    // A digest per part of the board, so that a failure names what differs.
    using Digests = std::vector<std::pair<std::string, uint64_t>>;
    static Digests digest(sim::Board& b) {
        Digests out;
        auto part = [&out](std::string name, auto&& fill) {
            StateDigest d;
            fill(d);
            out.push_back({std::move(name), d.value()});
        };
        b.memory().forEachRam([&](uint64_t base, uint64_t size, const std::string& name, const uint8_t* bytes) {
            part("RAM " + name, [&](StateDigest& d) {
                d.add(base);
                d.add(bytes, size_t(size));
            });
        });
        part("mappings and allocations", [&](StateDigest& d) {
            d.add(b.memory().liveMappings());
            d.add(b.memory().liveAllocations());
        });
        for (const auto& file : b.state().inMemory())
            part("state file " + file.first, [&](StateDigest& d) { d.add(file.second); });
        part("CMOS", [&](StateDigest& d) {
            for (unsigned i = 0; i < sim::Cmos::kSize; ++i) d.add(b.flash().cmos().at(uint8_t(i)));
        });
        part("POST code", [&](StateDigest& d) { d.add(b.postCode().code()); });
        part("SMI registers", [&](StateDigest& d) {
            for (uint32_t r : b.cpuRegisters()) d.add(r);
        });
        part("flash part", [&](StateDigest& d) {
            auto& f = b.flash().flash();
            d.add(f.poweredOff());
            d.add(f.cutPlanned().value_or(~0ull));
            d.add(f.programFaults().size() + f.eraseFaults().size());
        });
        part("flash services", [&](StateDigest& d) {
            d.add(b.flash().secureFlash().bytesReceived());
            d.add(b.flash().secureFlash().updateAuthorised());
            d.add(b.flash().flashService().writesEnabled());
        });
        part("variables", [&](StateDigest& d) { d.add(sim::VariableStore::toJson(b.variables().all()).dump()); });
        part("clock", [&](StateDigest& d) { d.add(b.clock().now_ms()); });
        return out;
    }

    static std::string firstRamDifference(sim::Board& b, const Kept& k) {
        std::string found;
        size_t region = 0;
        b.memory().forEachRam([&](uint64_t base, uint64_t size, const std::string&, const uint8_t* now) {
            if (!found.empty() || region >= k.built.size()) return;
            const auto& bytes = k.built[region++].second;
            for (size_t i = 0; i < size && i < bytes.size(); ++i)
                if (now[i] != bytes[i]) {
                    char at[96];
                    std::snprintf(at, sizeof at, " (first at 0x%llX: 0x%02X, new 0x%02X)",
                                  static_cast<unsigned long long>(base + i), now[i], bytes[i]);
                    found = at;
                    return;
                }
        });
        return found;
    }

    static std::string differences(const Digests& now, const Digests& built) {
        std::string what;
        for (size_t i = 0; i < std::max(now.size(), built.size()); ++i) {
            if (i < now.size() && i < built.size() && now[i] == built[i]) continue;
            what += (what.empty() ? "" : ", ") + (i < now.size() ? now[i].first : built[i].first);
        }
        return what;
    }

    std::function<nlohmann::json(unsigned)> changes_;
    std::map<unsigned, Kept> kept_;  // nodes stay put: the part's observer points into one
    int current_ = -1;
    bool checkDigest_ = false;
};

}  // namespace fuzz
