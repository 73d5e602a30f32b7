/*
 * Turns console control events into a store to the caller's flag.
 */
#include "stop_signal.h"

#include <windows.h>

namespace gateway {

namespace {

std::atomic<bool> *stopFlag = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    if (stopFlag != nullptr)
        stopFlag->store(true);
    return TRUE;
}

} // namespace

void watchStopRequests(std::atomic<bool> *flag) {
    // Set first: the handler runs on another thread and may fire once registered.
    stopFlag = flag;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace gateway
