/*
 * Runs one net's bus lock, wake-ups and clock, and checks whether other processes still live. The
 * lock is a word in the shared segment that holds the owner's thread id. A taker swaps its id in,
 * then records its process there, so that waiters can tell a slow holder from a dead one and take
 * over from the latter. Semaphores only shorten the sleep: sleepers look at the shared words
 * again, so a stray token does no harm.
 */
#include "platform_transport.h"

#include <algorithm>
#include <climits>

namespace qelva::virtual_bus {

namespace {

uint64_t creationTimeOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

constexpr int64_t LOCK_SLICE_NS = 10000000;       // a waiter looks at the holder this often
constexpr int64_t UNKNOWN_HOLDER_NS = 1000000000; // one whose record is garbage is taken over
constexpr uint32_t LOCK_SPIN_ROUNDS = 256;

} // namespace

BusLockRecord &PlatformTransport::record() {
    return *reinterpret_cast<BusLockRecord *>(segment_.bus.lockArea);
}

// Called right after the word is taken, so one thread at a time writes here. The ticket goes last,
// with release order: a waiter that reads its holder's ticket also sees the process fields stored
// before it.
void PlatformTransport::noteHolder(uint32_t ticket) {
    BusLockRecord &r = record();
    OwnerIdentity me = self();
    r.holderProcess.store(me.process, std::memory_order_relaxed);
    r.holderStarted.store(me.started, std::memory_order_relaxed);
    r.holderTicket.store(ticket, std::memory_order_release);
    r.acquisitions.store(r.acquisitions.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

// Spins briefly, then sleeps in slices until the lock is free, the holder proves dead or the
// earlier of the two limits passes. HOLDER_DIED also means the caller now owns the lock, but the
// former owner never released it.
NetTransport::Locked PlatformTransport::lock(int64_t deadlineNs, int64_t waitLimitNs) {
    BusLockRecord &r = record();
    uint32_t mine = GetCurrentThreadId(); // never 0, unique among live threads
    for (uint32_t i = 0; i < LOCK_SPIN_ROUNDS; ++i) {
        uint32_t expected = 0;
        if (r.word.load(std::memory_order_relaxed) == 0 &&
            r.word.compare_exchange_weak(expected, mine, std::memory_order_acquire)) {
            noteHolder(mine);
            return Locked::HELD;
        }
        YieldProcessor();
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
        // Thread id and take count are compared together, since one thread may release and retake
        // the lock between two looks. Either change restarts the clock for an unknown holder.
        if (word != seenWord || takes != seenTakes) {
            seenWord = word;
            seenTakes = takes;
            seenSince = now;
        } else {
            // The same holder since seenSince: gone when its process ended
            // (at once), or when its record is not its own (after a while).
            bool named = r.holderTicket.load(std::memory_order_acquire) == word;
            OwnerIdentity holder{r.holderProcess.load(std::memory_order_relaxed),
                                 r.holderStarted.load(std::memory_order_relaxed), 0};
            bool gone = named ? !alive(0, holder) : now - seenSince >= UNKNOWN_HOLDER_NS;
            // The swap succeeds only while the dead holder's id is still in the word, so one of
            // several waiters wins the takeover.
            if (gone && r.word.compare_exchange_strong(word, mine, std::memory_order_acquire)) {
                noteHolder(mine);
                return Locked::HOLDER_DIED;
            }
        }
        if (now >= deadlineNs)
            return Locked::TIMED_OUT;
        int64_t until = std::min(deadlineNs, now + LOCK_SLICE_NS);
        // Counted in before the word is read again, so that an unlock after that read finds a
        // waiter and releases a token. The slice bounds the sleep in any case.
        r.waiters.fetch_add(1);
        if (r.word.load() == word)
            WaitForSingleObject(lockWaiters_, static_cast<DWORD>((until - now + 999999) / 1000000));
        r.waiters.fetch_sub(1);
    }
}

// Must run on the thread that took the lock, as the swap expects that thread's id.
void PlatformTransport::unlock() {
    BusLockRecord &r = record();
    uint32_t mine = GetCurrentThreadId();
    // Nothing to give back when another process took the lock over meanwhile.
    if (r.word.compare_exchange_strong(mine, 0, std::memory_order_release) && r.waiters.load() != 0)
        ReleaseSemaphore(lockWaiters_, 1, nullptr);
}

bool PlatformTransport::stillHeld() {
    return record().word.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

NetTransport::HeldCheck PlatformTransport::heldCheck() {
    return HeldCheck{&record().word, static_cast<uint32_t>(GetCurrentThreadId())};
}

// May return early, so callers must check the word and the deadline again. It leaves word.waiters,
// which wake reads, untouched.
void PlatformTransport::wait(WaitWord &word, uint32_t which, uint32_t expected,
                             int64_t deadlineNs) {
    DWORD ms = INFINITE;
    if (deadlineNs != NEVER) {
        int64_t left = deadlineNs - nowNs();
        if (left <= 0)
            return;
        // Rounds up, so 2.5 ms left waits 3 ms and not 2; the cap keeps a far deadline from
        // turning into INFINITE.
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
    // At least one token is released even with no waiter counted, so a wake between wait's check
    // of the word and its sleep is not lost.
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
    // Whole seconds and remainder are scaled apart, because ticks * 1000000000 would overflow
    // within minutes at 10 MHz. At that rate 25000003 ticks give 2000000000 + 500000300 + 1. The
    // final 1 keeps the result above zero.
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
    // A process id can be reused, and an ended process can still be opened while handles to it
    // remain, so both the exit code and the creation time must match.
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                   creationTimeOf(process) == owner.started;
    CloseHandle(process);
    return running;
}

} // namespace qelva::virtual_bus
