// The attach and detach routine: the thread-local slot, its failure, and the
// release of a thread's context when the thread ends.
#include "device/request_channel.h"
#include "emu/emu_control.h"
#include "handles/attach_detach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Atomic so that a count made on an ending worker thread can be read from the test's thread.
std::atomic<int> threadDetaches{0};
void countThreadDetaches(qos::DWORD reason) {
    if (reason == qos::DLL_THREAD_DETACH)
        ++threadDetaches;
}

class AttachDetach : public ::testing::Test {
  protected:
    // Faults, message boxes and the observer outlive a single test, so each starts from a known
    // state. The counter is zeroed before the observer that raises it is installed.
    void SetUp() override {
        emu::clearFaults();
        emu::clearMessageBoxes();
        threadDetaches = 0;
        emu::setEntryObserver(countThreadDetaches);
    }
    void TearDown() override {
        emu::setEntryObserver(nullptr);
        emu::clearFaults();
    }
};

TEST_F(AttachDetach, TheLoadTimeAttachHasASlot) {
    EXPECT_TRUE(emu::loadAttachSucceeded());
    EXPECT_NE(qelva::ioContextSlot(), qos::TLS_OUT_OF_INDEXES);
    EXPECT_TRUE(emu::messageBoxes().empty());
}

// The context is created on the first request of a thread and found again through the slot on the
// second, so two calls cost one allocation and one event. Both must be gone once the thread has
// ended.
TEST_F(AttachDetach, AThreadsContextIsReleasedWhenTheThreadEnds) {
    long heapBefore = emu::liveLocalAllocations();
    long objectsBefore = emu::liveKernelObjects();
    std::thread worker([&] {
        qos::OVERLAPPED *first = nullptr;
        qos::OVERLAPPED *second = nullptr;
        ASSERT_EQ(qelva::getThreadIoContext(&first), 0u);
        ASSERT_EQ(qelva::getThreadIoContext(&second), 0u);
        EXPECT_EQ(first, second) << "one context for the thread's life";
        EXPECT_NE(first->hEvent, nullptr);
        EXPECT_EQ(qos::TlsGetValue(qelva::ioContextSlot()), first);
        EXPECT_EQ(emu::liveLocalAllocations(), heapBefore + 1);
        EXPECT_EQ(emu::liveKernelObjects(), objectsBefore + 1);
    });
    // The checks below hold only after the join, because the release happens as the thread ends.
    worker.join();
    EXPECT_EQ(threadDetaches.load(), 1);
    EXPECT_EQ(emu::liveLocalAllocations(), heapBefore) << "the record was freed";
    EXPECT_EQ(emu::liveKernelObjects(), objectsBefore) << "its event was closed";
}

TEST_F(AttachDetach, AThreadWithoutAContextEndsWithoutReleasingAnything) {
    long heapBefore = emu::liveLocalAllocations();
    // The worker only reads its slot. It is still null, so the thread detach has nothing to free,
    // though the detach itself is counted.
    std::thread worker([] { EXPECT_EQ(qos::TlsGetValue(qelva::ioContextSlot()), nullptr); });
    worker.join();
    EXPECT_EQ(threadDetaches.load(), 1);
    EXPECT_EQ(emu::liveLocalAllocations(), heapBefore);
}

TEST_F(AttachDetach, ThreadAttachAllocatesNothing) {
    long heapBefore = emu::liveLocalAllocations();
    long objectsBefore = emu::liveKernelObjects();
    EXPECT_EQ(qos::libraryEntryRoutine(nullptr, qos::DLL_THREAD_ATTACH, nullptr), qos::TRUE);
    EXPECT_EQ(qos::libraryEntryRoutine(nullptr, 77, nullptr), qos::TRUE) << "unknown reasons";
    EXPECT_EQ(emu::liveLocalAllocations(), heapBefore);
    EXPECT_EQ(emu::liveKernelObjects(), objectsBefore);
}

// Fails each step of creating a context in turn. Whichever step it is, the caller gets that step's
// own code, anything created before it is undone, and the slot stays null so that a retry starts
// afresh.
TEST_F(AttachDetach, FailingContextCreationIsRetriedByTheNextRequest) {
    struct Case {
        emu::Call call;
        qos::DWORD code;
    };
    const Case cases[] = {
        {emu::Call::LocalAlloc, 8}, {emu::Call::CreateEventA, 1450}, {emu::Call::TlsSetValue, 87}};
    for (const Case &c : cases) {
        SCOPED_TRACE(emu::callName(c.call));
        // Each case needs a new thread: the retry at its end leaves a context in the slot, and a
        // later request on that thread would find it without calling the failing function.
        std::thread worker([&] {
            long heapBefore = emu::liveLocalAllocations();
            long objectsBefore = emu::liveKernelObjects();
            // The fault is spent by the first attempt, which is why the second succeeds without
            // clearFaults.
            emu::failCall(c.call, c.code, 0, 1);
            qos::OVERLAPPED *context = nullptr;
            EXPECT_EQ(qelva::getThreadIoContext(&context), c.code) << "the code, untranslated";
            EXPECT_EQ(emu::liveLocalAllocations(), heapBefore) << "nothing left behind";
            EXPECT_EQ(emu::liveKernelObjects(), objectsBefore);
            EXPECT_EQ(qos::TlsGetValue(qelva::ioContextSlot()), nullptr);
            EXPECT_EQ(qelva::getThreadIoContext(&context), 0u) << "the next request tries again";
            EXPECT_NE(context, nullptr);
        });
        worker.join();
        emu::clearFaults();
    }
}

// Runs last in this process: it replaces the slot of the load-time attach.
TEST_F(AttachDetach, ZZ_AttachWithoutAFreeSlotFailsWithoutAMessage) {
    // Kept because the detach gives this slot up; writing to the old index must then fail.
    qos::DWORD slotBefore = qelva::ioContextSlot();
    EXPECT_EQ(qos::libraryEntryRoutine(nullptr, qos::DLL_PROCESS_DETACH, nullptr), qos::TRUE);
    EXPECT_EQ(qos::TlsSetValue(slotBefore, reinterpret_cast<void *>(1)), qos::FALSE)
        << "process detach gave the slot back";
    emu::failCall(emu::Call::TlsAlloc, 0, 0, 1);
    EXPECT_EQ(qos::libraryEntryRoutine(nullptr, qos::DLL_PROCESS_ATTACH, nullptr), qos::FALSE);
    EXPECT_EQ(qelva::ioContextSlot(), qos::TLS_OUT_OF_INDEXES);
    EXPECT_EQ(qos::libraryEntryRoutine(nullptr, qos::DLL_PROCESS_DETACH, nullptr), qos::TRUE)
        << "the detach that follows frees nothing and still succeeds";
    EXPECT_TRUE(emu::messageBoxes().empty());
    emu::clearFaults();
    // Attaches once more so that the process ends with a valid slot.
    EXPECT_EQ(qos::libraryEntryRoutine(nullptr, qos::DLL_PROCESS_ATTACH, nullptr), qos::TRUE);
    EXPECT_NE(qelva::ioContextSlot(), qos::TLS_OUT_OF_INDEXES);
}

} // namespace
