/*
 * Separates the work's own result, returned unchanged, from a fault.
 */
#include "handles/format_guard.h"

namespace qelva {

QelvaResult runFormatGuarded(qelva::os::GuardedWork work, void *context) {
    uint32_t result = 0;
    uint32_t faultCode = 0;
    if (qelva::os::runGuarded(work, context, &result, &faultCode))
        return result;
    // Only a fault sets the last error here.
    qelva::os::SetLastError(faultCode);
    return QELVA_INVALID_PARAMETER;
}

} // namespace qelva
