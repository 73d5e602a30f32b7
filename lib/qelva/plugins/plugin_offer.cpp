// The offer of a net to the plug-ins: load each serving library on first
// use, call its entry function under the fault guard, and check what it left
// in the handle block.
#include "handles/block_fields.h"
#include "plugins/plugin_table.h"

#include <cstring>
#include <mutex>

namespace qelva {

namespace {

constexpr uint32_t PLUGIN_HOST_TAG = 128;
constexpr uint32_t NET_COUNT = 256;

bool servesNet(const PluginSlot &slot, uint32_t net) {
    return slot.configured == 1 && net < NET_COUNT &&
           (slot.logNets[net / 32] >> (net % 32) & 1u) != 0;
}

// First-use loading is the one place where the library takes a lock: two
// threads opening nets of one plug-in at once must load its library once.
std::mutex &firstUseLock() {
    static std::mutex lock;
    return lock;
}

// The slot's entry function, loading its library on first use; null when
// the library or its entry cannot be had now (tried again next time).
PluginEntry loadedEntry(PluginSlot &slot) {
    if (loadedModule(slot) != nullptr)
        return resolvedEntry(slot);
    std::lock_guard<std::mutex> hold(firstUseLock());
    if (loadedModule(slot) != nullptr)
        return resolvedEntry(slot);
    qos::HMODULE module = qos::LoadLibraryA(slot.libraryName);
    if (module == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<PluginEntry>(qos::GetProcAddress(module, slot.entryName));
    publishEntry(slot, entry);
    if (entry == nullptr) {
        qos::FreeLibrary(module);
        return nullptr;
    }
    publishModule(slot, module);
    return entry;
}

struct EntryCall {
    PluginEntry entry;
    uint32_t net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout;
    HandleBlock *block;
};

bool extensionIsValid(const HandleBlock *block) {
    if (block->pluginExtension == nullptr)
        return false;
    uint32_t magic = 0;
    std::memcpy(&magic, block->pluginExtension, sizeof magic);
    return magic == PLUGIN_MAGIC;
}

// Runs under the guard: the entry call and, when the plug-in took the block
// without a valid extension record, its close operation.
uint32_t callEntry(void *context) {
    const EntryCall &call = *static_cast<const EntryCall *>(context);
    HandleBlock *block = call.block;
    block->hostTag = PLUGIN_HOST_TAG;
    QelvaResult result = call.entry(call.net, call.mode, call.txQueueSize, call.rxQueueSize,
                                    call.txTimeout, call.rxTimeout, block);
    if (result != QELVA_SUCCESS || extensionIsValid(block))
        return result;
    opsOf(block)->close(block);
    return QELVA_INVALID_DRIVER;
}

// Any fault or exception inside the plug-in counts as 2.
QelvaResult callEntryGuarded(EntryCall &call) {
    uint32_t result = 0;
    uint32_t faultCode = 0;
    if (!qos::runGuarded(callEntry, &call, &result, &faultCode))
        return QELVA_NET_NOT_FOUND;
    return result;
}

} // namespace

QelvaResult offerNetToPlugins(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                              uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout,
                              HandleBlock *block) {
    QelvaResult result = QELVA_NET_NOT_FOUND;
    PluginTable &table = pluginTable();
    for (int32_t i = 0; i < pluginWalkLimit(); ++i) {
        PluginSlot &slot = table.slots[i];
        if (!servesNet(slot, net))
            continue;
        PluginEntry entry = loadedEntry(slot);
        if (entry == nullptr)
            continue;
        EntryCall call{entry, net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout, block};
        result = callEntryGuarded(call);
        if (result == QELVA_SUCCESS)
            return result;
    }
    return result;
}

} // namespace qelva
