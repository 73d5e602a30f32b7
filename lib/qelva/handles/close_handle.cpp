// canClose: clears the signature so that no new call enters, calls the
// backend's close, and drops the opening reference only when that succeeded.
#include "handles/handle_access.h"

extern "C" QelvaResult QELVA_CDECL canClose(QelvaHandle handle) {
    using namespace qelva;
    if (!handle || !isPoolBlock(handle))
        return QELVA_INVALID_HANDLE;
    auto *block = static_cast<HandleBlock *>(handle);
    auto *signature = reinterpret_cast<qelva::os::LONG volatile *>(&block->signature);
    if (qelva::os::InterlockedCompareExchange(signature, 0, qelva::os::LONG(HANDLE_MAGIC)) !=
        qelva::os::LONG(HANDLE_MAGIC))
        return QELVA_INVALID_HANDLE;
    QelvaResult result = opsOf(block)->close(block);
    if (result == QELVA_SUCCESS)
        unpinBlock(block);
    return result;
}
