#include "platform_transport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvirtual {

namespace {

static_assert(sizeof(pthread_mutex_t) <= LOCK_AREA_SIZE, "the bus lock fits its area");

pthread_mutex_t &mutexOf(Segment &segment) {
    return *reinterpret_cast<pthread_mutex_t *>(segment.bus.lockArea);
}

// Field 22 of /proc/<pid>/stat: the process's start time since boot, in clock ticks.
bool startTimeOf(long pid, uint64_t &started) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *at = std::strrchr(text, ')'); // the command name may hold anything
    if (at == nullptr)
        return false;
    ++at; // the blank before field 3; each step reaches the blank before the next field
    for (int field = 3; field < 22 && at != nullptr; ++field)
        at = std::strchr(at + 1, ' ');
    if (at == nullptr)
        return false;
    started = std::strtoull(at + 1, nullptr, 10);
    return true;
}

} // namespace

bool PlatformTransport::initialiseLock(Segment &segment) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&mutexOf(segment), &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

NetTransport::Locked PlatformTransport::lock() {
    int result = pthread_mutex_lock(&mutexOf(segment_));
    if (result == 0)
        return Locked::HELD;
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(&mutexOf(segment_));
        return Locked::HOLDER_DIED;
    }
    return Locked::FAILED;
}

void PlatformTransport::unlock() {
    pthread_mutex_unlock(&mutexOf(segment_));
}

void PlatformTransport::wait(WaitWord &word, uint32_t, uint32_t expected, int64_t deadlineNs) {
    timespec until{};
    timespec *timeout = nullptr;
    if (deadlineNs != NEVER) {
        until.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        until.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        timeout = &until;
    }
    // Shared (not private) futex, absolute deadline on CLOCK_MONOTONIC.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word.value), FUTEX_WAIT_BITSET, expected,
            timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void PlatformTransport::wake(WaitWord &word, uint32_t) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word.value), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

int64_t PlatformTransport::nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

OwnerIdentity PlatformTransport::self() {
    static const OwnerIdentity me = [] {
        OwnerIdentity identity{static_cast<uint64_t>(getpid()), 0};
        startTimeOf(static_cast<long>(getpid()), identity.started);
        return identity;
    }();
    // A child made by fork is another process.
    if (me.process != static_cast<uint64_t>(getpid())) {
        OwnerIdentity child{static_cast<uint64_t>(getpid()), 0};
        startTimeOf(static_cast<long>(getpid()), child.started);
        return child;
    }
    return me;
}

bool PlatformTransport::alive(const OwnerIdentity &owner) {
    uint64_t started = 0;
    if (!startTimeOf(static_cast<long>(owner.process), started))
        return false;
    return started == owner.started;
}

} // namespace qvirtual
