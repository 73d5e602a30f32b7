// The request channel: one context per thread for its life, waits for
// pending requests, completions that never mix between threads, and a
// context that could not be made being tried again.
#include "device_fixture.h"
#include "os.h"

#include <thread>

namespace qelva::test {
namespace {

using RequestChannel = DeviceTest;

TEST_F(RequestChannel, AThreadsRequestsShareOneContextOnEveryHandle) {
    QelvaHandle first = openOrFail();
    QelvaHandle second = openOrFail();
    StatusRecord status{};
    // Two calls on one handle, one on the other, then one from a second thread give requests 0 to
    // 3. Both opens cleared the driver's list, so nothing comes before them.
    ASSERT_EQ(canStatus(first, &status), QELVA_SUCCESS);
    ASSERT_EQ(canStatus(first, &status), QELVA_SUCCESS);
    ASSERT_EQ(canStatus(second, &status), QELVA_SUCCESS);
    const void *otherThreadsRecord = nullptr;
    std::thread other([&] {
        StatusRecord mine{};
        EXPECT_EQ(canStatus(first, &mine), QELVA_SUCCESS);
    });
    other.join();
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0].overlapped, nullptr);
    EXPECT_EQ(requests[1].overlapped, requests[0].overlapped);
    EXPECT_EQ(requests[2].overlapped, requests[0].overlapped)
        << "the same record on another handle";
    otherThreadsRecord = requests[3].overlapped;
    // The first thread's context is alive all along, so a different address is certain to mean a
    // different record and the other thread's cannot be a reused one.
    EXPECT_NE(otherThreadsRecord, requests[0].overlapped) << "another thread has its own";
    EXPECT_NE(requests[3].thread, requests[0].thread);
    EXPECT_EQ(canClose(first), QELVA_SUCCESS);
    EXPECT_EQ(canClose(second), QELVA_SUCCESS);
}

TEST_F(RequestChannel, APendingRequestIsWaitedForAndGivesTheCompletionsCount) {
    QelvaHandle handle = openOrFail();
    DriverStatusReply reply = statusReplyWithVersion(0x2468);
    driver->next(statusCode).replyRecord(reply).pend();
    // Starts at a value that is not success, so a result still unset can be told from a finished
    // call.
    QelvaResult result = 1;
    StatusRecord status{};
    // canStatus blocks until the pended request completes, so it needs its own thread while this
    // one does the release.
    std::thread caller([&] { result = canStatus(handle, &status); });
    ASSERT_TRUE(driver->waitForWaiting(1));
    EXPECT_EQ(result, 1u) << "still waiting in the driver";
    EXPECT_EQ(driver->release(), 1u);
    caller.join();
    EXPECT_EQ(result, QELVA_SUCCESS);
    // The standing reply carries 0x2000, so 0x2468 shows that the pended request's own reply was
    // converted after the wait.
    EXPECT_EQ(status.driverVersion, 0x2468);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(RequestChannel, TwoThreadsOnOneHandleEachGetTheirOwnCompletion) {
    QelvaHandle handle = openOrFail();
    constexpr uint32_t readCode = 0x8000202C;
    // A standing answer and not a one-time one, because both readers' requests have to pend.
    driver->onCode(readCode).pend();
    FrameRecord frames[2][8];
    int32_t counts[2] = {8, 8};
    QelvaResult results[2] = {1, 1};
    std::thread readers[2];
    for (int i = 0; i < 2; ++i)
        readers[i] =
            std::thread([&, i] { results[i] = canRead(handle, frames[i], &counts[i], nullptr); });
    ASSERT_TRUE(driver->waitForWaiting(2));
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].overlapped, requests[1].overlapped) << "each thread's own record";
    // Either thread may reach the driver first, so the request's thread id tells which reader owns
    // the oldest one. This has to be worked out before the joins, as a joined std::thread no
    // longer has its id.
    int firstReader = requests[0].thread == readers[0].get_id() ? 0 : 1;
    // The driver completes with a byte count and a record is 16 bytes, so 80 bytes give 5 and 48
    // give 3. The counts differ from each other and from the 8 passed in, so mixed-up completions
    // or untouched counts would show.
    ASSERT_TRUE(driver->completeOldest(0, 80)); // the first request: 5 records
    ASSERT_TRUE(driver->completeOldest(0, 48)); // the second: 3 records
    for (auto &reader : readers)
        reader.join();
    EXPECT_EQ(results[0], QELVA_SUCCESS);
    EXPECT_EQ(results[1], QELVA_SUCCESS);
    EXPECT_EQ(counts[firstReader], 5);
    EXPECT_EQ(counts[1 - firstReader], 3);
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(RequestChannel, AContextThatCannotBeMadeSendsNothingAndIsTriedAgain) {
    QelvaHandle handle = openOrFail();
    struct Case {
        qelva::emu::Call call;
        qelva::os::DWORD code;
    };
    // The three steps in making a context, each failed on its own. By the time TlsSetValue fails,
    // a record and an event already exist.
    const Case cases[] = {{qelva::emu::Call::LocalAlloc, 8},
                          {qelva::emu::Call::CreateEventA, 1450},
                          {qelva::emu::Call::TlsSetValue, 1450}};
    for (const Case &c : cases) {
        SCOPED_TRACE(qelva::emu::callName(c.call));
        driver->clearRequests();
        // Each case needs a thread without a context; the main thread got one when it opened the
        // handle, and would skip these calls.
        std::thread fresh([&] {
            // The fault strikes once, so the second canStatus below can build the context. If the
            // failure were remembered for the thread, that call would fail as well.
            qelva::emu::failCall(c.call, c.code, 0, 1);
            StatusRecord status{};
            EXPECT_EQ(canStatus(handle, &status), c.code) << "untranslated";
            EXPECT_TRUE(driver->requests().empty()) << "nothing was sent";
            EXPECT_EQ(canStatus(handle, &status), QELVA_SUCCESS) << "the next request tries again";
            EXPECT_EQ(driver->requests().size(), 1u);
        });
        fresh.join();
        qelva::emu::clearFaults();
    }
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

TEST_F(RequestChannel, TheDriversReasonPassesUnchangedExceptBadCommand) {
    QelvaHandle handle = openOrFail();
    // 22 and 21 both come out as 21, so a caller cannot tell them apart. The other codes,
    // including those from 0xE0000001 up, must come back bit for bit.
    const std::pair<uint32_t, QelvaResult> reasons[] = {{22, 21},
                                                        {21, 21},
                                                        {38, 38},
                                                        {995, 995},
                                                        {0xE0000001, 0xE0000001},
                                                        {0xE0000080, 0xE0000080}};
    for (const auto &[reason, result] : reasons) {
        SCOPED_TRACE(reason);
        driver->next(statusCode).fail(reason);
        StatusRecord status{};
        EXPECT_EQ(canStatus(handle, &status), result);
    }
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
}

} // namespace
} // namespace qelva::test
