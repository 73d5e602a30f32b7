// The offer of a net to the plug-ins: load each serving library on first
// use, call its entry function under the fault guard, and check what it left
// in the handle block.
#include "handles/block_fields.h"
#include "plugins/plugin_table.h"
#include "plugins/plugin_trace.h"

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
    qelva::os::HMODULE module = qelva::os::LoadLibraryA(slot.libraryName);
    if (module == nullptr) {
        QELVA_TRACE("load: \"%s\" failed (error %u: %s); tried again at the next open",
                    slot.libraryName, static_cast<unsigned>(qelva::os::GetLastError()),
                    qelva::os::lastLoaderMessage());
        return nullptr;
    }
    QELVA_TRACE("load: \"%s\" loaded", slot.libraryName);
    auto entry = reinterpret_cast<PluginEntry>(qelva::os::GetProcAddress(module, slot.entryName));
    publishEntry(slot, entry);
    if (entry == nullptr) {
        QELVA_TRACE("entry: \"%s\" not found in \"%s\" (error %u: %s); the library is freed and "
                    "tried again at the next open",
                    slot.entryName, slot.libraryName,
                    static_cast<unsigned>(qelva::os::GetLastError()),
                    qelva::os::lastLoaderMessage());
        qelva::os::FreeLibrary(module);
        return nullptr;
    }
    QELVA_TRACE("entry: \"%s\" found in \"%s\"", slot.entryName, slot.libraryName);
    publishModule(slot, module);
    return entry;
}

struct EntryCall {
    PluginEntry entry;
    uint32_t net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout;
    HandleBlock *block;
    bool extensionRefused; // the plug-in took the block without a valid extension record
    uint32_t faultCode;    // the fault raised inside the plug-in, 0 when none was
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
    EntryCall &call = *static_cast<EntryCall *>(context);
    HandleBlock *block = call.block;
    block->hostTag = PLUGIN_HOST_TAG;
    QelvaResult result = call.entry(call.net, call.mode, call.txQueueSize, call.rxQueueSize,
                                    call.txTimeout, call.rxTimeout, block);
    if (result != QELVA_SUCCESS || extensionIsValid(block))
        return result;
    call.extensionRefused = true;
    opsOf(block)->close(block);
    return QELVA_INVALID_DRIVER;
}

// Any fault or exception inside the plug-in counts as 2. A plug-in that did
// not take the block leaves it as it found it: its table and extension, which
// it may already have released, are replaced by what the block held before,
// so that a call reaching the block (on a stale handle value) finds a
// complete table.
QelvaResult callEntryGuarded(EntryCall &call) {
    const BackendOps *tableBefore = opsOf(call.block);
    void *extensionBefore = call.block->pluginExtension;
    uint32_t result = 0;
    uint32_t faultCode = 0;
    if (!qelva::os::runGuarded(callEntry, &call, &result, &faultCode)) {
        call.faultCode = faultCode;
        result = QELVA_NET_NOT_FOUND;
    }
    if (result != QELVA_SUCCESS) {
        call.block->pluginExtension = extensionBefore;
        setOps(call.block, tableBefore);
    }
    return result;
}

void traceAnswer(const PluginSlot &slot, const EntryCall &call, QelvaResult result) {
    if (!trace::enabled)
        return;
    if (call.faultCode != 0)
        trace::line("answer: \"%s\" raised fault 0x%08X on net %u; counts as 0x%08X (%s)",
                    slot.libraryName, static_cast<unsigned>(call.faultCode),
                    static_cast<unsigned>(call.net), static_cast<unsigned>(result),
                    trace::resultName(result));
    else if (result == QELVA_SUCCESS)
        trace::line("answer: \"%s\" took net %u", slot.libraryName,
                    static_cast<unsigned>(call.net));
    else if (call.extensionRefused)
        trace::line("answer: \"%s\" took net %u without a record starting with PLUGIN_MAGIC in "
                    "pluginExtension; its close was called and the answer counts as 0x%08X (%s)",
                    slot.libraryName, static_cast<unsigned>(call.net),
                    static_cast<unsigned>(result), trace::resultName(result));
    else
        trace::line("answer: \"%s\" refused net %u with 0x%08X (%s)", slot.libraryName,
                    static_cast<unsigned>(call.net), static_cast<unsigned>(result),
                    trace::resultName(result));
}

} // namespace

QelvaResult offerNetToPlugins(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                              uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout,
                              HandleBlock *block) {
    QelvaResult result = QELVA_NET_NOT_FOUND;
    PluginTable &table = pluginTable();
    for (int32_t i = 0; i < pluginWalkLimit(); ++i) {
        PluginSlot &slot = table.slots[i];
        if (!servesNet(slot, net)) {
            QELVA_TRACE("offer: \"%s\" is not asked: it does not serve net %u", slot.libraryName,
                        static_cast<unsigned>(net));
            continue;
        }
        PluginEntry entry = loadedEntry(slot);
        if (entry == nullptr)
            continue;
        QELVA_TRACE("offer: net %u to \"%s\"", static_cast<unsigned>(net), slot.libraryName);
        EntryCall call{entry,     net,       mode,  txQueueSize, rxQueueSize,
                       txTimeout, rxTimeout, block, false};
        result = callEntryGuarded(call);
        traceAnswer(slot, call, result);
        if (result == QELVA_SUCCESS)
            return result;
    }
    QELVA_TRACE("offer: no plug-in took net %u: the offer's result is 0x%08X (%s)",
                static_cast<unsigned>(net), static_cast<unsigned>(result),
                trace::resultName(result));
    return result;
}

} // namespace qelva
