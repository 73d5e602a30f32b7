/*
 * Converts with localtime_s, whose Windows form takes the result first and returns 0 on success.
 */
#include "local_time.h"

namespace qelva::tool {

bool toLocalTime(std::time_t moment, std::tm &local) {
    return localtime_s(&local, &moment) == 0;
}

} // namespace qelva::tool
