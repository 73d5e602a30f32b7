#include "local_time.h"

bool toLocalTime(std::time_t moment, std::tm &local) {
    return localtime_s(&local, &moment) == 0;
}
