#include "platform_transport.h"

#include <algorithm>
#include <climits>

namespace qvirtual {

namespace {

uint64_t creationTimeOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

} // namespace

NetTransport::Locked PlatformTransport::lock(int64_t deadlineNs) {
    DWORD ms = INFINITE;
    if (deadlineNs != NEVER) {
        int64_t left = deadlineNs - nowNs();
        ms = left <= 0
                 ? 0
                 : static_cast<DWORD>(std::min<int64_t>((left + 999999) / 1000000, INFINITE - 1));
    }
    switch (WaitForSingleObject(lock_, ms)) {
    case WAIT_OBJECT_0:
        return Locked::HELD;
    case WAIT_ABANDONED:
        return Locked::HOLDER_DIED;
    case WAIT_TIMEOUT:
        return Locked::TIMED_OUT;
    default:
        return Locked::FAILED;
    }
}

void PlatformTransport::unlock() {
    ReleaseMutex(lock_);
}

void PlatformTransport::wait(WaitWord &word, uint32_t which, uint32_t expected,
                             int64_t deadlineNs) {
    DWORD ms = INFINITE;
    if (deadlineNs != NEVER) {
        int64_t left = deadlineNs - nowNs();
        if (left <= 0)
            return;
        ms = static_cast<DWORD>(std::min<int64_t>((left + 999999) / 1000000, INFINITE - 1));
    }
    if (word.value.load() != expected)
        return;
    WaitForSingleObject(words_[which], ms);
}

void PlatformTransport::wake(WaitWord &word, uint32_t which) {
    // One token for each waiter; a token a waiter no longer takes makes a
    // later wait return early, and waiters look at the word again.
    LONG waiters = static_cast<LONG>(word.waiters.load());
    ReleaseSemaphore(words_[which], waiters > 0 ? waiters : 1, nullptr);
}

int64_t PlatformTransport::nowNs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    int64_t ticks = counter.QuadPart;
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency + 1;
}

OwnerIdentity PlatformTransport::self() {
    static const OwnerIdentity me{GetCurrentProcessId(), creationTimeOf(GetCurrentProcess()), 0};
    return me;
}

bool PlatformTransport::alive(uint32_t, const OwnerIdentity &owner) {
    constexpr DWORD QUERY_LIMITED = 0x1000; // PROCESS_QUERY_LIMITED_INFORMATION
    HANDLE process = OpenProcess(QUERY_LIMITED, FALSE, static_cast<DWORD>(owner.process));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED; // it exists, but is not ours to see
    DWORD code = 0;
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                   creationTimeOf(process) == owner.started;
    CloseHandle(process);
    return running;
}

} // namespace qvirtual
