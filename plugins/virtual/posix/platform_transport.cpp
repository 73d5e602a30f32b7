#include "platform_transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qelva::virtual_bus {

namespace {

constexpr int64_t LOCK_SLICE_NS = 10000000;       // a waiter looks at the holder this often
constexpr int64_t STOPPED_HOLDER_NS = 200000000;  // a holder stopped this long is taken over
constexpr int64_t UNKNOWN_HOLDER_NS = 1000000000; // and one whose state cannot be seen
constexpr uint32_t LOCK_SPIN_ROUNDS = 256;

inline void pauseBriefly() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// What /proc says of a process: whether it runs, its state letter and start time.
struct ProcessView {
    bool found = false;
    char state = '?';
    uint64_t started = 0;
};

// Fields 3 and 22 of /proc/<pid>/stat: state, and start time since boot in clock ticks.
ProcessView viewOf(long pid) {
    ProcessView view;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return view;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return view;
    text[n] = '\0';
    const char *at = std::strrchr(text, ')'); // the command name may hold anything
    if (at == nullptr || at[1] != ' ' || at[2] == '\0')
        return view;
    view.state = at[2];
    ++at; // the blank before field 3; each step reaches the blank before the next field
    for (int field = 3; field < 22 && at != nullptr; ++field)
        at = std::strchr(at + 1, ' ');
    if (at == nullptr)
        return view;
    view.started = std::strtoull(at + 1, nullptr, 10);
    view.found = true;
    return view;
}

uint64_t pidNamespaceOf(const char *path) {
    struct stat info {};
    if (stat(path, &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_ino) ^ static_cast<uint64_t>(info.st_dev) << 32;
}

int futexWait(std::atomic<uint32_t> &word, uint32_t expected, int64_t deadlineNs) {
    timespec until{};
    timespec *timeout = nullptr;
    if (deadlineNs != NEVER) {
        until.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        until.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        timeout = &until;
    }
    // Shared (not private) futex, absolute deadline on CLOCK_MONOTONIC.
    return static_cast<int>(syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word),
                                    FUTEX_WAIT_BITSET, expected, timeout, nullptr,
                                    FUTEX_BITSET_MATCH_ANY));
}

void futexWake(std::atomic<uint32_t> &word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// The process id, kept without a system call: a child made by fork counts
// the generation up and asks again.
std::atomic<uint32_t> forkGeneration{1};
std::atomic<pid_t> cachedPid{0};

pid_t processId() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] {
            cachedPid.store(0);
            forkGeneration.fetch_add(1);
        });
        return true;
    }();
    (void)registered;
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// This thread's ticket for the bus lock: random, never 0, new in a child made by fork.
// One record, so that a call looks the thread's storage up once.
struct Ticket {
    uint32_t madeIn = 0;
    uint32_t mine = 0;
};

uint32_t ticket() {
    thread_local Ticket held;
    Ticket &t = held;
    uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (t.madeIn != generation) {
        processId();
        pid_t pid = getpid();
        uint32_t value = 0;
        if (getrandom(&value, sizeof value, 0) != sizeof value)
            value = static_cast<uint32_t>(pid) * 2654435761u ^
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&t));
        t.mine = value ? value : 1;
        t.madeIn = generation;
    }
    return t.mine;
}

} // namespace

PlatformTransport::~PlatformTransport() {
    ::close(fd_);
}

bool PlatformTransport::initialiseLock(Segment &segment) {
    // A zero-filled record is a free lock.
    std::memset(segment.bus.lockArea, 0, LOCK_AREA_SIZE);
    return true;
}

BusLockRecord &PlatformTransport::record() {
    return *reinterpret_cast<BusLockRecord *>(segment_.bus.lockArea);
}

void PlatformTransport::noteHolder(uint32_t mine) {
    BusLockRecord &r = record();
    OwnerIdentity me = self();
    r.holderProcess.store(me.process, std::memory_order_relaxed);
    r.holderStarted.store(me.started, std::memory_order_relaxed);
    r.holderNamespace.store(me.pidNamespace, std::memory_order_relaxed);
    r.holderTicket.store(mine, std::memory_order_release);
    r.acquisitions.store(r.acquisitions.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

bool PlatformTransport::takeOver(uint32_t seen) {
    BusLockRecord &r = record();
    uint32_t mine = ticket();
    if (!r.word.compare_exchange_strong(seen, mine, std::memory_order_acquire))
        return false;
    noteHolder(mine);
    return true;
}

NetTransport::Locked PlatformTransport::lock(int64_t deadlineNs, int64_t waitLimitNs) {
    BusLockRecord &r = record();
    uint32_t mine = ticket();
    for (uint32_t i = 0; i < LOCK_SPIN_ROUNDS; ++i) {
        uint32_t expected = 0;
        if (r.word.load(std::memory_order_relaxed) == 0 &&
            r.word.compare_exchange_weak(expected, mine, std::memory_order_acquire)) {
            noteHolder(mine);
            return Locked::HELD;
        }
        pauseBriefly();
    }
    uint32_t seenWord = 0, seenTakes = 0;
    int64_t seenSince = 0;
    deadlineNs = std::min(deadlineNs, nowNs() + waitLimitNs);
    for (;;) {
        uint32_t word = r.word.load(std::memory_order_acquire);
        if (word == 0) {
            if (r.word.compare_exchange_strong(word, mine, std::memory_order_acquire)) {
                noteHolder(mine);
                return Locked::HELD;
            }
            continue;
        }
        uint32_t takes = r.acquisitions.load(std::memory_order_relaxed);
        int64_t now = nowNs();
        if (word != seenWord || takes != seenTakes) {
            seenWord = word;
            seenTakes = takes;
            seenSince = now;
        } else {
            // The same holder since seenSince: gone when dead (at once),
            // stopped by a signal or a debugger (after a while), or of another
            // process namespace or not yet named (after a longer while).
            int64_t stalled = now - seenSince;
            bool gone = false;
            OwnerIdentity me = self();
            if (r.holderTicket.load(std::memory_order_acquire) != word ||
                r.holderNamespace.load(std::memory_order_relaxed) != me.pidNamespace ||
                me.pidNamespace == 0) {
                gone = stalled >= UNKNOWN_HOLDER_NS;
            } else {
                ProcessView view =
                    viewOf(static_cast<long>(r.holderProcess.load(std::memory_order_relaxed)));
                if (!view.found || view.state == 'Z' || view.state == 'X' ||
                    view.started != r.holderStarted.load(std::memory_order_relaxed))
                    gone = true;
                else if (view.state == 'T' || view.state == 't')
                    gone = stalled >= STOPPED_HOLDER_NS;
            }
            if (gone && takeOver(word))
                return Locked::HOLDER_DIED;
        }
        if (now >= deadlineNs)
            return Locked::TIMED_OUT;
        r.waiters.fetch_add(1);
        futexWait(r.word, word, std::min(deadlineNs, now + LOCK_SLICE_NS));
        r.waiters.fetch_sub(1);
    }
}

void PlatformTransport::unlock() {
    BusLockRecord &r = record();
    uint32_t mine = ticket();
    // Nothing to give back when another process took the lock over meanwhile.
    if (r.word.compare_exchange_strong(mine, 0, std::memory_order_release) && r.waiters.load() != 0)
        futexWake(r.word, 1);
}

bool PlatformTransport::stillHeld() {
    return record().word.load(std::memory_order_relaxed) == ticket();
}

NetTransport::HeldCheck PlatformTransport::heldCheck() {
    return HeldCheck{&record().word, ticket()};
}

void PlatformTransport::wait(WaitWord &word, uint32_t, uint32_t expected, int64_t deadlineNs) {
    futexWait(word.value, expected, deadlineNs);
}

void PlatformTransport::wake(WaitWord &word, uint32_t) {
    futexWake(word.value, INT_MAX);
}

int64_t PlatformTransport::nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

OwnerIdentity PlatformTransport::self() {
    auto identify = [] {
        OwnerIdentity identity{static_cast<uint64_t>(getpid()), 0,
                               pidNamespaceOf("/proc/self/ns/pid")};
        identity.started = viewOf(static_cast<long>(getpid())).started;
        return identity;
    };
    static OwnerIdentity me = identify();
    static uint32_t identified = forkGeneration.load();
    // A child made by fork is another process.
    if (identified != forkGeneration.load(std::memory_order_relaxed)) {
        me = identify();
        identified = forkGeneration.load();
    }
    return me;
}

bool PlatformTransport::alive(uint32_t port, const OwnerIdentity &owner) {
    OwnerIdentity me = self();
    bool sameNamespace = owner.pidNamespace == me.pidNamespace && me.pidNamespace != 0;
    auto seenInProc = [&] {
        ProcessView view = viewOf(static_cast<long>(owner.process));
        return view.found && view.started == owner.started && view.state != 'Z' &&
               view.state != 'X';
    };
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = PORT_LOCK_OFFSET + port;
    probe.l_len = 1;
    if (fcntl(fd_, F_OFD_GETLK, &probe) == 0) {
        if (probe.l_type != F_UNLCK)
            return true; // its owner's lock: the kernel drops it when the owner dies
        // A child made by fork shares this process's lock, so none shows:
        // /proc tells of an owner of this namespace.
        return sameNamespace && seenInProc();
    }
    // No such locks here: /proc of this namespace, and trust in the others.
    return sameNamespace ? seenInProc() : true;
}

bool PlatformTransport::portTaken(uint32_t port) {
    struct flock mark {};
    mark.l_type = F_WRLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = PORT_LOCK_OFFSET + port;
    mark.l_len = 1;
    if (fcntl(fd_, F_OFD_SETLK, &mark) == 0)
        return true;
    return errno != EAGAIN && errno != EACCES; // held by a live process: not free after all
}

void PlatformTransport::portGivenUp(uint32_t port) {
    struct flock mark {};
    mark.l_type = F_UNLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = PORT_LOCK_OFFSET + port;
    mark.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &mark);
}

} // namespace qelva::virtual_bus
