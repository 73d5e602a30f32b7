// The control commands over the simulated device through the real qelva.dll:
// every command of the table reaches the driver with the lengths it expects,
// replies of another length are refused, and a failed command gives its
// result with the driver's reason as the last-error value.
#include "sim_device_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace qelva::test {
namespace {

constexpr uint32_t net = firstNet + 2;

// The commands with the control code each reaches and its reply length.
struct Command {
    // Passed to canIoctl.
    uint32_t number;
    // What the control rules match on; 11 and 12 share one, as do 52 and 0x8034.
    uint32_t code;
    // Bytes the driver must report; 0 means the command expects no reply.
    uint32_t reply;
};

const Command commands[] = {
    {1, 0x80002050, 0},       {2, 0x80002054, 4},       {3, 0x80002058, 4},
    {4, 0x8000205C, 4},       {5, 0x80002060, 0},       {6, 0x80002064, 4},
    {7, 0x80002230, 8},       {8, 0x8000222C, 8},       {9, 0x80002204, 0},
    {10, 0x80002208, 0},      {11, 0x80002070, 0},      {12, 0x80002070, 0},
    {13, 0x8000220C, 0},      {14, 0x8000221C, 0},      {15, 0x80002214, 0},
    {16, 0x80002210, 0},      {17, 0x80002218, 0},      {18, 0x80002254, 0},
    {19, 0x8000223C, 0},      {20, 0x80002240, 0},      {21, 0x80002238, 0},
    {22, 0x8000225C, 0},      {23, 0x80002260, 4},      {24, 0x80002268, 80},
    {25, 0x80002270, 4},      {26, 0x80002264, 40},     {28, 0x80002078, 0},
    {29, 0x80002250, 256},    {30, 0x80002248, 0},      {31, 0x8000224C, 0},
    {32, 0x800022AC, 4},      {33, 0x800022B0, 0},      {34, 0x800022B4, 128},
    {35, 0x800022B8, 0},      {36, 0x800022BC, 0},      {37, 0x800022C0, 0},
    {38, 0x800022C4, 0},      {48, 0x80002290, 0},      {49, 0x80002294, 4},
    {50, 0x80002298, 0},      {51, 0x8000229C, 4},      {52, 0x80002094, 4},
    {64, 0x800020A4, 4},      {65, 0x800020A0, 0},      {0x8001, 0x80002020, 0},
    {0x8002, 0x800021E4, 0},  {0x8003, 0x8000200C, 0},  {0x8004, 0x80002048, 4},
    {0x8005, 0x80002008, 0},  {0x8006, 0x80002200, 40}, {0x8007, 0x8000203C, 0},
    {0x8008, 0x80002018, 0},  {0x800D, 0x80002234, 4},  {0x800E, 0x80002244, 508},
    {0x800F, 0x80002074, 0},  {0x801B, 0x8000228C, 0},  {0x8023, 0x80002098, 0},
    {0x8024, 0x8000209C, 24}, {0x8034, 0x80002094, 4},  {0x8035, 0x800022A0, 24},
    {0x8036, 0x800022A4, 40},
};

// Each test gets a new fixture, and so a net reset by the NetControl member before SetUp opens it
// through the library. TearDown also runs when SetUp stopped at a failed assertion, which is why
// it checks the handle for null.
class SimDeviceCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qelva().canClose) << "qelva.dll not loaded or incomplete";
        ASSERT_TRUE(control.opened()) << "no simulated device on net " << net;
        handle = openNet(net);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        // Comes before the close, so that canClose does not meet a request a test left pending.
        control.release(statusCancelled);
        if (handle)
            qelva().canClose(handle);
    }
    // A buffer large enough for every command, its status request words set.
    uint8_t *freshArgument() {
        std::memset(argument, 0, sizeof argument);
        // On this little-endian platform byte 4 makes the second 32-bit word 4 and leaves the
        // first 0.
        argument[4] = 4;
        return argument;
    }
    NetControl control{net};
    QelvaHandle handle = nullptr;
    // The longest reply in the table is 508 bytes, for 0x800E, so 512 holds each of them.
    alignas(8) uint8_t argument[512];
};

TEST_F(SimDeviceCommands, EveryCommandIsAnsweredWithItsReplyLength) {
    for (const Command &command : commands) {
        SCOPED_TRACE(command.number);
        EXPECT_EQ(qelva().canIoctl(handle, command.number, freshArgument()), 0u);
    }
}

TEST_F(SimDeviceCommands, ReplyOfAnotherLengthIsRefused) {
    for (const Command &command : commands) {
        // Besides having no reply to get wrong, a length of 0 would make reply - 1 wrap round to
        // 0xFFFFFFFF.
        if (command.reply == 0)
            continue;
        // An empty reply and one a single byte short: for command 2, which expects 4, the lengths
        // are 0 and 3. Each rule covers one request and is used up by the canIoctl that follows
        // it, so nothing carries over to the next round.
        for (uint32_t length : {0u, command.reply - 1}) {
            SCOPED_TRACE(command.number);
            SCOPED_TRACE(length);
            ASSERT_TRUE(control.replyLength(command.code, length));
            EXPECT_EQ(qelva().canIoctl(handle, command.number, freshArgument()), 87u);
        }
    }
}

// Commands without a reply take any count the driver reports.
TEST_F(SimDeviceCommands, CommandsWithoutReplyIgnoreTheCount) {
    ASSERT_TRUE(control.replyLength(0x80002060, 0));
    EXPECT_EQ(qelva().canIoctl(handle, 5, freshArgument()), 0u);
    // The table gives this code a reply length of 0, yet a reported count of 2 still counts as
    // success.
    ASSERT_TRUE(control.replyLength(0x8000200C, 2));
    EXPECT_EQ(qelva().canIoctl(handle, QELVA_CMD_SET_BAUDRATE, freshArgument()), 0u);
}

// Tries two kinds of driver status on every command. The platform turns 0xC0000184 into last error
// 22, and the library's own result for it is 21. 0xE0000013 has the bit that marks a code as not
// the platform's, so it passes through unchanged and is both the result and the last error.
TEST_F(SimDeviceCommands, EveryFailedCommandGivesItsResultAndLastError) {
    for (const Command &command : commands) {
        SCOPED_TRACE(command.number);
        ASSERT_TRUE(control.fail(command.code, statusBadCommand));
        SetLastError(untouched);
        EXPECT_EQ(qelva().canIoctl(handle, command.number, freshArgument()), 21u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));
        ASSERT_TRUE(control.fail(command.code, 0xE0000013));
        EXPECT_EQ(qelva().canIoctl(handle, command.number, freshArgument()), 0xE0000013u);
        EXPECT_EQ(GetLastError(), DWORD(0xE0000013));
    }
}

// Refused before any request: the last-error value stays as it was.
TEST_F(SimDeviceCommands, RefusedCommandsSendNothingAndLeaveTheLastError) {
    // A standing failure for every code: a request that did reach the driver would come back as 21
    // with last error 22. Getting 87 with the last error untouched therefore shows that the
    // library refused the command by itself.
    ASSERT_TRUE(control.fail(QELVASIM_ANY_CODE, statusBadCommand, QELVASIM_ALWAYS));
    // These numbers lie just outside the table's runs: 39 follows 38, 66 follows 65, 0x8000 comes
    // before 0x8001, and 0x8037 follows 0x8036.
    for (uint32_t number : {0u, 39u, 66u, 0x8000u, 0x8009u, 0x8037u}) {
        SCOPED_TRACE(number);
        SetLastError(untouched);
        EXPECT_EQ(qelva().canIoctl(handle, number, freshArgument()), 87u);
        EXPECT_EQ(GetLastError(), untouched);
    }
    SetLastError(untouched);
    // Command 2 is in the table, so here it is the null argument that is refused.
    EXPECT_EQ(qelva().canIoctl(handle, 2, nullptr), 87u);
    uint32_t device = 0;
    // Succeeds under the standing failure, so the answer comes from the library without a request.
    EXPECT_EQ(qelva().canIoctl(handle, QELVA_CMD_GET_DEVICE_HANDLE, &device), 0u);
    EXPECT_NE(device, 0u);
    EXPECT_EQ(GetLastError(), untouched);
    // The rule answered nothing: every request above stayed in the library.
    ASSERT_TRUE(control.reset());
    StatusRecord status{};
    EXPECT_EQ(qelva().canStatus(handle, &status), 0u);
}

// canIoctl blocks until the driver completes the request, so it runs on a second thread while this
// one releases it. The status given to release() must come back as both result and last error.
TEST_F(SimDeviceCommands, CommandLeftPendingEndsWithTheDriversCompletion) {
    ASSERT_TRUE(control.leavePending(0x80002054));
    uint32_t result = 0;
    DWORD reason = 0;
    std::thread waiter([&] {
        uint32_t value = 0;
        result = qelva().canIoctl(handle, 2, &value);
        // Read on the waiter, because the last-error value belongs to the thread that made the
        // call.
        reason = GetLastError();
    });
    // Gives the waiter time to get its request to the driver, since release() completes only
    // requests that are already pending.
    Sleep(100);
    ASSERT_TRUE(control.release(0xE0000013));
    // After the join, result and reason can be read here without a race.
    waiter.join();
    EXPECT_EQ(result, 0xE0000013u);
    EXPECT_EQ(reason, 0xE0000013u);
}

TEST_F(SimDeviceCommands, BitRatesSetAreReadBack) {
    EXPECT_EQ(qelva().canSetBaudrate(handle, 500000), 0u);
    uint32_t rate = 0;
    EXPECT_EQ(qelva().canGetBaudrate(handle, &rate), 0u);
    EXPECT_EQ(rate, 500000u);
    QelvaBaudrateX wide{1, 500000, 2000000, {0, 0, 0}};
    EXPECT_EQ(qelva().canSetBaudrateX(handle, &wide), 0u);
    // Starts zeroed, so the 2000000 checked below can only have come from the call.
    QelvaBaudrateX back{};
    EXPECT_EQ(qelva().canGetBaudrateX(handle, &back), 0u);
    EXPECT_EQ(back.dataRate, 2000000u);
}

// The record is filled from two sides: the version and build text are the library's, while the
// head carries the net number. Both must survive in the one answer.
TEST_F(SimDeviceCommands, InformationKeepsTheLibrarysFields) {
    QelvaInfoRecord info{};
    EXPECT_EQ(qelva().canIoctl(handle, QELVA_CMD_GET_INFO, &info), 0u);
    EXPECT_EQ(info.libraryVersion, LIBRARY_VERSION);
    EXPECT_NE(info.buildText[0], 0);
    uint16_t replyNet = 0;
    // Copies the first two bytes of head, which hold 0xE2 for this net, without assuming any
    // alignment.
    std::memcpy(&replyNet, info.head, sizeof replyNet);
    EXPECT_EQ(replyNet, net);
}

TEST_F(SimDeviceCommands, FilterEntryPointsReachTheDriver) {
    EXPECT_EQ(qelva().canIdAdd(handle, 0x123), 0u);
    uint32_t count = 16;
    EXPECT_EQ(qelva().canIdRegionAdd(handle, 0x200, &count), 0u);
    // Set only after the first region call has succeeded, and good for one request, so it hits
    // just the second one.
    ASSERT_TRUE(control.fail(0x80002074, statusBadCommand));
    // Set to 16 again so that the 0 expected at the end shows that the failing call itself cleared
    // the count.
    count = 16;
    SetLastError(untouched);
    EXPECT_EQ(qelva().canIdRegionAdd(handle, 0x200, &count), 21u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));
    EXPECT_EQ(count, 0u);
}

} // namespace
} // namespace qelva::test
