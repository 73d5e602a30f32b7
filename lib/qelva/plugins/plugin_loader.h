// Plug-in backends: the registry configuration of up to MAX_PLUGINS plug-in
// libraries, read once at attach, their loading on first use, and the offer
// of a net that has no local device object.
#pragma once

#include "os.h"
#include "qelva.h"

namespace qelva {

struct PluginSlot {
    int32_t configured;        // 1 when the slot holds an accepted plug-in
    qelva::os::HMODULE module; // null until loaded on first use
    char libraryName[64];      // subkey name, passed to LoadLibraryA
    char entryName[64];        // "Entry" value: name of the exported PluginEntry
    uint32_t logNets[8];       // net n is bit (n mod 32) of word (n div 32)
    PluginEntry entry;         // null until resolved on first use
};

// Reads the plug-in configuration into the table; called once at process attach.
void scanPluginConfiguration();

// Offers the net to the configured plug-ins in table order; 0 when one took
// the block, otherwise the result of the last plug-in called (2 when none was).
QelvaResult offerNetToPlugins(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                              uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout,
                              HandleBlock *block);

// Number of accepted plug-ins, 0 to MAX_PLUGINS; fixed once attached.
int32_t pluginCount();

// Frees every loaded plug-in library once; called at process detach.
void unloadPlugins();

// For tests: one slot of the table, and a way back to the state before the
// scan (loaded libraries are freed first), so that a test can scan again.
const PluginSlot &pluginSlot(int32_t index);
void resetPluginTable();

} // namespace qelva
