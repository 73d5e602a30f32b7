#include "local_time.h"

bool toLocalTime(std::time_t moment, std::tm &local) {
    return localtime_r(&moment, &local) != nullptr;
}
