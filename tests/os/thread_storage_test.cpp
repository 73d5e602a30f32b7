// Thread-local storage slots and the thread-exit notification.
#include "os_test_support.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Checks the thread-local slots from allocation to exhaustion, and then the notification a thread
// gives as it ends. Slots belong to the whole process while their values belong to one thread, so
// the tests store from one thread and read from another. The notification tests install an
// observer, let threads run and join them, and take the observer away before they check what it
// gathered.
class ThreadStorageTest : public ostest::EmuTest {};

TEST_F(ThreadStorageTest, ValuesArePerThreadAndStartNull) {
    qos::DWORD slot = qos::TlsAlloc();
    ASSERT_NE(slot, qos::TLS_OUT_OF_INDEXES);
    int mine = 1;
    ASSERT_TRUE(qos::TlsSetValue(slot, &mine));
    std::thread other([slot] {
        // A fresh thread already has last error 0, so a non-zero value is set first; otherwise the
        // zero read below would not show that TlsGetValue cleared it.
        qos::SetLastError(99);
        EXPECT_EQ(qos::TlsGetValue(slot), nullptr);
        EXPECT_EQ(qos::GetLastError(), 0u); // success clears the last error
        int theirs = 2;
        qos::TlsSetValue(slot, &theirs);
        EXPECT_EQ(qos::TlsGetValue(slot), &theirs);
    });
    other.join();
    EXPECT_EQ(qos::TlsGetValue(slot), &mine);
    EXPECT_TRUE(qos::TlsFree(slot));
}

TEST_F(ThreadStorageTest, AFreedSlotReadsNullWhenAllocatedAgain) {
    qos::DWORD slot = qos::TlsAlloc();
    int value = 0;
    // The pointer is still in the slot when it is freed, so a null read after the next TlsAlloc
    // shows that the old value was dropped.
    qos::TlsSetValue(slot, &value);
    qos::TlsFree(slot);
    qos::DWORD again = qos::TlsAlloc();
    ASSERT_EQ(again, slot); // the lowest free slot comes first
    EXPECT_EQ(qos::TlsGetValue(again), nullptr);
    qos::TlsFree(again);
}

TEST_F(ThreadStorageTest, SlotsThatAreNotAllocatedAreRefused) {
    qos::DWORD slot = qos::TlsAlloc();
    qos::TlsFree(slot);
    // Three kinds of bad index: a slot just freed, a number past the 1088 slots, and the value
    // TlsAlloc returns on failure.
    for (qos::DWORD index : {slot, qos::DWORD{5000}, qos::TLS_OUT_OF_INDEXES}) {
        EXPECT_EQ(qos::TlsGetValue(index), nullptr);
        // Null is also a valid stored value, so only the last error tells this failure from an
        // empty slot.
        EXPECT_EQ(qos::GetLastError(), qos::ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(qos::TlsSetValue(index, nullptr));
        EXPECT_FALSE(qos::TlsFree(index));
    }
}

TEST_F(ThreadStorageTest, SlotsRunOutAndComeBack) {
    std::vector<qos::DWORD> taken;
    for (;;) {
        qos::DWORD slot = qos::TlsAlloc();
        if (slot == qos::TLS_OUT_OF_INDEXES)
            break;
        taken.push_back(slot);
        // Ends the test at the 1089th slot if TlsAlloc never reports that it has run out.
        ASSERT_LE(taken.size(), 1088u);
    }
    EXPECT_GT(taken.size(), 1000u); // the library holds one of the 1088
    EXPECT_EQ(qos::GetLastError(), qos::ERROR_NO_MORE_ITEMS);
    // The slot given back is the only free one, so TlsAlloc must return it again. The list then
    // still names each allocated slot once for the loop that frees them.
    ASSERT_TRUE(qos::TlsFree(taken.back()));
    EXPECT_EQ(qos::TlsAlloc(), taken.back());
    for (qos::DWORD slot : taken)
        qos::TlsFree(slot);
}

// What the observer saw at each thread-exit notification.
struct DetachLog {
    std::mutex lock;
    qos::DWORD slot = qos::TLS_OUT_OF_INDEXES;
    std::vector<std::thread::id> threads;
    std::vector<void *> values; // the ending thread's slot value, read during the notification
};
DetachLog detachLog;

void watchDetach(qos::DWORD reason) {
    if (reason != qos::DLL_THREAD_DETACH)
        return;
    // Notifications run on the ending threads, while the test reads the log from its own thread.
    std::lock_guard<std::mutex> hold(detachLog.lock);
    detachLog.threads.push_back(std::this_thread::get_id());
    detachLog.values.push_back(qos::TlsGetValue(detachLog.slot));
}

TEST_F(ThreadStorageTest, AnEndingThreadIsNotifiedOnItselfWhileItsValuesAreReadable) {
    ASSERT_TRUE(emu::loadAttachSucceeded());
    detachLog.slot = qos::TlsAlloc();
    emu::setEntryObserver(watchDetach);
    // Static, so that the lambda can take its address without a capture.
    static int marker = 0;
    std::thread::id touchedId;
    std::thread toucher([] { qos::TlsSetValue(detachLog.slot, &marker); });
    // Read before join, because a joined std::thread no longer has the id of its thread.
    touchedId = toucher.get_id();
    toucher.join();
    // This thread never stores in the slot, so its notification must read null and not the marker
    // of the thread before it.
    std::thread idle([] { qos::GetLastError(); });
    std::thread::id idleId = idle.get_id();
    idle.join();
    emu::setEntryObserver(nullptr);

    std::lock_guard<std::mutex> hold(detachLog.lock);
    ASSERT_EQ(detachLog.threads.size(), 2u);
    EXPECT_EQ(detachLog.threads[0], touchedId);
    EXPECT_EQ(detachLog.values[0], &marker);
    EXPECT_EQ(detachLog.threads[1], idleId);
    EXPECT_EQ(detachLog.values[1], nullptr);
    qos::TlsFree(detachLog.slot);
}

TEST_F(ThreadStorageTest, ManyThreadsEndingAtOnce) {
    std::atomic<int> notified{0};
    // The observer lambda captures nothing, so it reaches the local count through this static
    // pointer.
    static std::atomic<int> *counter = nullptr;
    counter = &notified;
    emu::setEntryObserver([](qos::DWORD reason) {
        if (reason == qos::DLL_THREAD_DETACH)
            counter->fetch_add(1);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([] { qos::SetLastError(1); });
    for (std::thread &t : threads)
        t.join();
    // By now every thread is joined, and the observer goes before the local count it points to
    // does.
    emu::setEntryObserver(nullptr);
    EXPECT_EQ(notified.load(), 16);
}

} // namespace
