/*
 * Turns SIGINT and SIGTERM into a store of true in an atomic flag that the caller owns and polls.
 */
#include "stop_signal.h"

#include <csignal>

namespace gateway {

namespace {

std::atomic<bool> *stopFlag = nullptr;

extern "C" void onStopSignal(int) {
    if (stopFlag != nullptr)
        stopFlag->store(true);
}

} // namespace

void watchStopRequests(std::atomic<bool> *flag) {
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    // Set before the handlers are installed, so the first signal already finds it.
    stopFlag = flag;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace gateway
