// The Windows plug-in under Wine: two Wine processes on one virtual net,
// the real qelva.dll and qelva_virtual.dll, the real registry (the nets of
// demo/virtual.reg). The program is its own helper: run with "--peer ROLE
// NET" it opens the net and plays that role.
#include "counted_frame.h"
#include "qelva.h"
#include "qelva_virtual.h"

#include <gtest/gtest.h>

#include <windows.h> // before the other system headers, which need its definitions

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using qelva::test::counterOf;
using qelva::test::frame;

constexpr uint32_t FOREVER = 0xFFFFFFFFu;

void admitAll(QelvaHandle handle) {
    // The region runs from id 0 to 0x7FF, which takes in the ids 0x300 to 0x309 and 0x321 that the
    // helper roles send.
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
}

// ---- the helper roles ----------------------------------------------------

int peerMain(const std::string &role, uint32_t net) {
    // The exit code tells the parent which step failed: 2 the open, 3 the send role, 4 the listen
    // role, 5 the burst role, 64 an unknown role.
    QelvaHandle handle = nullptr;
    uint32_t mode = role == "listen" ? QELVA_VIRTUAL_MODE_LISTEN_ONLY : 0;
    if (canOpen(net, mode, 64, 1024, 5000, 5000, &handle) != QELVA_SUCCESS)
        return 2;
    if (role == "send") {
        FrameRecord records[10];
        for (uint32_t i = 0; i < 10; ++i)
            records[i] = frame(0x300 + i, i);
        for (int batch = 0; batch < 10; ++batch) {
            int32_t n = 10;
            // Counters run from 0 to 99 over the ten batches while the ids repeat: batch 3 with i
            // 4 gives id 0x304 and counter 34. The reading test checks exactly this pattern.
            for (uint32_t i = 0; i < 10; ++i)
                records[i] = frame(0x300 + i, batch * 10 + i);
            // n comes back as the number of frames taken, so a short batch counts as a failure
            // too.
            if (canSend(handle, records, &n) != QELVA_SUCCESS || n != 10)
                return 3;
        }
        return 0;
    }
    if (role == "listen") {
        FrameRecord record = frame(1, 0);
        int32_t n = 1;
        return canSend(handle, &record, &n) == QELVA_ERROR_LOM && n == 0 ? 0 : 4;
    }
    if (role == "burst") {
        // The parent ends this role by killing it; reaching the bound is not part of the test.
        for (uint32_t counter = 0; counter < 100000000u; ++counter) {
            FrameRecord record = frame(0x321, counter);
            int32_t n = 1;
            if (canSend(handle, &record, &n) != QELVA_SUCCESS)
                return 5;
        }
        return 0;
    }
    return 64;
}

// ---- the tests -------------------------------------------------------------

struct Child {
    // Zeroed, so that the destructor leaves a process that never started alone.
    PROCESS_INFORMATION process{};
    explicit Child(const std::string &arguments) {
        char program[MAX_PATH];
        GetModuleFileNameA(nullptr, program, sizeof program);
        // The quotes keep a program path with spaces in one argument. With "send 1" the child sees
        // four arguments, the number main() asks for.
        std::string line = "\"" + std::string(program) + "\" --peer " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // The null environment lets the child inherit the namespace variable set by
        // SetUpTestSuite(), which puts it on the same buses as the test.
        CreateProcessA(program, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process);
    }
    ~Child() {
        if (process.hProcess) {
            // Ends a child that still runs, for instance when a failed ASSERT left the test early.
            TerminateProcess(process.hProcess, 9);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
    DWORD wait() {
        WaitForSingleObject(process.hProcess, 30000);
        // If the query fails, 1000 is returned; if the child still runs after 30 seconds, the code
        // is STILL_ACTIVE (259). Neither matches a code the tests expect.
        DWORD code = 1000;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }
};

class WineProcesses : public ::testing::Test {
  protected:
    // Runs once, before the first open and the first child. The tests share this one namespace, so
    // each uses a net of its own, 1 to 5.
    static void SetUpTestSuite() {
        std::string name = "wine-" + std::to_string(GetCurrentProcessId());
        SetEnvironmentVariableA(QELVA_VIRTUAL_NAMESPACE_ENV, name.c_str());
    }
    QelvaHandle open(uint32_t net, uint32_t rxTimeout = 5000) {
        QelvaHandle handle = nullptr;
        EXPECT_EQ(canOpen(net, 0, 64, 1024, 1000, rxTimeout, &handle), QELVA_SUCCESS);
        return handle;
    }
};

// Reads with `read` (canRead or canReadT) until `total` records have come,
// each call taking what has arrived.
template <typename Record, typename Read>
void readAll(QelvaHandle handle, Record *records, int32_t total, Read read) {
    int32_t got = 0;
    while (got < total) {
        // n goes in as the room left and comes back as the number read: with 30 of 100 read, the
        // next call may take up to 70 from records + 30. A failed ASSERT leaves only this
        // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        int32_t n = total - got;
        ASSERT_EQ(read(handle, records + got, &n, nullptr), QELVA_SUCCESS);
        got += n;
    }
}

TEST_F(WineProcesses, FramesFromAnotherProcessArriveInOrder) {
    QelvaHandle mine = open(1);
    // The filter is set before the sender starts. Nothing is read until the sender has exited, so
    // its 100 frames must fit in the receive queue of 1024.
    admitAll(mine);
    Child sender("send 1");
    EXPECT_EQ(sender.wait(), 0u);
    FrameRecordT got[100];
    ASSERT_NO_FATAL_FAILURE(readAll(mine, got, 100, canReadT));
    for (int32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(got[i].id, 0x300u + static_cast<uint32_t>(i) % 10);
        uint32_t counter;
        // The counter lies in the first four data bytes; memcpy needs no alignment there.
        std::memcpy(&counter, got[i].data, 4);
        EXPECT_EQ(counter, static_cast<uint32_t>(i));
    }
    // The OR is zero only when both halves are, so a low half that happens to be zero does not
    // fail the test.
    EXPECT_NE(got[0].timestampLow | got[0].timestampHigh, 0u);
    canClose(mine);
}

TEST_F(WineProcesses, ListenOnlyProcessCannotSend) {
    // The check itself is made in the child, which exits with 0 only if its send was refused and
    // no frame was taken.
    Child listener("listen 2");
    EXPECT_EQ(listener.wait(), 0u);
}

TEST_F(WineProcesses, OverlappedReadCompletesFromAnotherProcessesSend) {
    QelvaHandle mine = open(3, FOREVER);
    admitAll(mine);
    OVERLAPPED record{};
    // A manual-reset event stays signalled after the wait below, so canGetOverlappedResult can
    // still find it set.
    record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FrameRecord got[4];
    int32_t n = 4;
    // The sender starts only further down, so there is nothing to read yet and the read has to
    // stay pending. Until it completes, got, n and record must stay in place.
    ASSERT_EQ(canRead(mine, got, &n, &record), QELVA_IO_PENDING);
    EXPECT_EQ(canGetOverlappedResult(mine, &record, &n, 0), QELVA_IO_INCOMPLETE);
    Child sender("send 3");
    EXPECT_EQ(WaitForSingleObject(record.hEvent, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(canGetOverlappedResult(mine, &record, &n, 1), QELVA_SUCCESS);
    // The read may complete with fewer than the 4 frames asked for; only the first, which opens
    // the sender's first batch, is certain.
    EXPECT_GE(n, 1);
    EXPECT_EQ(got[0].id, 0x300u);
    EXPECT_EQ(sender.wait(), 0u);
    CloseHandle(record.hEvent);
    canClose(mine);
}

TEST_F(WineProcesses, SenderKilledMidBurstBlocksNobody) {
    QelvaHandle mine = open(4);
    admitAll(mine);
    {
        Child burst("burst 4");
        FrameRecord got[64];
        int32_t n = 64;
        // A successful read shows that the burst is under way before it is killed.
        ASSERT_EQ(canRead(mine, got, &n, nullptr), QELVA_SUCCESS);
        TerminateProcess(burst.process.hProcess, 9);
        // Waits until the process is really gone; 9 is the code given to TerminateProcess, so the
        // burst did not end by itself with 0 or 5.
        EXPECT_EQ(burst.wait(), 9u);
    }
    // The next call that takes the bus lock finishes what the killed sender
    // left (it may have died holding it, a batch half delivered).
    QelvaVirtualStats stats{};
    ASSERT_EQ(canIoctl(mine, QELVA_VIRTUAL_CMD_STATS, &stats), QELVA_SUCCESS);
    // Whatever the burst left, in order; then another sender gets through.
    uint32_t next = 0;
    for (;;) {
        FrameRecord got[64];
        int32_t n = 64;
        QelvaResult result = canTake(mine, got, &n);
        if (result == QELVA_MESSAGE_LOST)
            continue;
        ASSERT_EQ(result, QELVA_SUCCESS);
        // The queue is drained to the end, so that the readAll below meets only frames of the new
        // sender.
        if (n == 0)
            break;
        for (int32_t i = 0; i < n; ++i) {
            // Lost frames may leave gaps, but the order must hold: after counter 41 next is 42, so
            // 50 passes and 41 again fails.
            ASSERT_GE(counterOf(got[i]), next);
            next = counterOf(got[i]) + 1;
        }
    }
    Child sender("send 4");
    EXPECT_EQ(sender.wait(), 0u);
    FrameRecord got[100];
    ASSERT_NO_FATAL_FAILURE(readAll(mine, got, 100, canRead));
    EXPECT_EQ(got[0].id, 0x300u);
    canClose(mine);
}

// A mapping of the name the plug-in would use, made by this process with
// garbage in it: the plug-in refuses it at open.
TEST_F(WineProcesses, CorruptSegmentIsRefused) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // TOKEN_USER only points to the SID, which is stored in the same buffer, so the buffer must be
    // larger than the struct.
    BYTE user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
    CloseHandle(token);
    char *sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(user)->User.Sid, &sid));
    char nameSpace[64];
    GetEnvironmentVariableA(QELVA_VIRTUAL_NAMESPACE_ENV, nameSpace, sizeof nameSpace);
    // The final 5 is the net opened below; in process 4242 the name ends in ".wine-4242.5".
    std::string name = std::string("Local\\qelva-virtual.") + sid + "." + nameSpace + ".5";
    // Made as the plug-in makes its own: for this user alone.
    std::string access = std::string("D:P(A;;GA;;;") + sid + ")";
    LocalFree(sid);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        access.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr));
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 65536,
                                        name.c_str());
    LocalFree(attributes.lpSecurityDescriptor);
    ASSERT_NE(mapping, nullptr);
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    std::memset(view, 0x5A, 4096);
    QelvaHandle handle = nullptr;
    // The mapping must still be open during this call, since its name vanishes with the last
    // reference to it.
    EXPECT_EQ(canOpen(5, 0, 16, 16, 0, 0, &handle), QELVA_INVALID_HARDWARE);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

} // namespace

int main(int argc, char **argv) {
    // Tested before gtest starts, since a child that went on from here would run the whole suite
    // and start children of its own.
    if (argc == 4 && std::string(argv[1]) == "--peer")
        return peerMain(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
