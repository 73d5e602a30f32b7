// canOpen over a scripted device: the device path, the three setup requests
// and the status query in order, the driver check, and every way the open
// can fail, each leaving nothing behind.
#include "device_fixture.h"
#include "os.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qelva::test {
namespace {

// Lays each value out as four bytes, least significant first, to match the raw input the driver
// records: 0x11 becomes 11 00 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes;
    for (uint32_t value : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
    return bytes;
}

using OpenSequence = DeviceTest;

// The result expected from canOpen for an injected platform error: 22 comes back as 21, and other
// codes, such as 87, pass through as they are.
qelva::os::DWORD translate(qelva::os::DWORD code) {
    return code == 22 ? 21 : code;
}

TEST_F(OpenSequence, SendsTheThreeSetupRequestsInOrderBeforeTheStatusQuery) {
    QelvaHandle handle = nullptr;
    ASSERT_EQ(open(&handle, 0x11, 64, 128, 5, 7), QELVA_SUCCESS);
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].controlCode, setupQueueSizes);
    EXPECT_EQ(requests[0].input, words({64, 128}));
    EXPECT_EQ(requests[1].controlCode, setupMode);
    EXPECT_EQ(requests[1].input, words({0x11}));
    EXPECT_EQ(requests[2].controlCode, setupTimeouts);
    EXPECT_EQ(requests[2].input, words({5, 7}));
    // Covers the first three requests alone; the status query is the opposite case, with both an
    // output buffer and a record.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].outputLength, 0u);
        EXPECT_EQ(requests[i].overlapped, nullptr) << "setup requests carry no record";
    }
    EXPECT_EQ(requests[3].controlCode, statusCode);
    // Ten words make a 40-byte input, the same size as the output buffer; the second word is the
    // one that is not zero.
    EXPECT_EQ(requests[3].input, words({0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(requests[3].outputLength, 40u);
    EXPECT_NE(requests[3].overlapped, nullptr) << "the status query runs on the thread's context";
    // The handle points at its block, so both fields are read directly and must be read before
    // canClose gives the block back.
    EXPECT_EQ(static_cast<HandleBlock *>(handle)->hostTag, 0u);
    EXPECT_EQ(static_cast<HandleBlock *>(handle)->pluginExtension, nullptr);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
    EXPECT_EQ(driver->cleanups(), 1u);
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
}

TEST_F(OpenSequence, NamesTheDeviceObjectByTheNetInHexadecimal) {
    // The net number appears twice, in capitals and without leading zeros: 171 is 0xAB, giving
    // CANAB and AB. 255 is the highest number canOpen takes.
    const std::pair<uint32_t, const char *> nets[] = {{0, "\\\\.\\CAN0\\0"},
                                                      {10, "\\\\.\\CANA\\A"},
                                                      {171, "\\\\.\\CANAB\\AB"},
                                                      {255, "\\\\.\\CANFF\\FF"}};
    for (const auto &[netNumber, path] : nets) {
        SCOPED_TRACE(path);
        EXPECT_EQ(qelva::sim::devicePath(netNumber), path);
        // The fixture's driver answers for net 0x2A, which is not in the list, so each path needs
        // a device of its own. That device has no standing status reply either, and without an
        // accepted version the open would fail.
        qelva::sim::ScriptedDriver device(path);
        device.onCode(statusCode).replyRecord(statusReplyWithVersion(0x2345));
        QelvaHandle handle = nullptr;
        ASSERT_EQ(canOpen(netNumber, 0, 0, 0, 0, 0, &handle), QELVA_SUCCESS);
        EXPECT_EQ(device.opens(), 1u);
        EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
    }
}

TEST_F(OpenSequence, RefusesBadArgumentsWithoutWritingTheHandle) {
    // A recognisable value that is never dereferenced. A canOpen that stored null or the invalid
    // handle value before checking its arguments would overwrite it and show up below.
    QelvaHandle handle = reinterpret_cast<QelvaHandle>(uintptr_t(0x1234));
    // 256 is the first number past the accepted range, and 0xFFFFFFFF would show a check that
    // treats the net as signed.
    EXPECT_EQ(canOpen(256, 0, 0, 0, 0, 0, &handle), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(canOpen(0xFFFFFFFF, 0, 0, 0, 0, 0, &handle), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(handle, reinterpret_cast<QelvaHandle>(uintptr_t(0x1234)));
    // The net is valid here, so the missing place for the handle is the sole reason for the
    // refusal.
    EXPECT_EQ(canOpen(net, 0, 0, 0, 0, 0, nullptr), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(driver->opens(), 0u);
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore) << "nothing was allocated";
}

TEST_F(OpenSequence, ANetWithoutADeviceObjectGivesNotFound) {
    QelvaHandle handle = nullptr;
    // The fixture scripts net 0x2A alone, so 0x2B has no device object to open.
    EXPECT_EQ(canOpen(net + 1, 0, 0, 0, 0, 0, &handle), QELVA_NET_NOT_FOUND);
    // Past the argument checks a failed open does write the handle, so the null it started with
    // must be gone.
    EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_PATH_NOT_FOUND)
        << "the raw reason stays behind";
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
    EXPECT_EQ(qelva::emu::liveKernelObjects(), objectsBefore);
}

// Each failing step: what the caller gets, what the driver saw, and that the
// device object was closed again.
TEST_F(OpenSequence, EveryFailingStepClosesTheDeviceAndStopsTheSequence) {
    // One way to fail: script arms a single fault on the shared driver, codes lists the requests
    // the driver should have seen up to and including the failing one, and cleanups is how many
    // device objects get closed. result and lastError are separate because the two can differ.
    struct Case {
        const char *name;
        void (*script)(qelva::sim::ScriptedDriver &);
        QelvaResult result;
        qelva::os::DWORD lastError;
        std::vector<uint32_t> codes;
        size_t cleanups;
    };
    // A refused open has no device object to close, hence 0 cleanups there and 1 everywhere else.
    // A 22 from the mode request returns 21 but leaves 22 as the last error, while a 22 from the
    // status query gives 21 in both. The empty status reply converts to version 0, which is below
    // 0x2000 and so ends like driver 0x1FFF.
    const Case cases[] = {
        {"open refused by the driver",
         [](qelva::sim::ScriptedDriver &d) { d.failNextOpen(5); },
         5,
         5,
         {},
         0},
        {"queue sizes fail",
         [](qelva::sim::ScriptedDriver &d) { d.next(setupQueueSizes).fail(0xE000000F); },
         0xE000000F,
         0xE000000F,
         {setupQueueSizes},
         1},
        {"mode fails with 22",
         [](qelva::sim::ScriptedDriver &d) { d.next(setupMode).fail(22); },
         21,
         22,
         {setupQueueSizes, setupMode},
         1},
        {"timeouts fail",
         [](qelva::sim::ScriptedDriver &d) { d.next(setupTimeouts).fail(31); },
         31,
         31,
         {setupQueueSizes, setupMode, setupTimeouts},
         1},
        {"a pending setup request",
         [](qelva::sim::ScriptedDriver &d) { d.next(setupMode).pend(); },
         997,
         997,
         {setupQueueSizes, setupMode},
         1},
        {"status fails",
         [](qelva::sim::ScriptedDriver &d) { d.next(statusCode).fail(0xE0000004); },
         0xE0000004,
         0xE0000004,
         {setupQueueSizes, setupMode, setupTimeouts, statusCode},
         1},
        {"status fails with 22",
         [](qelva::sim::ScriptedDriver &d) { d.next(statusCode).fail(22); },
         21,
         21,
         {setupQueueSizes, setupMode, setupTimeouts, statusCode},
         1},
        {"driver 0x1FFF",
         [](qelva::sim::ScriptedDriver &d) {
             // One below 0x2000, the lowest version accepted, so all four requests succeed and the
             // open still fails on the version check.
             d.next(statusCode).replyRecord(statusReplyWithVersion(0x1FFF));
         },
         0xE0000012,
         0xE0000012,
         {setupQueueSizes, setupMode, setupTimeouts, statusCode},
         1},
        {"status returns no bytes",
         [](qelva::sim::ScriptedDriver &d) { d.next(statusCode).reply({}); },
         0xE0000012,
         0xE0000012,
         {setupQueueSizes, setupMode, setupTimeouts, statusCode},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver->clearRequests();
        // The cases share one driver whose cleanup count keeps growing, so each case is judged by
        // the difference.
        size_t cleanupsBefore = driver->cleanups();
        c.script(*driver);
        QelvaHandle handle = nullptr;
        EXPECT_EQ(open(&handle), c.result);
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
        EXPECT_EQ(qelva::os::GetLastError(), c.lastError) << "the untranslated reason";
        EXPECT_EQ(driver->codes(), c.codes) << "nothing after the failed step";
        EXPECT_EQ(driver->cleanups() - cleanupsBefore, c.cleanups) << "the device object is closed";
        EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore) << "the block is freed";
        // Of these cases just the pended mode request could still be waiting, and it must not
        // carry over into the next case.
        driver->release(10);
    }
}

TEST_F(OpenSequence, ADriverOfExactlyTheLowestVersionIsAccepted) {
    // Together with the refused 0x1FFF this fixes the bound as inclusive.
    driver->next(statusCode).replyRecord(statusReplyWithVersion(0x2000));
    QelvaHandle handle = nullptr;
    ASSERT_EQ(open(&handle), QELVA_SUCCESS);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(OpenSequence, AStatusReplyShorterThanTheRecordIsConvertedAllTheSame) {
    DriverStatusReply reply = statusReplyWithVersion(0x2001);
    // The version sits at offset 8 and is two bytes wide, so 10 bytes end exactly behind it; the
    // other 30 of the 40 never arrive.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(&reply),
                               reinterpret_cast<uint8_t *>(&reply) + 10);
    driver->next(statusCode).reply(bytes);
    QelvaHandle handle = nullptr;
    ASSERT_EQ(open(&handle), QELVA_SUCCESS) << "version 0x2001 arrived in the first 10 bytes";
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(OpenSequence, TwoOpensOfOneNetGiveTwoHandlesWithTheirOwnDeviceObjects) {
    QelvaHandle first = nullptr;
    QelvaHandle second = nullptr;
    ASSERT_EQ(open(&first), QELVA_SUCCESS);
    ASSERT_EQ(open(&second), QELVA_SUCCESS);
    EXPECT_NE(first, second);
    // Distinct blocks alone would not be enough: if both shared one device object, closing the
    // first handle would cut off the second.
    EXPECT_NE(static_cast<HandleBlock *>(first)->deviceHandle,
              static_cast<HandleBlock *>(second)->deviceHandle);
    EXPECT_EQ(driver->opens(), 2u);
    EXPECT_EQ(canClose(first), QELVA_SUCCESS);
    EXPECT_EQ(canClose(second), QELVA_SUCCESS);
    EXPECT_EQ(driver->cleanups(), 2u);
}

TEST_F(OpenSequence, ASetupRequestThatFailsWithoutAReasonDoesNotPassForASuccess) {
    // Lets one DeviceIoControl call through and fails the next with last error 0, so the queue
    // sizes succeed and the mode request fails. A result copied straight from the last error would
    // be 0, which reads as success.
    qelva::emu::failCall(qelva::emu::Call::DeviceIoControl, 0, 1, 1);
    QelvaHandle handle = nullptr;
    EXPECT_EQ(open(&handle), QELVA_OPERATION_ABORTED);
    EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
    EXPECT_EQ(driver->cleanups(), 1u);
}

TEST_F(OpenSequence, NoMemoryIsLeftAfterAnyFailedOpen) {
    QelvaHandle warmup = openOrFail(); // this thread's context now exists
    ASSERT_EQ(canClose(warmup), QELVA_SUCCESS);
    // Both baselines are taken after the warmup, so they include this thread's context. Without
    // it, the case that reaches the status query would create the context and look like a leak.
    long local = qelva::emu::liveLocalAllocations();
    long objects = qelva::emu::liveKernelObjects();
    struct Case {
        qelva::emu::Call call;
        qelva::os::DWORD code;
        // How many calls of this kind succeed before the one that fails: with 0 the queue sizes
        // fail, with 3 the status query does.
        uint32_t successesFirst;
    };
    // The device object's open, each setup request and the status query.
    const Case cases[] = {{qelva::emu::Call::CreateFileA, 5, 0},
                          {qelva::emu::Call::DeviceIoControl, 22, 0},
                          {qelva::emu::Call::DeviceIoControl, 87, 1},
                          {qelva::emu::Call::DeviceIoControl, 1, 2},
                          {qelva::emu::Call::DeviceIoControl, 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(qelva::emu::callName(c.call));
        SCOPED_TRACE(c.successesFirst);
        qelva::emu::failCall(c.call, c.code, c.successesFirst, 1);
        QelvaHandle handle = nullptr;
        EXPECT_EQ(open(&handle), translate(c.code));
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE);
        // Cleared before the next case, so that a fault the open did not reach cannot strike
        // there.
        qelva::emu::clearFaults();
        EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
        EXPECT_EQ(qelva::emu::liveLocalAllocations(), local);
        EXPECT_EQ(qelva::emu::liveKernelObjects(), objects);
    }
    // This thread already has its context, so a CreateEventA fault would not be met here. A new
    // thread has none, and its status query has to create the event after the three setup requests
    // have gone through.
    std::thread fresh([&] {
        qelva::emu::failCall(qelva::emu::Call::CreateEventA, 1450, 0, 1);
        QelvaHandle handle = nullptr;
        EXPECT_EQ(open(&handle), 1450u) << "the status query could not make a context";
        qelva::emu::clearFaults();
        // Checked inside the thread, so a record allocated before the event failed must have been
        // freed by the failing call itself and not by the thread's end.
        EXPECT_EQ(qelva::emu::liveLocalAllocations(), local);
    });
    fresh.join();
    EXPECT_EQ(qelva::handleBlocksInUse(), blocksBefore);
    EXPECT_EQ(qelva::emu::liveKernelObjects(), objects);
}

} // namespace
} // namespace qelva::test
