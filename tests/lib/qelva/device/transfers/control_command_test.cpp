// The control command operation: every command of the table with its control
// code, buffers and reply check, the special forms, the numbers it refuses,
// and the bit-rate and identifier-filter functions that use it.
#include "transfer_fixture.h"

#include <regex>
#include <string>
#include <thread>

namespace qelva::test {
namespace {

// How a command uses its argument.
enum class Use {
    none,         // no buffers; the argument is ignored
    in,           // the argument is the input
    out,          // the argument receives the reply
    inOut,        // the argument is the input and, in place, the reply
    maskFirst,    // sends {0xFFFFFFFF, value at the argument}
    maskSecond,   // sends {value at the argument, 0xFFFFFFFF}
    splitHalves,  // sends {low half, high half} of the value at the argument
    infoRecord,   // the prepared information record, in and out
    outOrNone,    // out with an argument; the alternate request when null
    deviceHandle, // no request: the device handle is stored at the argument
};

// One row says what the driver must see for a command and what length it must answer with. The
// lengths describe the request and not the caller's argument: the mask and split forms read one
// 4-byte value but send 8 bytes. The rows drive both the checks of accepted commands and, through
// expectedRow(), the choice of numbers that must be refused.
struct ExpectedCommand {
    uint32_t command;
    uint32_t controlCode;
    Use use;
    uint32_t inputLength;
    uint32_t outputLength; // the reply length expected back
};

// Sent by command 24 when its argument is null, in place of the code in its row.
constexpr uint32_t busRequestWithoutBuffers = 0x8000226C;

// The command table as the driver interface defines it.
const ExpectedCommand expectedCommands[] = {
    {1, 0x80002050, Use::none, 0, 0},
    {2, 0x80002054, Use::out, 0, 4},
    {3, 0x80002058, Use::out, 0, 4},
    {4, 0x8000205C, Use::out, 0, 4},
    {5, 0x80002060, Use::in, 4, 0},
    {6, 0x80002064, Use::out, 0, 4},
    {7, 0x80002230, Use::out, 0, 8},
    {8, 0x8000222C, Use::out, 0, 8},
    {9, 0x80002204, Use::none, 0, 0},
    {10, 0x80002208, Use::none, 0, 0},
    {11, 0x80002070, Use::maskFirst, 8, 0},
    {12, 0x80002070, Use::maskSecond, 8, 0},
    {13, 0x8000220C, Use::in, 16, 0},
    {14, 0x8000221C, Use::in, 16, 0},
    {15, 0x80002214, Use::in, 16, 0},
    {16, 0x80002210, Use::in, 16, 0},
    {17, 0x80002218, Use::in, 16, 0},
    {18, 0x80002254, Use::in, 80, 0},
    {19, 0x8000223C, Use::none, 0, 0},
    {20, 0x80002240, Use::none, 0, 0},
    {21, 0x80002238, Use::in, 32, 0},
    {22, 0x8000225C, Use::in, 4, 0},
    {23, 0x80002260, Use::out, 0, 4},
    {24, 0x80002268, Use::outOrNone, 0, 80},
    {25, 0x80002270, Use::out, 0, 4},
    {26, 0x80002264, Use::out, 0, 40},
    {27, 0, Use::deviceHandle, 0, 0},
    {28, 0x80002078, Use::in, 12, 0},
    {29, 0x80002250, Use::infoRecord, 256, 256},
    {30, 0x80002248, Use::in, 80, 0},
    {31, 0x8000224C, Use::in, 80, 0},
    {32, 0x800022AC, Use::out, 0, 4},
    {33, 0x800022B0, Use::in, 4, 0},
    {34, 0x800022B4, Use::inOut, 4, 128},
    {35, 0x800022B8, Use::in, 232, 0},
    {36, 0x800022BC, Use::in, 4, 0},
    {37, 0x800022C0, Use::in, 4, 0},
    {38, 0x800022C4, Use::in, 4, 0},
    {48, 0x80002290, Use::in, 4, 0},
    {49, 0x80002294, Use::out, 0, 4},
    {50, 0x80002298, Use::in, 4, 0},
    {51, 0x8000229C, Use::out, 0, 4},
    {52, 0x80002094, Use::out, 0, 4},
    {64, 0x800020A4, Use::out, 0, 4},
    {65, 0x800020A0, Use::in, 4, 0},
    {0x8001, 0x80002020, Use::in, 16, 0},
    {0x8002, 0x800021E4, Use::in, 4, 0},
    {0x8003, 0x8000200C, Use::in, 4, 0},
    {0x8004, 0x80002048, Use::out, 0, 4},
    {0x8005, 0x80002008, Use::in, 8, 0},
    {0x8006, 0x80002200, Use::inOut, 40, 40},
    {0x8007, 0x8000203C, Use::splitHalves, 8, 0},
    {0x8008, 0x80002018, Use::in, 16, 0},
    {0x800D, 0x80002234, Use::out, 0, 4},
    {0x800E, 0x80002244, Use::inOut, 508, 508},
    {0x800F, 0x80002074, Use::in, 8, 0},
    {0x801B, 0x8000228C, Use::none, 0, 0},
    {0x8023, 0x80002098, Use::in, 24, 0},
    {0x8024, 0x8000209C, Use::out, 0, 24},
    {0x8034, 0x80002094, Use::out, 0, 4},
    {0x8035, 0x800022A0, Use::out, 0, 24},
    {0x8036, 0x800022A4, Use::out, 0, 40},
};

// Returns null for a number that has no row, which is how the refusal test picks the numbers to
// try.
const ExpectedCommand *expectedRow(uint32_t command) {
    for (const ExpectedCommand &row : expectedCommands)
        if (row.command == command)
            return &row;
    return nullptr;
}

// Must stay larger than the longest buffer in the table. With 508 bytes as the longest, at least
// four bytes lie beyond any reply and would show a stray write.
constexpr size_t argumentSize = 512;

// Puts the word together from its lowest byte up, so the bytes 78 56 34 12 give 0x12345678. The
// argument must hold at least four bytes.
uint32_t firstWord(const Bytes &argument) {
    return uint32_t(argument[0]) | uint32_t(argument[1]) << 8 | uint32_t(argument[2]) << 16 |
           uint32_t(argument[3]) << 24;
}

// What the request must carry as input, given the argument before the call.
Bytes expectedInput(const ExpectedCommand &row, const Bytes &argument) {
    switch (row.use) {
    case Use::in:
    case Use::inOut:
        // Only the first inputLength bytes may be sent, although the test's argument is always 512
        // bytes long.
        return Bytes(argument.begin(), argument.begin() + row.inputLength);
    case Use::maskFirst:
        return wordBytes({0xFFFFFFFFu, firstWord(argument)});
    case Use::maskSecond:
        return wordBytes({firstWord(argument), 0xFFFFFFFFu});
    case Use::splitHalves:
        return wordBytes({firstWord(argument) & 0xFFFFu, firstWord(argument) >> 16});
    // Commands without input end up here. The information record does too, but its input is
    // checked by expectPreparedInfoRecord() instead, since the library fills it and the argument's
    // old bytes do not matter.
    default:
        return {};
    }
}

// Covers from up to but not including to; an empty range counts as all zero.
bool allZero(const Bytes &bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// "Mmm d yyyy @ hh:mm:ss with <compiler> (32-Bit)", cut to 63 characters.
void expectBuildTextShape(const std::string &text) {
    // Static, so that the expression is compiled once. A day below 10 has neither a leading zero
    // nor a padding space, and after "with " at least one character other than a space must
    // follow.
    static const std::regex shape("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                  "([1-9]|[12][0-9]|3[01]) [0-9]{4} @ "
                                  "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] with [^ ].*");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_LE(text.size(), 63u);
    static const std::string suffix = " (32-Bit)";
    // A text of 63 characters may have been cut, so its ending proves nothing. A shorter one was
    // not cut and must end with the whole suffix; the length check before it keeps the substr()
    // position from wrapping below zero.
    if (text.size() < 63) {
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    }
}

// The information record as the library prepares it: the library version
// at offset 6, the build text at 148 in a 64-byte field, zeros elsewhere.
void expectPreparedInfoRecord(const Bytes &record) {
    // An assertion and not an expectation, because the checks below index up to byte 255 and would
    // run past the end of a shorter record.
    ASSERT_EQ(record.size(), 256u);
    EXPECT_TRUE(allZero(record, 0, 6));
    // The version is stored low byte first, so 09 50 reads as 0x5009.
    EXPECT_EQ(record[6], 0x09);
    EXPECT_EQ(record[7], 0x50);
    EXPECT_TRUE(allZero(record, 8, 148));
    // Stops at the first zero byte. The allZero() check after it starts from that point, so
    // leftovers behind the terminator are found as well.
    std::string text(reinterpret_cast<const char *>(&record[148]));
    expectBuildTextShape(text);
    EXPECT_TRUE(allZero(record, 148 + text.size(), 256)) << "zero after the text and beyond";
}

// The checks share one cycle: script the driver's answer, make the call, then look at the recorded
// requests and clear them. The clearing matters because expectOneRequest() demands exactly one
// request, and one left over from an earlier call would fail the next check.
class ControlCommandTest : public DeviceHandleTest {
  protected:
    QelvaResult ioctl(uint32_t command, void *argument) {
        return canIoctl(handle, command, argument);
    }
    // One call with a fresh argument; returns the argument as it was before.
    Bytes callWith(const ExpectedCommand &row, Bytes &argument, QelvaResult expected) {
        // The fill depends only on the low byte of the command, so 0x8001 starts from 1. Every
        // call for a row therefore begins with the same argument, which lets checkRequestRow()
        // compare later requests with the bytes saved from its first call.
        argument = pattern(argumentSize, uint8_t(row.command));
        Bytes before = argument;
        EXPECT_EQ(ioctl(row.command, argument.data()), expected);
        return before;
    }
    void expectOneRequest(const ExpectedCommand &row, const Bytes &argumentBefore) {
        std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].controlCode, row.controlCode);
        EXPECT_NE(seen[0].overlapped, nullptr) << "on the thread's context";
        // The caller gave no record, so the request must run on the context that belongs to the
        // calling thread.
        EXPECT_EQ(seen[0].overlapped, threadContext());
        // This input is built by the library and includes a build text that varies, so its shape
        // is checked and not its exact bytes.
        if (row.use == Use::infoRecord)
            expectPreparedInfoRecord(seen[0].input);
        else
            EXPECT_EQ(seen[0].input, expectedInput(row, argumentBefore));
        EXPECT_EQ(seen[0].outputLength, row.outputLength);
        driver->clearRequests();
    }

    void checkDeviceHandleRow(const ExpectedCommand &row);
    void checkRequestRow(const ExpectedCommand &row);
    void checkNullArgument(const ExpectedCommand &row);
};

void ControlCommandTest::checkDeviceHandleRow(const ExpectedCommand &row) {
    // Starts with all bits set so that a call that stores nothing is noticed.
    uint32_t stored = 0xFFFFFFFF;
    EXPECT_EQ(ioctl(row.command, &stored), QELVA_SUCCESS);
    // The argument is a 32-bit word, so only the low 32 bits of the device handle are compared.
    EXPECT_EQ(stored, uint32_t(reinterpret_cast<uintptr_t>(block()->deviceHandle)));
    EXPECT_EQ(ioctl(row.command, nullptr), QELVA_INVALID_PARAMETER);
    EXPECT_TRUE(driver->requests().empty()) << "no request either way";
}

// Goes through four driver answers: a reply of the exact length, one a byte short, one a byte
// long, and a failure. The two wrong lengths apply only to commands with output. After each, the
// request itself must be the same, since the answer is judged only once it has been sent.
void ControlCommandTest::checkRequestRow(const ExpectedCommand &row) {
    Bytes argument;
    const uint32_t replyLength = row.outputLength;
    const Bytes reply = pattern(replyLength, 0xC0);

    // A reply of the expected length (or, without output, any byte count).
    driver->next(row.controlCode).reply(reply).count(replyLength ? replyLength : 3);
    Bytes before = callWith(row, argument, QELVA_SUCCESS);
    expectOneRequest(row, before);
    // The expected argument is its old content with the reply laid over the start. Without output
    // the reply is empty, so the argument must be unchanged; for the information record the
    // 256-byte reply covers everything the library prepared.
    Bytes expectedAfter = before;
    std::copy(reply.begin(), reply.end(), expectedAfter.begin());
    EXPECT_EQ(argument, expectedAfter) << "the reply in the caller's buffer, nothing else";

    if (replyLength) {
        // For a 4-byte reply the driver returns 3 bytes. The call must be refused, yet those 3
        // bytes are already in the caller's buffer, because the driver writes there directly.
        const Bytes shortReply = pattern(replyLength - 1, 0xD0);
        driver->next(row.controlCode).reply(shortReply);
        callWith(row, argument, QELVA_INVALID_PARAMETER);
        expectOneRequest(row, before);
        EXPECT_EQ(Bytes(argument.begin(), argument.begin() + shortReply.size()), shortReply)
            << "the caller's buffer holds what the driver returned";

        // The data fits, but the reported count is one too high. The length check must therefore
        // be for equality and not for a minimum.
        driver->next(row.controlCode).reply(reply).count(replyLength + 1);
        callWith(row, argument, QELVA_INVALID_PARAMETER);
        expectOneRequest(row, before);
    }

    // The driver's bad-command code must come back as not-ready, for commands with and without
    // output alike.
    driver->next(row.controlCode).fail(qelva::os::ERROR_BAD_COMMAND);
    callWith(row, argument, qelva::os::ERROR_NOT_READY);
    expectOneRequest(row, before);
}

void ControlCommandTest::checkNullArgument(const ExpectedCommand &row) {
    QelvaResult result = ioctl(row.command, nullptr);
    std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
    // Cleared before any check, so that neither the early return nor a failed assertion leaves a
    // request behind for the next row.
    driver->clearRequests();
    // Only two kinds may go ahead without an argument: those that ignore it, and command 24, which
    // switches to its other request. All the rest must be refused before anything is sent.
    if (row.use != Use::none && row.use != Use::outOrNone) {
        EXPECT_EQ(result, QELVA_INVALID_PARAMETER);
        EXPECT_TRUE(seen.empty()) << "nothing sent";
        return;
    }
    EXPECT_EQ(result, QELVA_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].controlCode,
              row.use == Use::outOrNone ? busRequestWithoutBuffers : row.controlCode);
    EXPECT_TRUE(seen[0].input.empty());
    EXPECT_EQ(seen[0].outputLength, 0u) << "sent without buffers";
}

TEST_F(ControlCommandTest, EveryCommandSendsItsRequestAndChecksItsReply) {
    for (const ExpectedCommand &row : expectedCommands) {
        SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << row.command);
        // This row sends no request and has no reply to script, so the common checks cannot be
        // used for it.
        if (row.use == Use::deviceHandle) {
            checkDeviceHandleRow(row);
            continue;
        }
        checkRequestRow(row);
        checkNullArgument(row);
    }
}

TEST_F(ControlCommandTest, RefusesEveryNumberOutsideTheTableWithoutAnyRequest) {
    // The numbers at the edges of the table's gaps, such as 39 and 47 between 38 and 48, or 0x8009
    // and 0x800C between 0x8008 and 0x800D. An off-by-one range check would let one of them
    // through.
    const uint32_t named[] = {0,      39,     47,     53,     63,        66,
                              0x8000, 0x8009, 0x800C, 0x8010, 0x801A,    0x801C,
                              0x8022, 0x8025, 0x8033, 0x8037, 0xFFFFFFFF};
    // A new thread has no context yet. Finding none at the end shows that the refusal comes before
    // any per-thread setup, which the main thread could not show if it already had one.
    std::thread fresh([&] {
        Bytes argument = pattern(argumentSize, 0x5A);
        const Bytes before = argument;
        auto refuse = [&](uint32_t command) {
            EXPECT_EQ(ioctl(command, argument.data()), QELVA_INVALID_PARAMETER) << command;
            EXPECT_EQ(ioctl(command, nullptr), QELVA_INVALID_PARAMETER) << command;
        };
        for (uint32_t command : named)
            refuse(command);
        // Sweeps the whole range around both groups of commands, so that a number with no row
        // cannot be accepted unnoticed. A command added to the library needs a row in the table,
        // or this loop fails.
        for (uint32_t command = 0; command <= 0x8100; ++command)
            if (!expectedRow(command))
                refuse(command);
        // The low 16 bits of the first three are the valid commands 1, 0x8005 and 0x8005, so the
        // library must compare all 32 bits of the number and not a shortened one.
        for (uint32_t command : {0x10001u, 0x18005u, 0x80008005u, 0x7FFFFFFFu})
            refuse(command);
        EXPECT_EQ(argument, before) << "the caller's memory untouched";
        EXPECT_EQ(threadContext(), nullptr) << "no context made";
    });
    fresh.join();
    EXPECT_TRUE(driver->requests().empty());
}

TEST_F(ControlCommandTest, SpecialFormsBuildTheirWordsFromTheValue) {
    struct Case {
        uint32_t command;
        uint32_t value;
        Bytes sent;
    };
    // The split form sends the low half first, each half widened with zeros: 0xFFFF0000 becomes 0
    // and 0xFFFF, not a sign-extended 0xFFFFFFFF. The two mask commands differ only in which word
    // holds the value.
    const Case cases[] = {
        {11, 5, wordBytes({0xFFFFFFFF, 5})},
        {12, 5, wordBytes({5, 0xFFFFFFFF})},
        {0x8007, 0x12345678, wordBytes({0x5678, 0x1234})},
        {0x8007, 0xFFFF0000, wordBytes({0, 0xFFFF})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // A copy, because the call takes a writable pointer; comparing it afterwards shows that
        // nothing was written back.
        uint32_t value = c.value;
        EXPECT_EQ(ioctl(c.command, &value), QELVA_SUCCESS);
        EXPECT_EQ(value, c.value) << "the caller's value is only read";
        std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
        driver->clearRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].input, c.sent);
        EXPECT_EQ(seen[0].outputLength, 0u);
    }
}

TEST_F(ControlCommandTest, TheInfoRecordIsPreparedEvenWhenNoContextCanBeMade) {
    std::thread fresh([&] {
        // Filled with 0xEE so that every zero found afterwards must have been written by the
        // library.
        Bytes info(256, 0xEE);
        // The new thread still needs a context, so the failed allocation ends the call before any
        // request. The record must nevertheless be filled by then, which fixes the order: prepare
        // the record first, get the context second.
        qelva::emu::failCall(qelva::emu::Call::LocalAlloc, qelva::os::ERROR_NOT_ENOUGH_MEMORY, 0,
                             1);
        EXPECT_EQ(ioctl(29, info.data()), qelva::os::ERROR_NOT_ENOUGH_MEMORY);
        expectPreparedInfoRecord(info);
    });
    fresh.join();
    EXPECT_TRUE(driver->requests().empty());
}

TEST_F(ControlCommandTest, BuildTextNamesTheBuild) {
    QelvaInfoRecord info{};
    // Reports the full 256 bytes without supplying any, so the length check passes and the
    // prepared content stays in place to be read.
    driver->next(0x80002250).count(256);
    EXPECT_EQ(ioctl(29, &info), QELVA_SUCCESS) << "the driver left the record as prepared";
    EXPECT_EQ(info.libraryVersion, LIBRARY_VERSION);
    expectBuildTextShape(info.buildText);
}

// The bit-rate and identifier-filter functions and the request each causes.
struct EntryCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each one
    // fixes its own arguments inside.
    QelvaResult (*call)(QelvaHandle);
    uint32_t controlCode;
    Bytes input;
    uint32_t outputLength;
};

// Every field set here has a different value, so a swapped or dropped one shows up in the byte
// comparison. A reserved word is set too, because the record must pass through whole.
QelvaBaudrateX sampleBaudrateX() {
    QelvaBaudrateX rate{};
    rate.mode = 1;
    rate.arbitrationRate = 0x00140004;
    rate.dataRate = 0x00020001;
    rate.reserved[2] = 0xA5A5A5A5;
    return rate;
}

// The inputs show how each function packs its arguments. 0x0012ABCD goes out low byte first as CD
// AB 12 00. A single identifier is sent twice, as a pair. Deleting sets the top bit, so 0x123
// becomes 0x80000123, and in a region only the identifier gets that bit, not the count. The
// extended flag stays in the word, giving 0x201ABCDE.
const EntryCase entryCases[] = {
    {"canSetBaudrate",
     [](QelvaHandle h) { return canSetBaudrate(h, 0x0012ABCD); },
     0x8000200C,
     {0xCD, 0xAB, 0x12, 0x00},
     0},
    {"canGetBaudrate",
     [](QelvaHandle h) {
         uint32_t rate = 0;
         return canGetBaudrate(h, &rate);
     },
     0x80002048,
     {},
     4},
    {"canSetBaudrateX",
     [](QelvaHandle h) {
         QelvaBaudrateX rate = sampleBaudrateX();
         return canSetBaudrateX(h, &rate);
     },
     0x80002098, bytesOf(sampleBaudrateX()), 0},
    {"canGetBaudrateX",
     [](QelvaHandle h) {
         QelvaBaudrateX rate{};
         return canGetBaudrateX(h, &rate);
     },
     0x8000209C,
     {},
     24},
    {"canIdAdd", [](QelvaHandle h) { return canIdAdd(h, 0x123); }, 0x80002008,
     wordBytes({0x123, 0x123}), 0},
    {"canIdDelete", [](QelvaHandle h) { return canIdDelete(h, 0x123); }, 0x80002008,
     wordBytes({0x80000123, 0x80000123}), 0},
    {"canIdAdd extended", [](QelvaHandle h) { return canIdAdd(h, EXTENDED_ID_FLAG | 0x1ABCDE); },
     0x80002008, wordBytes({0x201ABCDE, 0x201ABCDE}), 0},
    {"canIdRegionAdd",
     [](QelvaHandle h) {
         uint32_t count = 16;
         return canIdRegionAdd(h, 0x100, &count);
     },
     0x80002074, wordBytes({0x100, 16}), 0},
    {"canIdRegionDelete",
     [](QelvaHandle h) {
         uint32_t count = 16;
         return canIdRegionDelete(h, 0x100, &count);
     },
     0x80002074, wordBytes({0x80000100, 16}), 0},
};

TEST_F(ControlCommandTest, BitRateAndFilterFunctionsReachTheDriverWithTheirBytes) {
    for (const EntryCase &c : entryCases) {
        SCOPED_TRACE(c.name);
        // The count equals the expected output length, so the readers' reply check passes; for the
        // setters it is 0.
        driver->next(c.controlCode).count(c.outputLength);
        EXPECT_EQ(c.call(handle), QELVA_SUCCESS);
        std::vector<qelva::sim::RecordedRequest> seen = driver->requests();
        driver->clearRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].controlCode, c.controlCode);
        EXPECT_EQ(seen[0].input, c.input);
        EXPECT_EQ(seen[0].outputLength, c.outputLength);

        // The same call is made again with a failing driver, to show that these functions pass
        // errors through the same translation as the control command.
        driver->next(c.controlCode).fail(qelva::os::ERROR_BAD_COMMAND);
        EXPECT_EQ(c.call(handle), qelva::os::ERROR_NOT_READY);
        driver->clearRequests();
    }
}

TEST_F(ControlCommandTest, BitRateReadersReceiveTheDriversReply) {
    uint32_t rate = 0;
    driver->next(0x80002048).reply(wordBytes({0x00140004}));
    EXPECT_EQ(canGetBaudrate(handle, &rate), QELVA_SUCCESS);
    EXPECT_EQ(rate, 0x00140004u);

    // Two bytes arrive where four are expected, so the reader must report the error even though
    // the driver itself succeeded.
    driver->next(0x80002048).reply({1, 2});
    EXPECT_EQ(canGetBaudrate(handle, &rate), QELVA_INVALID_PARAMETER) << "a short reply";

    QelvaBaudrateX extended{};
    driver->next(0x8000209C).replyRecord(sampleBaudrateX());
    EXPECT_EQ(canGetBaudrateX(handle, &extended), QELVA_SUCCESS);
    EXPECT_EQ(bytesOf(extended), bytesOf(sampleBaudrateX()));
}

TEST_F(ControlCommandTest, RegionFunctionsReportTheCountOnlyOnSuccess) {
    uint32_t count = 16;
    EXPECT_EQ(canIdRegionAdd(handle, 0x100, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 16u) << "the pair goes to the driver as input only";

    // This code is not translated, so it must come back as it is. The count goes in as 16 and must
    // be 0 afterwards, telling the caller that no identifier of the region was handled.
    driver->next(0x80002074).fail(QELVA_ID_ALREADY_ENABLED);
    EXPECT_EQ(canIdRegionDelete(handle, 0x100, &count), QELVA_ID_ALREADY_ENABLED);
    EXPECT_EQ(count, 0u);
}

} // namespace
} // namespace qelva::test
