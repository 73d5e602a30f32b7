// The driver's reason for a failure on every path of the device backend:
// 22 becomes 21, every other code (997 and the product's own included)
// passes unchanged.
#include "transfer_fixture.h"
#include "transfer_table.h"

#include <functional>
#include <string>
#include <thread>

namespace qelva::test {
namespace {

using PathRun =
    std::function<QelvaResult(qelva::sim::ScriptedDriver &, QelvaHandle, qelva::os::DWORD)>;

// One way for a driver error to reach a caller. Running it with a code scripts the driver to fail
// with that code, makes the call and returns what the library reported, while the name labels the
// trace. Each run must finish whatever it starts, threads and pending requests included, because
// the same path is run again for every code on the same handle and driver.
struct ErrorPath {
    std::string name;
    PathRun run;
};

// Each frame transfer in three ways: failed at once on the thread's context,
// failed after a wait on it, and (read and write) failed at once on a
// caller's record.
void addTransferPaths(std::vector<ErrorPath> &paths) {
    // Each lambda keeps its own copy of the table row, since it runs long after this loop has
    // ended.
    for (const Transfer &transfer : allTransfers) {
        paths.push_back(
            {std::string(transfer.name) + " at once",
             [transfer](qelva::sim::ScriptedDriver &driver, QelvaHandle h, qelva::os::DWORD error) {
                 driver.next(transfer.controlCode).fail(error);
                 Bytes buffer = pattern(2 * transfer.recordSize, 1);
                 int32_t count = 2;
                 QelvaResult result = transfer.call(h, buffer.data(), &count, nullptr);
                 // A failed transfer must also set the count to 0, whatever the error code; the 2
                 // passed in must not survive.
                 EXPECT_EQ(count, 0);
                 return result;
             }});
        paths.push_back(
            {std::string(transfer.name) + " after a wait",
             [transfer](qelva::sim::ScriptedDriver &driver, QelvaHandle h, qelva::os::DWORD error) {
                 driver.next(transfer.controlCode).pend();
                 QelvaResult result = QELVA_UNKNOWN;
                 // The call blocks until its request completes, so it needs its own thread while
                 // this one plays the driver's part.
                 std::thread caller([&] {
                     Bytes buffer = pattern(2 * transfer.recordSize, 2);
                     int32_t count = 2;
                     result = transfer.call(h, buffer.data(), &count, nullptr);
                 });
                 // Without this wait completeOldest() could run before the request has arrived and
                 // find nothing to complete, leaving the caller blocked and the join below stuck.
                 EXPECT_TRUE(driver.waitForWaiting(1));
                 EXPECT_TRUE(driver.completeOldest(error, 0));
                 // The join comes before the return because the other thread writes result.
                 caller.join();
                 return result;
             }});
        // The remaining families have no caller's record to pass, so they get only the first two
        // paths.
        if (!takesCallersRecord(transfer.family))
            continue;
        paths.push_back(
            {std::string(transfer.name) + " on the caller's record",
             [transfer](qelva::sim::ScriptedDriver &driver, QelvaHandle h, qelva::os::DWORD error) {
                 driver.next(transfer.controlCode).fail(error);
                 CallerRecord record;
                 Bytes buffer = pattern(2 * transfer.recordSize, 3);
                 int32_t count = 2;
                 return transfer.call(h, buffer.data(), &count, record.get());
             }});
    }
}

std::vector<ErrorPath> errorPaths() {
    std::vector<ErrorPath> paths;
    addTransferPaths(paths);
    paths.push_back(
        {"status", [](qelva::sim::ScriptedDriver &driver, QelvaHandle h, qelva::os::DWORD error) {
             driver.next(statusCode).fail(error);
             StatusRecord status{};
             return canStatus(h, &status);
         }});
    paths.push_back(
        {"ioctl", [](qelva::sim::ScriptedDriver &driver, QelvaHandle h, qelva::os::DWORD error) {
             driver.next(0x80002054).fail(error);
             // Command 2 returns a 4-byte value, so it needs a real argument: a null one would be
             // refused before the driver could fail.
             uint32_t value = 0;
             return canIoctl(h, 2, &value);
         }});
    paths.push_back({"overlapped result on the caller's record",
                     [](qelva::sim::ScriptedDriver &driver, QelvaHandle h, qelva::os::DWORD error) {
                         driver.next(0x8000202C).pend();
                         CallerRecord record;
                         FrameRecord frames[2];
                         int32_t count = 2;
                         // The start only reports that the request is pending. The error appears
                         // when the result is collected, so this path tests the translation in the
                         // overlapped-result function and not in the read.
                         EXPECT_EQ(canRead(h, frames, &count, record.get()), QELVA_IO_PENDING);
                         EXPECT_TRUE(driver.completeOldest(error, 0));
                         return canGetOverlappedResult(h, record.get(), &count, 1);
                     }});
    return paths;
}

// ERROR_NOT_READY is in the list because it is also what the translation produces: 21 must stay 21
// when the driver itself reports it.
const qelva::os::DWORD passedUnchanged[] = {qelva::os::ERROR_IO_PENDING, QELVA_RX_TIMEOUT,
                                            QELVA_CONTR_ERR_PASSIVE,     QELVA_ERROR_LOM,
                                            qelva::os::ERROR_NOT_READY,  QELVA_HANDLE_FORCED_CLOSE};

TEST_F(DeviceHandleTest, EveryPathTurnsBadCommandIntoNotReady) {
    // All paths and codes run on one handle, so this also shows that a failed call leaves the
    // handle usable for the next.
    for (const ErrorPath &path : errorPaths()) {
        SCOPED_TRACE(path.name);
        EXPECT_EQ(path.run(*driver, handle, qelva::os::ERROR_BAD_COMMAND),
                  qelva::os::ERROR_NOT_READY);
        for (qelva::os::DWORD code : passedUnchanged)
            EXPECT_EQ(path.run(*driver, handle, code), code) << code;
        // A request left waiting by one path would be the oldest one and take the completion meant
        // for the next.
        EXPECT_EQ(driver->waitingCount(), 0u);
    }
}

TEST_F(DeviceHandleTest, AFailingCloseTurnsBadCommandIntoNotReady) {
    // Room for the one translated code followed by the whole unchanged list, with its length taken
    // from that list so that a code added there is tested here too.
    qelva::os::DWORD codes[1 + sizeof passedUnchanged / sizeof passedUnchanged[0]];
    codes[0] = qelva::os::ERROR_BAD_COMMAND;
    std::copy(std::begin(passedUnchanged), std::end(passedUnchanged), codes + 1);
    for (qelva::os::DWORD code : codes) {
        SCOPED_TRACE(code);
        QelvaHandle other = openAnother();
        ASSERT_NE(other, nullptr);
        // Read before the close, because the block must not be used through this handle afterwards
        // and the device still has to be closed by hand.
        void *device = static_cast<HandleBlock *>(other)->deviceHandle;
        // The injected failure must be used up by canClose(), since the real CloseHandle() at the
        // end of the loop is expected to succeed.
        qelva::emu::failCall(qelva::emu::Call::CloseHandle, code, 0, 1);
        EXPECT_EQ(canClose(other),
                  code == qelva::os::ERROR_BAD_COMMAND ? qelva::os::ERROR_NOT_READY : code);
        int32_t count = 1;
        FrameRecord frame{};
        // A failed close still gives up the handle: later calls are refused, and a second close
        // cannot be used as a retry.
        EXPECT_EQ(canTake(other, &frame, &count), QELVA_INVALID_HANDLE) << "abandoned";
        EXPECT_EQ(canClose(other), QELVA_INVALID_HANDLE);
        // The device object stays open after a failed close; end it here.
        EXPECT_TRUE(qelva::os::CloseHandle(device));
    }
}

} // namespace
} // namespace qelva::test
