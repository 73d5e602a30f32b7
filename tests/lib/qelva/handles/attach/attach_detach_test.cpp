// The attach and detach routine: the thread-local slot, its failure, and the
// release of a thread's context when the thread ends.
#include "device/request_channel.h"
#include "emu/emu_control.h"
#include "handles/attach_detach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Atomic because a thread's detach is delivered on the thread that is ending, while the tests
// reset and read the counter on their own.
std::atomic<int> threadDetaches{0};
void countThreadDetaches(qelva::os::DWORD reason) {
    if (reason == qelva::os::DLL_THREAD_DETACH)
        ++threadDetaches;
}

class AttachDetach : public ::testing::Test {
  protected:
    void SetUp() override {
        qelva::emu::clearFaults();
        qelva::emu::clearMessageBoxes();
        threadDetaches = 0;
        qelva::emu::setEntryObserver(countThreadDetaches);
    }
    void TearDown() override {
        qelva::emu::setEntryObserver(nullptr);
        qelva::emu::clearFaults();
    }
};

TEST_F(AttachDetach, TheLoadTimeAttachHasASlot) {
    EXPECT_TRUE(qelva::emu::loadAttachSucceeded());
    EXPECT_NE(qelva::ioContextSlot(), qelva::os::TLS_OUT_OF_INDEXES);
    EXPECT_TRUE(qelva::emu::messageBoxes().empty());
}

TEST_F(AttachDetach, AThreadsContextIsReleasedWhenTheThreadEnds) {
    // Totals are compared with a baseline instead of zero, since the process may already hold
    // allocations and objects of its own.
    long heapBefore = qelva::emu::liveLocalAllocations();
    long objectsBefore = qelva::emu::liveKernelObjects();
    std::thread worker([&] {
        qelva::os::OVERLAPPED *first = nullptr;
        qelva::os::OVERLAPPED *second = nullptr;
        ASSERT_EQ(qelva::getThreadIoContext(&first), 0u);
        // The first call creates the context and stores it in the thread's slot; the second must
        // find it there. That is why the totals below grow by exactly one allocation and one event
        // after two calls.
        ASSERT_EQ(qelva::getThreadIoContext(&second), 0u);
        EXPECT_EQ(first, second) << "one context for the thread's life";
        EXPECT_NE(first->hEvent, nullptr);
        EXPECT_EQ(qelva::os::TlsGetValue(qelva::ioContextSlot()), first);
        EXPECT_EQ(qelva::emu::liveLocalAllocations(), heapBefore + 1);
        EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore + 1);
    });
    // The release happens while the thread ends, so nothing about it can be checked before the
    // join.
    worker.join();
    EXPECT_EQ(threadDetaches.load(), 1);
    EXPECT_EQ(qelva::emu::liveLocalAllocations(), heapBefore) << "the record was freed";
    EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore) << "its event was closed";
}

TEST_F(AttachDetach, AThreadWithoutAContextEndsWithoutReleasingAnything) {
    long heapBefore = qelva::emu::liveLocalAllocations();
    // Reading the slot does not create a context. The detach is still delivered when this thread
    // ends, but it finds a null slot and has nothing to free.
    std::thread worker([] { EXPECT_EQ(qelva::os::TlsGetValue(qelva::ioContextSlot()), nullptr); });
    worker.join();
    EXPECT_EQ(threadDetaches.load(), 1);
    EXPECT_EQ(qelva::emu::liveLocalAllocations(), heapBefore);
}

TEST_F(AttachDetach, ThreadAttachAllocatesNothing) {
    long heapBefore = qelva::emu::liveLocalAllocations();
    long objectsBefore = qelva::emu::liveKernelObjects();
    // The entry routine is called directly, without starting a thread, so any change in the totals
    // could come only from the routine itself. Contexts are made on a thread's first request, not
    // when it attaches.
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_THREAD_ATTACH, nullptr),
              qelva::os::TRUE);
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, 77, nullptr), qelva::os::TRUE)
        << "unknown reasons";
    EXPECT_EQ(qelva::emu::liveLocalAllocations(), heapBefore);
    EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore);
}

TEST_F(AttachDetach, FailingContextCreationIsRetriedByTheNextRequest) {
    struct Case {
        qelva::emu::Call call;
        qelva::os::DWORD code;
    };
    // The calls that make a context fail in turn. Whichever one fails, whatever the others had
    // already made must be given back, which the unchanged totals check.
    const Case cases[] = {{qelva::emu::Call::LocalAlloc, 8},
                          {qelva::emu::Call::CreateEventA, 1450},
                          {qelva::emu::Call::TlsSetValue, 87}};
    for (const Case &c : cases) {
        SCOPED_TRACE(qelva::emu::callName(c.call));
        // A new thread for each case guarantees an empty slot, so the first request has to go
        // through the failing call.
        std::thread worker([&] {
            long heapBefore = qelva::emu::liveLocalAllocations();
            long objectsBefore = qelva::emu::liveKernelObjects();
            qelva::emu::failCall(c.call, c.code, 0, 1);
            qelva::os::OVERLAPPED *context = nullptr;
            EXPECT_EQ(qelva::getThreadIoContext(&context), c.code) << "the code, untranslated";
            EXPECT_EQ(qelva::emu::liveLocalAllocations(), heapBefore) << "nothing left behind";
            EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore);
            EXPECT_EQ(qelva::os::TlsGetValue(qelva::ioContextSlot()), nullptr);
            // The failed attempt left the slot null, and that is what makes this call create a
            // context instead of returning a broken one.
            EXPECT_EQ(qelva::getThreadIoContext(&context), 0u) << "the next request tries again";
            EXPECT_NE(context, nullptr);
        });
        worker.join();
        qelva::emu::clearFaults();
    }
}

// Runs last in this process: it replaces the slot of the load-time attach.
TEST_F(AttachDetach, ZZ_AttachWithoutAFreeSlotFailsWithoutAMessage) {
    // Saved before the detach, because the old index is needed afterwards to probe whether it was
    // really freed.
    qelva::os::DWORD slotBefore = qelva::ioContextSlot();
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_PROCESS_DETACH, nullptr),
              qelva::os::TRUE);
    // The pointer is only a non-null marker and is never followed; what matters is that a freed
    // index is refused.
    EXPECT_EQ(qelva::os::TlsSetValue(slotBefore, reinterpret_cast<void *>(1)), qelva::os::FALSE)
        << "process detach gave the slot back";
    qelva::emu::failCall(qelva::emu::Call::TlsAlloc, 0, 0, 1);
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_PROCESS_ATTACH, nullptr),
              qelva::os::FALSE);
    EXPECT_EQ(qelva::ioContextSlot(), qelva::os::TLS_OUT_OF_INDEXES);
    // The platform itself sends a process detach after an attach that returned FALSE, so the
    // routine has to cope with having no slot to free.
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_PROCESS_DETACH, nullptr),
              qelva::os::TRUE)
        << "the detach that follows frees nothing and still succeeds";
    EXPECT_TRUE(qelva::emu::messageBoxes().empty());
    qelva::emu::clearFaults();
    // Attaches again with the fault cleared, which shows that a failed attach can be recovered
    // from and leaves the process with a valid slot.
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_PROCESS_ATTACH, nullptr),
              qelva::os::TRUE);
    EXPECT_NE(qelva::ioContextSlot(), qelva::os::TLS_OUT_OF_INDEXES);
}

} // namespace
