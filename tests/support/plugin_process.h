// A fresh plug-in, as a new host process sees it: a new board (default
// profile plus the case's changes, its state in memory or, given one, in a
// state directory), an empty MORAX registry, no debug lines, and the
// plug-in's shared object loaded anew, which runs its chains.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/morax.h"

class PluginProcess {
public:
    explicit PluginProcess(const nlohmann::json& profileChanges = nlohmann::json::object(),
                           const std::string& stateDir = {});
    // A new host process on the board as it stands (after the board
    // rebooted, say): the same board, the plug-in loaded anew.
    struct SameBoard {};
    explicit PluginProcess(SameBoard);
    ~PluginProcess();
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    // Registered triples in registration order, and their descriptors.
    std::vector<MoraxTriple> triples() const;
    ItemInfo info(ItemId id) const;
    const MoraxTriple* find(ItemId id) const;  // null when not registered

    ItemStatus get(ItemId id, uint32_t* buffer = nullptr, uint32_t bufferSize = 0) const;
    ItemStatus set(ItemId id, uint32_t value, uint32_t operation, uint32_t* buffer = nullptr,
                   uint32_t bufferSize = 0) const;

    // Debug lines the plug-in sent since it was loaded, as sent (CR LF kept).
    std::vector<std::string> debugLines() const;

    void* symbol(const char* name) const;

private:
    void load();
    void* handle_ = nullptr;
};
