// Ends the gateway cleanly on an interrupt or a termination request. The
// platform parts are posix/stop_signal.cpp and windows/stop_signal.cpp.
#pragma once

#include <atomic>

namespace gateway {

// Sets *flag when the process is asked to stop. Called once.
void watchStopRequests(std::atomic<bool> *flag);

} // namespace gateway
