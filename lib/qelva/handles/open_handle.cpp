// canOpen: a fresh handle block, the device open sequence, and for a net
// without a device object the offer to the plug-ins.
#include "device/device_backend.h"
#include "handles/handle_access.h"
#include "plugins/plugin_loader.h"

namespace qelva {
namespace {

constexpr uint32_t maxNet = 255;

// From the moment the block carries the signature a call may reach it (one
// on a stale handle value whose block this was), so its table is complete
// before: the device backend's, with no device object yet.
HandleBlock *newHandleBlock() {
    HandleBlock *block = acquireHandleBlock();
    if (!block)
        return nullptr;
    setOps(block, &deviceBackendOps);
    setDeviceHandle(block, qelva::os::INVALID_HANDLE_VALUE);
    qelva::addOpeningReference(block);
    storeSignature(block, HANDLE_MAGIC);
    QELVA_SEAM(openPublished, block);
    return block;
}

// A block whose open failed goes back: its opening reference is dropped, and
// the last reference out (this one, or a call on a stale value) frees it.
void discardHandleBlock(HandleBlock *block) {
    storeSignature(block, 0);
    unpinBlock(block);
}

} // namespace
} // namespace qelva

extern "C" QelvaResult QELVA_CDECL canOpen(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                           uint32_t rxQueueSize, uint32_t txTimeout,
                                           uint32_t rxTimeout, QelvaHandle *handleOut) {
    using namespace qelva;
    if (!handleOut || net > maxNet)
        return QELVA_INVALID_PARAMETER;
    HandleBlock *block = newHandleBlock();
    if (!block)
        return QELVA_INSUFFICIENT_RESOURCES;
    QelvaResult result =
        openDevice(block, net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout);
    if (result == qelva::os::ERROR_PATH_NOT_FOUND && pluginCount() > 0)
        result =
            offerNetToPlugins(net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout, block);
    if (result == QELVA_SUCCESS) {
        *handleOut = block;
        return QELVA_SUCCESS;
    }
    discardHandleBlock(block);
    *handleOut = QELVA_INVALID_HANDLE_VALUE;
    return result == qelva::os::ERROR_PATH_NOT_FOUND ? QelvaResult(QELVA_NET_NOT_FOUND) : result;
}
