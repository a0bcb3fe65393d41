/*
 * Runs the plug-in against the simulated board and reaches its items through the global MORAX
 * registry, which loading the library fills. The info, get and set calls look an item up by id on
 * each call. A failed load or unknown id is a non-fatal test failure, so the test runs on.
 */
#include "tests/support/plugin_process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "sim/board.h"

PluginProcess::PluginProcess(const nlohmann::json& profileChanges, const std::string& stateDir) {
    sim::resetBoard(profileChanges, stateDir);
    load();
}

PluginProcess::PluginProcess(SameBoard) { load(); }

void PluginProcess::load() {
    sim::clearDebugLines();
    MoraxReset();
    // Both clears must come first, since the plug-in registers while dlopen runs. A library still
    // held open elsewhere would keep its old statics.
    handle_ = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << PLUGIN_PATH << ": " << dlerror();
}

PluginProcess::~PluginProcess() {
    if (handle_ != nullptr) dlclose(handle_);
    // The triples hold pointers into the library just closed, so none may stay callable.
    MoraxReset();
}

std::vector<MoraxTriple> PluginProcess::triples() const {
    return std::vector<MoraxTriple>(MoraxTriples(), MoraxTriples() + MoraxCount());
}

const MoraxTriple* PluginProcess::find(ItemId id) const {
    for (uint32_t i = 0; i < MoraxCount(); ++i) {
        ItemInfo info{};
        MoraxTriples()[i].info(&info);
        // With duplicate ids the earliest registration wins.
        if (info.id == id) return &MoraxTriples()[i];
    }
    return nullptr;
}

ItemInfo PluginProcess::info(ItemId id) const {
    ItemInfo info{};
    const MoraxTriple* t = find(id);
    if (t == nullptr) ADD_FAILURE() << "item " << std::hex << id << " not registered";
    else t->info(&info);
    return info;
}

ItemStatus PluginProcess::get(ItemId id, uint32_t* buffer, uint32_t bufferSize) const {
    ItemStatus s{};
    // Nonzero, so a getter that writes nothing is not mistaken for one reporting 0.
    s.value = 0xDEADBEEF;
    s.buffer = buffer;
    s.bufferSize = bufferSize;
    const MoraxTriple* t = find(id);
    if (t == nullptr) ADD_FAILURE() << "item " << std::hex << id << " not registered";
    else EXPECT_EQ(t->get(&s), &s);
    return s;
}

ItemStatus PluginProcess::set(ItemId id, uint32_t value, uint32_t operation, uint32_t* buffer,
                              uint32_t bufferSize) const {
    ItemStatus s{};
    s.value = value;
    s.operation = operation;
    s.buffer = buffer;
    s.bufferSize = bufferSize;
    const MoraxTriple* t = find(id);
    if (t == nullptr) ADD_FAILURE() << "item " << std::hex << id << " not registered";
    else EXPECT_EQ(t->set(&s), &s);
    return s;
}

std::vector<std::string> PluginProcess::debugLines() const { return sim::debugLines(); }

// Null also when the load failed; no test failure is recorded here.
void* PluginProcess::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
