/*
 * Holds the process's single plug-in table, bounds walks over it and frees the libraries it
 * records. Slot accessors use atomics because a library's module and entry are filled in on first
 * use; unloading reads and clears them with plain accesses.
 */
#include "plugins/plugin_table.h"

#include <cstring>

namespace qelva {

namespace {
PluginTable table; // zero when the library is loaded
}

PluginTable &pluginTable() {
    return table;
}

int32_t pluginWalkLimit() {
    int32_t count = table.count;
    // A negative count gives 0 and one above MAX_PLUGINS is cut, so a walk stays inside slots.
    if (count < 0)
        return 0;
    return count < MAX_PLUGINS ? count : MAX_PLUGINS;
}

int32_t pluginCount() {
    return table.count;
}

qelva::os::HMODULE loadedModule(const PluginSlot &slot) {
    return __atomic_load_n(&slot.module, __ATOMIC_ACQUIRE);
}

PluginEntry resolvedEntry(const PluginSlot &slot) {
    return __atomic_load_n(&slot.entry, __ATOMIC_RELAXED);
}

// Relaxed is enough because publishModule's release store comes afterwards and pairs with the
// acquire load in loadedModule.
void publishEntry(PluginSlot &slot, PluginEntry entry) {
    __atomic_store_n(&slot.entry, entry, __ATOMIC_RELAXED);
}

void publishModule(PluginSlot &slot, qelva::os::HMODULE module) {
    __atomic_store_n(&slot.module, module, __ATOMIC_RELEASE);
}

void unloadPlugins() {
    for (int32_t i = 0; i < pluginWalkLimit(); ++i) {
        PluginSlot &slot = table.slots[i];
        if (slot.module == nullptr)
            continue;
        qelva::os::FreeLibrary(slot.module);
        // Forgotten, so that no library is ever freed twice.
        slot.module = nullptr;
        slot.entry = nullptr;
    }
}

const PluginSlot &pluginSlot(int32_t index) {
    return table.slots[index];
}

void resetPluginTable() {
    // Must precede the memset, which wipes the module handles needed for freeing.
    unloadPlugins();
    std::memset(&table, 0, sizeof table);
}

} // namespace qelva
