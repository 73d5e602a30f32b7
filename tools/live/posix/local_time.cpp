/*
 * Converts with localtime_r, which fills the caller's tm instead of shared storage.
 */
#include "local_time.h"

namespace qelva::tool {

bool toLocalTime(std::time_t moment, std::tm &local) {
    return localtime_r(&moment, &local) != nullptr;
}

} // namespace qelva::tool
