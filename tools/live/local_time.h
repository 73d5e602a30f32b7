// Local calendar time of a moment, for dates in timestamps.
#pragma once

#include <ctime>

namespace qelva::tool {

bool toLocalTime(std::time_t moment, std::tm &local);

} // namespace qelva::tool
