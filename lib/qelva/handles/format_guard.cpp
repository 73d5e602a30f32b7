#include "handles/format_guard.h"

namespace qelva {

QelvaResult runFormatGuarded(qos::GuardedWork work, void *context) {
    uint32_t result = 0;
    uint32_t faultCode = 0;
    if (qos::runGuarded(work, context, &result, &faultCode))
        return result;
    qos::SetLastError(faultCode);
    return QELVA_INVALID_PARAMETER;
}

} // namespace qelva
