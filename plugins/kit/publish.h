// Taking a handle: a plug-in's entry sets the block's extension and then its
// table, in that order, the table with a release store. Until the table is
// in `ops` the block carries the device backend's table, so a call that
// reaches the block meanwhile (one on a stale handle value) never finds a
// table of the plug-in's without the plug-in's extension.
#pragma once

#include "qelva.h"

#include <cstdint>

namespace qelva::kit {

// What pluginExtension points at: PLUGIN_MAGIC first, as the library checks,
// then the plug-in's record for the handle.
template <typename Owner> struct ExtensionRecord {
    uint32_t magic = PLUGIN_MAGIC;
    Owner *owner = nullptr;
};

inline void publish(HandleBlock *block, void *extension, const BackendOps *ops) {
    block->pluginExtension = extension;
    __atomic_store_n(&block->ops, ops, __ATOMIC_RELEASE);
}

// The plug-in's record behind a block it serves.
template <typename Owner> Owner &ownerOf(const HandleBlock *block) {
    return *static_cast<ExtensionRecord<Owner> *>(block->pluginExtension)->owner;
}

} // namespace qelva::kit
