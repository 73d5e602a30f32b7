/*
 * Generates the twelve transfer rows from a single macro list, so that tests can call functions
 * with different record types and parameters through one function type. Expanding the list checks
 * each record's size at compile time, wraps the typed function in an adapter and defines a
 * constant named after the entry. The arrays at the end group these constants for parameterized
 * tests.
 */
#include "transfer_table.h"

namespace qelva::test {
namespace {

// For functions without an overlapped parameter, which includes send as well as take: the last
// argument is accepted and dropped. The lambda captures nothing, which is what lets it convert to
// a plain function pointer.
#define QELVA_TEST_TAKE(fn, Record)                                                                \
    [](QelvaHandle h, void *buffer, int32_t *count, QelvaOverlapped *) {                           \
        return fn(h, static_cast<Record *>(buffer), count);                                        \
    }
#define QELVA_TEST_READ(fn, Record)                                                                \
    [](QelvaHandle h, void *buffer, int32_t *count, QelvaOverlapped *record) {                     \
        return fn(h, static_cast<Record *>(buffer), count, record);                                \
    }

// The sizes are literals so that a changed record layout stops the build. Control codes cannot be
// worked out from another format's: take goes from 0x80002028 to 0x80002068, a step of 0x40, but
// send goes from 0x80002018 to 0x8000207C, a step of 0x64.
#define QELVA_TEST_TRANSFERS(X)                                                                    \
    X(take, take, FrameRecord, 16, 0x80002028, canTake, QELVA_TEST_TAKE, canGetOverlappedResult)   \
    X(read, read, FrameRecord, 16, 0x8000202C, canRead, QELVA_TEST_READ, canGetOverlappedResult)   \
    X(send, send, FrameRecord, 16, 0x80002018, canSend, QELVA_TEST_TAKE, canGetOverlappedResult)   \
    X(write, write, FrameRecord, 16, 0x8000201C, canWrite, QELVA_TEST_READ,                        \
      canGetOverlappedResult)                                                                      \
    X(takeT, take, FrameRecordT, 24, 0x80002068, canTakeT, QELVA_TEST_TAKE,                        \
      canGetOverlappedResultT)                                                                     \
    X(readT, read, FrameRecordT, 24, 0x8000206C, canReadT, QELVA_TEST_READ,                        \
      canGetOverlappedResultT)                                                                     \
    X(sendT, send, FrameRecordT, 24, 0x8000207C, canSendT, QELVA_TEST_TAKE,                        \
      canGetOverlappedResultT)                                                                     \
    X(writeT, write, FrameRecordT, 24, 0x80002080, canWriteT, QELVA_TEST_READ,                     \
      canGetOverlappedResultT)                                                                     \
    X(takeX, take, FrameRecordX, 80, 0x80002084, canTakeX, QELVA_TEST_TAKE,                        \
      canGetOverlappedResultX)                                                                     \
    X(readX, read, FrameRecordX, 80, 0x80002088, canReadX, QELVA_TEST_READ,                        \
      canGetOverlappedResultX)                                                                     \
    X(sendX, send, FrameRecordX, 80, 0x8000208C, canSendX, QELVA_TEST_TAKE,                        \
      canGetOverlappedResultX)                                                                     \
    X(writeX, write, FrameRecordX, 80, 0x80002090, canWriteX, QELVA_TEST_READ,                     \
      canGetOverlappedResultX)

// The adapter's name arrives as an argument and is expanded when the row is rescanned. The first
// entry becomes a check that FrameRecord has 16 bytes, followed by a constant take whose call is a
// lambda around canTake.
#define QELVA_TEST_TRANSFER_ROW(name, family, Record, size, code, fn, adapter, collect)            \
    static_assert(sizeof(Record) == size, #Record " is " #size " bytes");                          \
    constexpr Transfer name{#name, Family::family, size, code, adapter(fn, Record), collect};
QELVA_TEST_TRANSFERS(QELVA_TEST_TRANSFER_ROW)
#undef QELVA_TEST_TRANSFER_ROW

} // namespace

// These lists are written by hand, so a new macro entry is not tested until it is added here and
// the lengths are raised in the header too. The header's extern declarations also give these const
// arrays external linkage.
const Transfer allTransfers[12] = {take,  read,   send,  write, takeT, readT,
                                   sendT, writeT, takeX, readX, sendX, writeX};
const Transfer sendingTransfers[6] = {send, write, sendT, writeT, sendX, writeX};
const Transfer callerRecordTransfers[6] = {read, write, readT, writeT, readX, writeX};

} // namespace qelva::test
