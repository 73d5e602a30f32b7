// Dispatch of every handle function to its slot, the checks before the
// backend call and their order, and the work the entry points do around it.
#include "recording_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace qelva::test {
namespace {

// Gives each test a live handle whose operations go to a recording backend. Tests swap handle->ops
// for a table of their own and must put backend.table() back before that table goes out of scope,
// since TearDown closes the handle through whatever ops points to.
class HandleDispatch : public ::testing::Test {
  public:
    void SetUp() override { handle = openTestHandle(&backend.table()); }
    void TearDown() override {
        // Closes only while the signature is still the magic, so a test may close the handle
        // itself without a failing second close here.
        if (qelva::loadSignature(handle) == HANDLE_MAGIC) {
            EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
        }
    }
    RecordedCall onlyCall() {
        auto calls = backend.calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? RecordedCall{} : calls.front();
    }
    // Reads 1 when no call is in progress: the reference taken by the open. Relaxed order is
    // enough because these tests call from a single thread.
    int32_t refCount() const { return __atomic_load_n(&handle->refCount, __ATOMIC_RELAXED); }

    RecordingBackend backend;
    HandleBlock *handle = nullptr;
    FrameRecord frames[4]{};
    FrameRecordT framesT[4]{};
    FrameRecordX framesX[4]{};
    int32_t count = 4;
    // Raw bytes that stand in for an overlapped record; the tests compare only their address.
    char overlapped[32]{};
};

// One row of the transfer table. The call receives the fixture as an argument, so captureless
// lambdas can reach its buffers and count.
struct DispatchCase {
    const char *name;
    int slot;
    bool passesBuffer; // the recorded buffer must be the caller's
    std::function<QelvaResult(HandleDispatch &, QelvaHandle)> call;
};

// Every function that carries a frame buffer and a count reaches its own slot
// with the caller's pointers unchanged.
TEST_F(HandleDispatch, EachTransferFunctionReachesItsSlotWithTheCallersPointers) {
    auto *o = reinterpret_cast<QelvaOverlapped *>(overlapped);
    const DispatchCase cases[] = {
        {"canTake", slotTake, true,
         [](HandleDispatch &t, QelvaHandle h) { return canTake(h, t.frames, &t.count); }},
        {"canRead", slotRead, true,
         [o](HandleDispatch &t, QelvaHandle h) { return canRead(h, t.frames, &t.count, o); }},
        {"canSend", slotSend, true,
         [](HandleDispatch &t, QelvaHandle h) { return canSend(h, t.frames, &t.count); }},
        {"canWrite", slotWrite, true,
         [o](HandleDispatch &t, QelvaHandle h) { return canWrite(h, t.frames, &t.count, o); }},
        {"canTakeT", slotTakeT, true,
         [](HandleDispatch &t, QelvaHandle h) { return canTakeT(h, t.framesT, &t.count); }},
        {"canReadT", slotReadT, true,
         [o](HandleDispatch &t, QelvaHandle h) { return canReadT(h, t.framesT, &t.count, o); }},
        {"canSendT", slotSendT, true,
         [](HandleDispatch &t, QelvaHandle h) { return canSendT(h, t.framesT, &t.count); }},
        {"canWriteT", slotWriteT, true,
         [o](HandleDispatch &t, QelvaHandle h) { return canWriteT(h, t.framesT, &t.count, o); }},
        {"canTakeX", slotTakeX, true,
         [](HandleDispatch &t, QelvaHandle h) { return canTakeX(h, t.framesX, &t.count); }},
        {"canReadX", slotReadX, true,
         [o](HandleDispatch &t, QelvaHandle h) { return canReadX(h, t.framesX, &t.count, o); }},
        {"canSendX", slotSendX, true,
         [](HandleDispatch &t, QelvaHandle h) { return canSendX(h, t.framesX, &t.count); }},
        {"canWriteX", slotWriteX, true,
         [o](HandleDispatch &t, QelvaHandle h) { return canWriteX(h, t.framesX, &t.count, o); }},
        {"canGetOverlappedResult", slotGetOverlappedResult, false,
         [o](HandleDispatch &t, QelvaHandle h) {
             return canGetOverlappedResult(h, o, &t.count, 7);
         }},
        {"canGetOverlappedResultT", slotGetOverlappedResultT, false,
         [o](HandleDispatch &t, QelvaHandle h) {
             return canGetOverlappedResultT(h, o, &t.count, 7);
         }},
        {"canGetOverlappedResultX", slotGetOverlappedResultX, false,
         [o](HandleDispatch &t, QelvaHandle h) {
             return canGetOverlappedResultX(h, o, &t.count, 7);
         }},
    };
    // Each row gets a backend of its own, so exactly one recorded call is expected and nothing
    // carries over from the row before. The result is set for the expected slot only, and the slot
    // number is checked as well.
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackend fresh;
        handle->ops = &fresh.table();
        fresh.setResult(c.slot, 0xE0000001u);
        // Refilled for each row because the collectors zero it. Without this the second collector
        // would start from 0, and its own zeroing would go unproved.
        count = 4;
        EXPECT_EQ(c.call(*this, handle), 0xE0000001u)
            << "the backend's result comes back unchanged";
        auto calls = fresh.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].slot, c.slot);
        EXPECT_EQ(calls[0].block, handle);
        EXPECT_EQ(calls[0].count, &count);
        if (c.passesBuffer) {
            EXPECT_NE(calls[0].buffer, nullptr);
        }
        // The read and write families and the three collectors must pass the overlapped pointer
        // on; the take and send families have none, so the backend must see null. canReadT expects
        // the address of overlapped, for example, and canTakeT expects nullptr.
        bool takesRecord = c.slot == slotRead || c.slot == slotWrite || c.slot == slotReadT ||
                           c.slot == slotWriteT || c.slot == slotReadX || c.slot == slotWriteX ||
                           !c.passesBuffer;
        EXPECT_EQ(calls[0].overlapped, takesRecord ? static_cast<const void *>(o) : nullptr);
        if (!c.passesBuffer) {
            // countSeen is the value the count had when the backend was entered, so 0 here shows
            // that the entry point cleared the 4 before the call and not after it.
            EXPECT_EQ(calls[0].countSeen, 0) << "the collectors zero the count before the call";
            EXPECT_EQ(calls[0].wait, 7u);
        } else {
            EXPECT_EQ(calls[0].countSeen, 4);
        }
        EXPECT_EQ(refCount(), 1) << "unpinned after the call";
        // Back to the fixture's table before fresh is destroyed at the end of this pass.
        handle->ops = &backend.table();
    }
}

// All five functions share the ioctl slot, so only the command number and the argument tell them
// apart. canIoctl passes the caller's command through as it is, while the bit rate functions
// supply their own.
TEST_F(HandleDispatch, BitRateAndIoctlFunctionsHandTheirCommandAndArgumentToIoctl) {
    uint32_t value = 0;
    QelvaBaudrateX extended{};
    int argument = 0;
    struct Case {
        const char *name;
        uint32_t command;
        std::function<QelvaResult()> call;
        const void *argument; // null: the entry point's own copy of the value
    };
    const Case cases[] = {
        {"canSetBaudrate", 0x8003, [&] { return canSetBaudrate(handle, 0x1C); }, nullptr},
        {"canGetBaudrate", 0x8004, [&] { return canGetBaudrate(handle, &value); }, &value},
        {"canSetBaudrateX", 0x8023, [&] { return canSetBaudrateX(handle, &extended); }, &extended},
        {"canGetBaudrateX", 0x8024, [&] { return canGetBaudrateX(handle, &extended); }, &extended},
        {"canIoctl", 0x1234, [&] { return canIoctl(handle, 0x1234, &argument); }, &argument},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackend fresh;
        handle->ops = &fresh.table();
        // A result other than success shows that every function hands back what the slot returned.
        fresh.setResult(slotIoctl, 50);
        EXPECT_EQ(c.call(), 50u);
        auto calls = fresh.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].slot, slotIoctl);
        EXPECT_EQ(calls[0].command, c.command);
        // canSetBaudrate takes its value by copy, so the test has no address to compare with and
        // can only ask for a non-null one. The next test but one line of helpers reads the value
        // itself.
        if (c.argument) {
            EXPECT_EQ(calls[0].buffer, c.argument);
        } else {
            EXPECT_NE(calls[0].buffer, nullptr);
        }
        handle->ops = &backend.table();
    }
}

// The slot is a plain function pointer and cannot carry a capture, so the value goes out through
// this global.
uint32_t valueSeenByIoctl = 0;
QelvaResult QELVA_CDECL readValueIoctl(HandleBlock *, uint32_t, void *argument) {
    // The value has to be read during the call: it lives in the entry point's own copy, which is
    // gone once canSetBaudrate returns.
    valueSeenByIoctl = *static_cast<uint32_t *>(argument);
    return 0;
}

TEST_F(HandleDispatch, SetBaudrateHandsTheAddressOfItsOwnValue) {
    // A copy of the recording table with one slot replaced; the other operations stay those of the
    // backend.
    BackendOps table = backend.table();
    table.ioctl = readValueIoctl;
    handle->ops = &table;
    EXPECT_EQ(canSetBaudrate(handle, 0x4000001C), QELVA_SUCCESS);
    EXPECT_EQ(valueSeenByIoctl, 0x4000001Cu);
    handle->ops = &backend.table();
}

// A pair is two words handed to ioctl. The single-identifier functions repeat the identifier in
// both words, and the region functions put the first identifier and the count there. Deleting uses
// the same command as adding but sets the top bit: 0x123 becomes 0x80000123, in both words for a
// single identifier and in the first word only for a region.
TEST_F(HandleDispatch, IdentifierFunctionsBuildTheirPairs) {
    struct Case {
        const char *name;
        uint32_t command;
        uint32_t first, second;
        std::function<QelvaResult()> call;
    };
    uint32_t regionCount = 16;
    const Case cases[] = {
        {"canIdAdd", 0x8005, 0x123, 0x123, [&] { return canIdAdd(handle, 0x123); }},
        {"canIdDelete", 0x8005, 0x80000123, 0x80000123, [&] { return canIdDelete(handle, 0x123); }},
        {"canIdAdd 29-bit", 0x8005, 0x20001234, 0x20001234,
         [&] { return canIdAdd(handle, 0x20001234); }},
        {"canIdRegionAdd", 0x800F, 0x100, 16,
         [&] { return canIdRegionAdd(handle, 0x100, &regionCount); }},
        {"canIdRegionDelete", 0x800F, 0x80000100, 16,
         [&] { return canIdRegionDelete(handle, 0x100, &regionCount); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackend fresh;
        handle->ops = &fresh.table();
        // The region functions write through this pointer, so each row starts again from 16.
        regionCount = 16;
        EXPECT_EQ(c.call(), QELVA_SUCCESS);
        auto calls = fresh.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].command, c.command);
        EXPECT_EQ(calls[0].pair[0], c.first);
        EXPECT_EQ(calls[0].pair[1], c.second);
        EXPECT_EQ(regionCount, 16u) << "the device backend leaves the second word as it was";
        handle->ops = &backend.table();
    }
}

// The count is both input and output. With the backend answering 9 in the second word, a
// successful add turns 16 into 9. After a failure the caller finds 0, neither the old 16 nor the
// backend's word, together with the backend's own error code.
TEST_F(HandleDispatch, RegionFunctionsStoreTheSecondWordOnSuccessAndZeroOnFailure) {
    uint32_t regionCount = 16;
    backend.setPairBack(9);
    EXPECT_EQ(canIdRegionAdd(handle, 0x100, &regionCount), QELVA_SUCCESS);
    EXPECT_EQ(regionCount, 9u);
    backend.setResult(slotIoctl, 0xE000000Au);
    regionCount = 16;
    EXPECT_EQ(canIdRegionDelete(handle, 0x100, &regionCount), 0xE000000Au);
    EXPECT_EQ(regionCount, 0u);
    // A null count is refused with the parameter error, not with the ioctl result set above.
    EXPECT_EQ(canIdRegionAdd(handle, 0x100, nullptr), QELVA_INVALID_PARAMETER);
}

TEST_F(HandleDispatch, NullOptionalSlotsGiveNotImplementedAndLeaveTheCountAsFound) {
    BackendOps table{};
    // All slots start out null and seven are then filled; the slots left null are the three
    // collectors and the T and X transfers.
    std::memset(&table, 0, sizeof table);
    table.close = backend.table().close;
    table.take = backend.table().take;
    table.read = backend.table().read;
    table.send = backend.table().send;
    table.write = backend.table().write;
    table.status = backend.table().status;
    table.ioctl = backend.table().ioctl;
    handle->ops = &table;
    auto *o = reinterpret_cast<QelvaOverlapped *>(overlapped);
    // A collector clears the count before it finds its slot missing, which is why count is 0 at
    // the end although it began as 4.
    EXPECT_EQ(canGetOverlappedResult(handle, o, &count, 1), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canTakeT(handle, framesT, &count), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canReadT(handle, framesT, &count, nullptr), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canSendT(handle, framesT, &count), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canWriteT(handle, framesT, &count, nullptr), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canGetOverlappedResultT(handle, o, &count, 1), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canTakeX(handle, framesX, &count), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canReadX(handle, framesX, &count, nullptr), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canSendX(handle, framesX, &count), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canWriteX(handle, framesX, &count, nullptr), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(canGetOverlappedResultX(handle, o, &count, 1), QELVA_NOT_IMPLEMENTED);
    EXPECT_EQ(backend.calls().size(), 0u) << "nothing is called";
    EXPECT_EQ(refCount(), 1) << "the count is as it was found";
    EXPECT_EQ(count, 0) << "only the collectors wrote the count, with 0";
    // Set again because the collectors left 0 behind.
    count = 4;
    EXPECT_EQ(canTake(handle, frames, &count), QELVA_SUCCESS) << "the filled slots still serve";
    handle->ops = &backend.table();
}

// Every row passes a null handle, so the result shows which check came first. A row that also
// passes a null count or record must give 87, the parameter error; a row whose pointers are good
// must give 6, the handle error.
TEST_F(HandleDispatch, PointerChecksComeBeforeTheHandleTest) {
    FrameRecord event{};
    // A valid event identifier, so that the 6 expected from canSendEvent can come only from the
    // handle and not from the identifier test.
    event.id = 0x40000000;
    StatusRecord status{};
    struct Case {
        const char *name;
        QelvaResult expected;
        std::function<QelvaResult()> call;
    };
    const Case cases[] = {
        {"canTake null handle, null count", 87, [&] { return canTake(nullptr, frames, nullptr); }},
        {"canTake null handle, count", 6, [&] { return canTake(nullptr, frames, &count); }},
        {"canRead null count", 87, [&] { return canRead(nullptr, frames, nullptr, nullptr); }},
        {"canSend null count", 87, [&] { return canSend(nullptr, frames, nullptr); }},
        {"canWrite null count", 87, [&] { return canWrite(nullptr, frames, nullptr, nullptr); }},
        {"canTakeT null count before null slot", 87,
         [&] { return canTakeT(nullptr, framesT, nullptr); }},
        {"canWriteX null handle", 6, [&] { return canWriteX(nullptr, framesX, &count, nullptr); }},
        {"canStatus null record, bad handle", 87, [&] { return canStatus(nullptr, nullptr); }},
        {"canStatus bad handle", 6, [&] { return canStatus(nullptr, &status); }},
        {"canSendEvent null record", 87, [&] { return canSendEvent(nullptr, nullptr); }},
        {"canSendEvent event, bad handle", 6, [&] { return canSendEvent(nullptr, &event); }},
        {"canReadEvent bad handle", 6, [&] { return canReadEvent(nullptr, &event, nullptr); }},
        {"canIoctl bad handle", 6, [&] { return canIoctl(nullptr, 1, nullptr); }},
        {"canSetBaudrate bad handle", 6, [&] { return canSetBaudrate(nullptr, 0); }},
        {"canClose null", 6, [&] { return canClose(nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(backend.calls().size(), 0u);
}

// Pins the order inside a collector: test the count pointer, store 0, then test the handle. A bad
// handle with a good count therefore gives 6 and turns 5 into 0, while a null count is refused
// before anything is stored.
TEST_F(HandleDispatch, CollectorsZeroTheCountEvenWhenTheHandleIsBad) {
    auto *o = reinterpret_cast<QelvaOverlapped *>(overlapped);
    count = 5;
    EXPECT_EQ(canGetOverlappedResult(nullptr, o, &count, 1), QELVA_INVALID_HANDLE);
    EXPECT_EQ(count, 0);
    count = 5;
    EXPECT_EQ(canGetOverlappedResultX(nullptr, o, nullptr, 1), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(count, 5) << "a null count touches nothing";
}

// The stamp depends on the handle test alone: once the handle is accepted, libraryVersion is
// written whether the backend succeeds or fails.
TEST_F(HandleDispatch, StatusStampsTheLibraryVersionWhateverTheResult) {
    for (QelvaResult result : {QelvaResult(0), QelvaResult(0xE0000012u)}) {
        StatusRecord status;
        // The 0xAA fill makes unwritten fields visible: a 16-bit field nobody stored to still
        // reads 0xAAAA.
        std::memset(&status, 0xAA, sizeof status);
        backend.setResult(slotStatus, result);
        EXPECT_EQ(canStatus(handle, &status), result);
        EXPECT_EQ(status.libraryVersion, 0x5009);
        EXPECT_EQ(status.driverVersion, 0xAAAA) << "the rest is the backend's";
    }
    StatusRecord untouched;
    std::memset(&untouched, 0xAA, sizeof untouched);
    EXPECT_EQ(canStatus(nullptr, &untouched), QELVA_INVALID_HANDLE);
    EXPECT_EQ(untouched.libraryVersion, 0xAAAA) << "a failed handle test writes nothing";
}

// The accepted identifiers run from 0x40000000 to 0x400000FF. The rows take both ends, the
// neighbours just outside them (0x3FFFFFFF and 0x40000100), and two values with the top bit set;
// 0xC0000000 shows that having the event bit is not enough.
TEST_F(HandleDispatch, SendEventSendsOnlyEventIdentifiersWithACountOfOne) {
    struct Case {
        uint32_t id;
        QelvaResult expected;
    };
    const Case cases[] = {{0x3FFFFFFF, 87}, {0x40000100, 87}, {0x80000000, 87},
                          {0xC0000000, 87}, {0x40000000, 0},  {0x400000FF, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        RecordingBackend fresh;
        handle->ops = &fresh.table();
        // The backend hands back a count of 0, yet accepted identifiers still expect success: the
        // result alone decides, not the number of frames sent.
        fresh.setCountBack(slotSend, 0);
        FrameRecord event{};
        event.id = c.id;
        EXPECT_EQ(canSendEvent(handle, &event), c.expected);
        auto calls = fresh.calls();
        // A refused identifier must never reach the backend, so no call is recorded for it.
        ASSERT_EQ(calls.size(), c.expected == 0 ? 1u : 0u);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].slot, slotSend);
            EXPECT_EQ(calls[0].buffer, &event);
            EXPECT_EQ(calls[0].countSeen, 1);
        }
        handle->ops = &backend.table();
    }
}

// Without an overlapped record the read is complete on return, so canReadEvent checks that the
// frame is an event. With one, the result of the read is passed on and the frame is not looked at.
TEST_F(HandleDispatch, ReadEventTestsTheRecordOnlyWhenItWaitedItself) {
    auto *o = reinterpret_cast<QelvaOverlapped *>(overlapped);
    FrameRecord received{};
    received.id = 0x123;
    received.data[0] = 0x5A;
    backend.setReadRecord(received);
    FrameRecord event{};
    // The handle is good here: the same code also reports a frame that is not an event, and 0x123
    // lies outside the event range. The frame has already been stored by then and is not cleared.
    EXPECT_EQ(canReadEvent(handle, &event, nullptr), QELVA_INVALID_HANDLE);
    EXPECT_EQ(event.id, 0x123u) << "the record keeps what was read";
    EXPECT_EQ(event.data[0], 0x5A);
    EXPECT_EQ(canReadEvent(handle, &event, o), QELVA_SUCCESS) << "untested with a record";
    received.id = 0x40000003;
    backend.setReadRecord(received);
    EXPECT_EQ(canReadEvent(handle, &event, nullptr), QELVA_SUCCESS);
    backend.setResult(slotRead, 0xE0000001u);
    // An ordinary identifier again, so the test would give the handle error if it ran. Getting the
    // backend's code instead shows that a failed read skips it.
    received.id = 0x123;
    backend.setReadRecord(received);
    EXPECT_EQ(canReadEvent(handle, &event, nullptr), 0xE0000001u)
        << "a failed read is returned untested";
    auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The caller passes no count, so the entry point supplies a count of one frame.
    EXPECT_EQ(calls[0].countSeen, 1);
    EXPECT_EQ(calls[1].overlapped, o);
    EXPECT_EQ(canReadEvent(handle, nullptr, nullptr), QELVA_INVALID_PARAMETER);
}

} // namespace
} // namespace qelva::test
