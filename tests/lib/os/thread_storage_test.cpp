// Thread-local storage slots and the thread-exit notification.
#include "os_test_support.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Values live per slot and per thread, so these tests move between threads and join each one
// before reading what it left behind. The thread-exit tests also install a process-wide observer
// and take it out again before their results are read.
class ThreadStorageTest : public qelva::test::EmuTest {};

TEST_F(ThreadStorageTest, ValuesArePerThreadAndStartNull) {
    qelva::os::DWORD slot = qelva::os::TlsAlloc();
    ASSERT_NE(slot, qelva::os::TLS_OUT_OF_INDEXES);
    int mine = 1;
    ASSERT_TRUE(qelva::os::TlsSetValue(slot, &mine));
    std::thread other([slot] {
        // A nonzero error set first proves that the zero read below comes from TlsGetValue and not
        // from a new thread's initial state.
        qelva::os::SetLastError(99);
        EXPECT_EQ(qelva::os::TlsGetValue(slot), nullptr);
        EXPECT_EQ(qelva::os::GetLastError(), 0u); // success clears the last error
        int theirs = 2;
        qelva::os::TlsSetValue(slot, &theirs);
        EXPECT_EQ(qelva::os::TlsGetValue(slot), &theirs);
    });
    other.join();
    EXPECT_EQ(qelva::os::TlsGetValue(slot), &mine);
    EXPECT_TRUE(qelva::os::TlsFree(slot));
}

TEST_F(ThreadStorageTest, AFreedSlotReadsNullWhenAllocatedAgain) {
    qelva::os::DWORD slot = qelva::os::TlsAlloc();
    int value = 0;
    qelva::os::TlsSetValue(slot, &value);
    qelva::os::TlsFree(slot);
    qelva::os::DWORD again = qelva::os::TlsAlloc();
    // Reuse has to be certain here, because a different index would make the null check below say
    // nothing about the old value.
    ASSERT_EQ(again, slot); // the lowest free slot comes first
    EXPECT_EQ(qelva::os::TlsGetValue(again), nullptr);
    qelva::os::TlsFree(again);
}

TEST_F(ThreadStorageTest, SlotsThatAreNotAllocatedAreRefused) {
    qelva::os::DWORD slot = qelva::os::TlsAlloc();
    qelva::os::TlsFree(slot);
    // The three indexes are one just freed, one beyond the 1088 slots, and the value TlsAlloc
    // returns on failure.
    for (qelva::os::DWORD index : {slot, qelva::os::DWORD{5000}, qelva::os::TLS_OUT_OF_INDEXES}) {
        EXPECT_EQ(qelva::os::TlsGetValue(index), nullptr);
        // Null alone is ambiguous, since an allocated slot can hold null too; the last error tells
        // the two apart.
        EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(qelva::os::TlsSetValue(index, nullptr));
        EXPECT_FALSE(qelva::os::TlsFree(index));
    }
}

TEST_F(ThreadStorageTest, SlotsRunOutAndComeBack) {
    std::vector<qelva::os::DWORD> taken;
    for (;;) {
        qelva::os::DWORD slot = qelva::os::TlsAlloc();
        if (slot == qelva::os::TLS_OUT_OF_INDEXES)
            break;
        taken.push_back(slot);
        // Bounds the loop, so an allocator that never refuses fails here instead of running on.
        ASSERT_LE(taken.size(), 1088u);
    }
    EXPECT_GT(taken.size(), 1000u); // the library holds one of the 1088
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_NO_MORE_ITEMS);
    // With every other slot taken, the next TlsAlloc can only return this one. It also leaves the
    // whole list allocated again, so the loop below frees each slot once.
    ASSERT_TRUE(qelva::os::TlsFree(taken.back()));
    EXPECT_EQ(qelva::os::TlsAlloc(), taken.back());
    for (qelva::os::DWORD slot : taken)
        qelva::os::TlsFree(slot);
}

// What the observer saw at each thread-exit notification.
struct DetachLog {
    std::mutex lock;
    qelva::os::DWORD slot = qelva::os::TLS_OUT_OF_INDEXES;
    std::vector<std::thread::id> threads;
    std::vector<void *> values; // the ending thread's slot value, read during the notification
};
DetachLog detachLog;

void watchDetach(qelva::os::DWORD reason) {
    if (reason != qelva::os::DLL_THREAD_DETACH)
        return;
    std::lock_guard<std::mutex> hold(detachLog.lock);
    // Both vectors grow under one lock, so equal indexes belong to the same notification.
    detachLog.threads.push_back(std::this_thread::get_id());
    detachLog.values.push_back(qelva::os::TlsGetValue(detachLog.slot));
}

TEST_F(ThreadStorageTest, AnEndingThreadIsNotifiedOnItselfWhileItsValuesAreReadable) {
    ASSERT_TRUE(qelva::emu::loadAttachSucceeded());
    detachLog.slot = qelva::os::TlsAlloc();
    qelva::emu::setEntryObserver(watchDetach);
    static int marker = 0;
    std::thread::id touchedId;
    std::thread toucher([] { qelva::os::TlsSetValue(detachLog.slot, &marker); });
    // The id must be read before join, after which the thread object no longer names a thread.
    touchedId = toucher.get_id();
    // Joining before the next thread starts fixes the log order: entry 0 is this thread, entry 1
    // the idle one.
    toucher.join();
    std::thread idle([] { qelva::os::GetLastError(); });
    std::thread::id idleId = idle.get_id();
    idle.join();
    qelva::emu::setEntryObserver(nullptr);

    std::lock_guard<std::mutex> hold(detachLog.lock);
    ASSERT_EQ(detachLog.threads.size(), 2u);
    EXPECT_EQ(detachLog.threads[0], touchedId);
    EXPECT_EQ(detachLog.values[0], &marker);
    EXPECT_EQ(detachLog.threads[1], idleId);
    EXPECT_EQ(detachLog.values[1], nullptr);
    qelva::os::TlsFree(detachLog.slot);
}

TEST_F(ThreadStorageTest, ManyThreadsEndingAtOnce) {
    std::atomic<int> notified{0};
    // The observer lambda captures nothing, so it reaches the local count through this static
    // pointer, which must be set before the observer is installed.
    static std::atomic<int> *counter = nullptr;
    counter = &notified;
    qelva::emu::setEntryObserver([](qelva::os::DWORD reason) {
        if (reason == qelva::os::DLL_THREAD_DETACH)
            counter->fetch_add(1);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([] { qelva::os::SetLastError(1); });
    for (std::thread &t : threads)
        t.join();
    // Removed before notified goes out of scope, as counter still points to it.
    qelva::emu::setEntryObserver(nullptr);
    EXPECT_EQ(notified.load(), 16);
}

} // namespace
