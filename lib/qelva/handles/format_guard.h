// The exception guard of the formatting functions: runs their work under the
// platform's fault guard; a fault becomes 87 with the fault's code as the
// thread's last-error value.
#pragma once

#include "os.h"
#include "qelva.h"

#include <type_traits>

namespace qelva {

QelvaResult runFormatGuarded(qelva::os::GuardedWork work, void *context);

// Adapts a callable returning QelvaResult to the guard.
template <typename Work> QelvaResult guardedFormat(Work &&work) {
    using Callable = std::remove_reference_t<Work>;
    return runFormatGuarded(
        [](void *context) -> uint32_t { return (*static_cast<Callable *>(context))(); },
        const_cast<void *>(static_cast<const void *>(&work)));
}

} // namespace qelva
