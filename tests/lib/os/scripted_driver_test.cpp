// The scripted driver: what it records, and each kind of answer it plays.
#include "os_test_support.h"
#include "qelva.h"
#include "scripted_driver.h"

#include <thread>

namespace {

using qelva::test::OverlappedRecord;

// Plays requests against the scripted driver and looks at both sides: what the caller got back and
// what the driver recorded. Answers are set up first, with onCode() for a standing answer to one
// code, next() for a single use and byDefault() for codes that have neither. An answer may pend,
// and such a request ends through release() or when its handle is closed. That end writes to the
// caller's record and buffer, so both must still exist then, which is why several tests close the
// handle themselves.
constexpr uint32_t kStatusCode = 0x80002200;
constexpr uint32_t kModeCode = 0x80002010;
constexpr uint32_t kReadCode = 0x8000202C;

class ScriptedDriverTest : public qelva::test::OpenDeviceTest {
  protected:
    ScriptedDriverTest() : OpenDeviceTest(0xAB) {}
    // One record serves as input and output, so bytes the driver does not write keep the request's
    // values. Clearing it first keeps an earlier reply from showing through.
    qelva::os::BOOL status(DriverStatusReply &reply, qelva::os::DWORD &bytes) {
        reply = DriverStatusReply{};
        reply.request4 = 4;
        return qelva::os::DeviceIoControl(device, kStatusCode, &reply, sizeof reply, &reply,
                                          sizeof reply, &bytes, nullptr);
    }
};

// The net is written twice, in upper-case hexadecimal without leading zeros: 10 gives A and A, 255
// gives FF and FF. No device is needed, so the fixture is not used.
TEST(ScriptedDriverPath, FormatsNetsAsTheDriverNamesThem) {
    EXPECT_EQ(qelva::sim::devicePath(0), "\\\\.\\CAN0\\0");
    EXPECT_EQ(qelva::sim::devicePath(10), "\\\\.\\CANA\\A");
    EXPECT_EQ(qelva::sim::devicePath(255), "\\\\.\\CANFF\\FF");
}

TEST_F(ScriptedDriverTest, RecordsEveryRequest) {
    uint8_t input[3] = {5, 6, 7};
    uint8_t output[12];
    OverlappedRecord record;
    qelva::os::DWORD bytes = 0;
    qelva::os::DeviceIoControl(device, kModeCode, input, sizeof input, nullptr, 0, &bytes, nullptr);
    qelva::os::DeviceIoControl(device, kReadCode, nullptr, 0, output, sizeof output, &bytes,
                               record.get());
    // Joined before the list is read, which fixes the order of the three entries.
    std::thread other([this, &bytes] {
        qelva::os::DeviceIoControl(device, kStatusCode, nullptr, 0, nullptr, 0, &bytes, nullptr);
    });
    other.join();

    std::vector<qelva::sim::RecordedRequest> seen = driver.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].controlCode, kModeCode);
    EXPECT_EQ(seen[0].input, (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_EQ(seen[0].outputLength, 0u);
    EXPECT_EQ(seen[0].overlapped, nullptr);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].controlCode, kReadCode);
    EXPECT_TRUE(seen[1].input.empty());
    EXPECT_EQ(seen[1].outputLength, sizeof output);
    EXPECT_EQ(seen[1].overlapped, record.get());
    EXPECT_NE(seen[2].thread, std::this_thread::get_id());
    // The instance tells openings apart, not threads: these two requests came from different
    // threads over one handle. The second opening below must get another value.
    EXPECT_EQ(seen[0].instance, seen[2].instance);
    EXPECT_EQ(driver.codes(), (std::vector<uint32_t>{kModeCode, kReadCode, kStatusCode}));

    qelva::os::HANDLE second = qelva::test::openDevice(driver.path());
    qelva::os::DeviceIoControl(second, kModeCode, nullptr, 0, nullptr, 0, &bytes, nullptr);
    EXPECT_NE(driver.requests().back().instance, seen[0].instance);
    qelva::os::CloseHandle(second);
    // One opening by the fixture and one by this test.
    EXPECT_EQ(driver.opens(), 2u);
    driver.clearRequests();
    EXPECT_TRUE(driver.requests().empty());
}

TEST_F(ScriptedDriverTest, StatusRepliesWithAChosenDriverVersion) {
    for (uint16_t version : {uint16_t{0x1FFF}, uint16_t{0x2000}}) {
        DriverStatusReply scripted{};
        scripted.driverVersion = version;
        // In the second pass this replaces the standing answer of the first, or the old version
        // would come back.
        driver.onCode(kStatusCode).replyRecord(scripted).count(40);
        DriverStatusReply reply;
        qelva::os::DWORD bytes = 0;
        EXPECT_TRUE(status(reply, bytes));
        EXPECT_EQ(bytes, 40u);
        EXPECT_EQ(reply.driverVersion, version);
    }
}

TEST_F(ScriptedDriverTest, AShortReplyLeavesTheRestOfTheBuffer) {
    // Ten bytes: the last two, 0x34 and 0x12 at offset 8, read as 0x1234 in little-endian order.
    driver.onCode(kStatusCode).reply({0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x34, 0x12});
    DriverStatusReply reply;
    qelva::os::DWORD bytes = 0;
    EXPECT_TRUE(status(reply, bytes));
    EXPECT_EQ(bytes, 10u);
    EXPECT_EQ(reply.driverVersion, 0x1234);
    EXPECT_EQ(reply.replyWordB, 0); // still the request's value
}

TEST_F(ScriptedDriverTest, ACountCanDifferFromTheBytesWritten) {
    // Two bytes are written but 20 are reported, so a test can play a driver whose count does not
    // match its data.
    driver.onCode(kStatusCode).reply({1, 2}).count(20);
    DriverStatusReply reply;
    qelva::os::DWORD bytes = 0;
    EXPECT_TRUE(status(reply, bytes));
    EXPECT_EQ(bytes, 20u);
}

TEST_F(ScriptedDriverTest, Error22FromAnyRequest) {
    // No code has an answer of its own here, so the default serves all four.
    driver.byDefault().fail(qelva::os::ERROR_BAD_COMMAND);
    for (uint32_t code : {kStatusCode, kModeCode, kReadCode, 0x800022C4u}) {
        qelva::os::DWORD bytes = 1;
        EXPECT_FALSE(
            qelva::os::DeviceIoControl(device, code, nullptr, 0, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_BAD_COMMAND);
    }
}

TEST_F(ScriptedDriverTest, OneShotAnswersComeFirstInOrderThenTheStandingOne) {
    // Set before the single-use answers yet played after them: the order of set-up does not matter
    // between the two kinds.
    driver.onCode(kModeCode).fail(5);
    driver.next(kModeCode).fail(22);
    driver.next(kModeCode);
    // 22 comes from the first next(), 0 from the second, which was given no outcome and so
    // succeeds, and then 5 from the standing answer as often as asked.
    const qelva::os::DWORD expected[] = {22, 0, 5, 5};
    for (qelva::os::DWORD error : expected) {
        // The success in second place shows as 0 only because the error is cleared before each
        // request.
        qelva::os::SetLastError(0);
        qelva::os::DWORD bytes = 0;
        qelva::os::DeviceIoControl(device, kModeCode, nullptr, 0, nullptr, 0, &bytes, nullptr);
        EXPECT_EQ(qelva::os::GetLastError(), error);
    }
    // Other codes get the default: success, no bytes.
    qelva::os::DWORD bytes = 9;
    EXPECT_TRUE(
        qelva::os::DeviceIoControl(device, kReadCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(bytes, 0u);
}

TEST_F(ScriptedDriverTest, APendingSetupRequestFailsWith997) {
    driver.next(kModeCode).pend();
    uint32_t mode = 1;
    qelva::os::DWORD bytes = 0;
    // Even without an OVERLAPPED the request fails as pending and is counted as waiting.
    EXPECT_FALSE(qelva::os::DeviceIoControl(device, kModeCode, &mode, sizeof mode, nullptr, 0,
                                            &bytes, nullptr));
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_IO_PENDING);
    EXPECT_EQ(driver.waitingCount(), 1u);
}

TEST_F(ScriptedDriverTest, APendingReadIsReleasedByClosingWith38) {
    driver.onCode(kReadCode).pendUntilClose();
    // A second opening, so that one handle can be closed while a request waits on the other.
    qelva::os::HANDLE reader = qelva::test::openDevice(driver.path());
    OverlappedRecord record;
    uint8_t frames[32];
    qelva::os::DWORD bytes = 0;
    EXPECT_FALSE(qelva::os::DeviceIoControl(reader, kReadCode, nullptr, 0, frames, sizeof frames,
                                            &bytes, record.get()));
    // Closing another opening of the device leaves it waiting.
    qelva::os::DeviceIoControl(device, kReadCode, nullptr, 0, frames, sizeof frames, &bytes,
                               nullptr);
    EXPECT_EQ(driver.waitingCount(), 2u);
    qelva::os::CloseHandle(device);
    // Tells TearDown that the handle is gone; it would otherwise close the same value again.
    device = qelva::os::INVALID_HANDLE_VALUE;
    EXPECT_EQ(driver.waitingCount(), 1u);
    EXPECT_FALSE(record.signalled());
    qelva::os::CloseHandle(reader);
    EXPECT_TRUE(record.signalled());
    // Internal holds the plain Windows error number, 38, once the request has ended.
    EXPECT_EQ(record.record.Internal, qelva::os::ERROR_HANDLE_EOF);
}

TEST_F(ScriptedDriverTest, TheCloseCodeCanBeChosen) {
    // Replaces the end-of-file code that a close otherwise gives to waiting requests.
    driver.setCloseCode(qelva::os::ERROR_OPERATION_ABORTED);
    driver.onCode(kReadCode).pend();
    OverlappedRecord record;
    qelva::os::DWORD bytes = 0;
    qelva::os::DeviceIoControl(device, kReadCode, nullptr, 0, nullptr, 0, &bytes, record.get());
    // Closed here and not left to TearDown, which runs after the local record is destroyed.
    qelva::os::CloseHandle(device);
    device = qelva::os::INVALID_HANDLE_VALUE;
    EXPECT_EQ(record.record.Internal, qelva::os::ERROR_OPERATION_ABORTED);
}

TEST_F(ScriptedDriverTest, ReleaseTakesTheOldestFirstAndOnlyWhatWaitsForRelease) {
    // A request under pend() can be ended by release(), one under pendUntilClose() only by the
    // close, so the second of these three must be passed over below. The reply and count are what
    // a released request completes with.
    driver.next(kReadCode).pend().reply({1}).count(1);
    driver.next(kReadCode).pendUntilClose();
    driver.next(kReadCode).pend().reply({3}).count(3);
    OverlappedRecord records[3];
    // One zeroed buffer for each request, so the 3 found later in the third must come from its own
    // reply.
    uint8_t buffers[3][4] = {};
    for (int i = 0; i < 3; ++i) {
        qelva::os::DWORD bytes = 0;
        qelva::os::DeviceIoControl(device, kReadCode, nullptr, 0, buffers[i], 4, &bytes,
                                   records[i].get());
    }
    // Without an argument one request is released, here records[0].
    EXPECT_EQ(driver.release(), 1u);
    EXPECT_TRUE(records[0].signalled());
    EXPECT_FALSE(records[2].signalled());
    // Asks for five, but only the third request still qualifies, so 1 comes back.
    EXPECT_EQ(driver.release(5), 1u);
    EXPECT_EQ(buffers[2][0], 3);
    // InternalHigh carries the scripted count of 3, although the reply has a single byte.
    EXPECT_EQ(records[2].record.InternalHigh, 3u);
    EXPECT_FALSE(records[1].signalled());
    EXPECT_EQ(driver.waitingCount(), 1u);
    qelva::os::CloseHandle(device); // while the waiting request's record still lives
    device = qelva::os::INVALID_HANDLE_VALUE;
    EXPECT_TRUE(records[1].signalled());
}

TEST_F(ScriptedDriverTest, OpensCanBeRefused) {
    // Set only now, because SetUp had to open the fixture's own device first.
    driver.failOpens(qelva::os::ERROR_ACCESS_DENIED);
    EXPECT_EQ(qelva::test::openDevice(driver.path()), qelva::os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(qelva::os::GetLastError(), qelva::os::ERROR_ACCESS_DENIED);
    // An error of 0 lifts the refusal.
    driver.failOpens(0);
    qelva::os::HANDLE admitted = qelva::test::openDevice(driver.path());
    EXPECT_NE(admitted, qelva::os::INVALID_HANDLE_VALUE);
    qelva::os::CloseHandle(admitted);
}

} // namespace
