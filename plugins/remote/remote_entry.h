// The remote plug-in's one export: its PluginEntry, named "remoteEntry" in
// the registry's "Entry" value.
#pragma once

#include "qelva.h"

extern "C" QelvaResult QELVA_CDECL remoteEntry(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                               uint32_t rxQueueSize, uint32_t txTimeout,
                                               uint32_t rxTimeout, HandleBlock *block);
