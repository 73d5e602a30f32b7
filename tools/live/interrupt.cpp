/*
 * Turns SIGINT and SIGTERM into a lock-free flag that loops can poll.
 */
#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace qelva::tool {

namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");

constexpr int INTERRUPTED_STATUS = 130;

extern "C" void onInterrupt(int signal) {
    // exchange returns the earlier value, so a signal that finds a stop already pending, even one
    // from requestStop, exits at once.
    if (stopFlag.exchange(true))
        std::_Exit(INTERRUPTED_STATUS);
    // Delivery may reset the signal to its default action, so the handler is installed again.
    std::signal(signal, onInterrupt);
}

} // namespace

void installInterruptHandler() {
    stopFlag.store(false);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
}

bool stopRequested() {
    return stopFlag.load(std::memory_order_relaxed);
}

void requestStop() {
    stopFlag.store(true);
}

void clearStopRequest() {
    stopFlag.store(false);
}

} // namespace qelva::tool
