// The plug-in table shared by the scan, the offer and the unloading.
#pragma once

#include "plugins/plugin_loader.h"

namespace qelva {

struct PluginTable {
    PluginSlot slots[MAX_PLUGINS];
    int32_t count; // accepted plug-ins; they occupy slots 0 to count - 1
};

PluginTable &pluginTable();

// How far every walk over the table goes: the smaller of count and MAX_PLUGINS.
int32_t pluginWalkLimit();

// The two fields written after attach, on a library's first use. entry is
// published before module, so that whoever sees module set also sees entry.
qelva::os::HMODULE loadedModule(const PluginSlot &slot);
PluginEntry resolvedEntry(const PluginSlot &slot);
void publishEntry(PluginSlot &slot, PluginEntry entry);
void publishModule(PluginSlot &slot, qelva::os::HMODULE module);

} // namespace qelva
