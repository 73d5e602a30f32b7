// The device backend's control command operation: one table of data gives,
// for every command, its control code, how the argument serves as buffers,
// their lengths and the null rule; the operation runs at most one request.
#include "device/build_text.h"
#include "device/device_operations.h"
#include "device/request_channel.h"
#include "handles/block_fields.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qelva {
namespace {

// Each form fixes how buildRequest turns the caller's argument into input and output buffers. Only
// deviceHandle never reaches a request: deviceIoctl answers it and returns early.
enum class Form : uint8_t {
    none,         // no buffers; the argument is ignored
    in,           // the argument is the input
    out,          // the argument receives the reply
    inOut,        // the argument is the input and, in place, the reply
    maskFirst,    // local record {0xFFFFFFFF, value at the argument}
    maskSecond,   // local record {value at the argument, 0xFFFFFFFF}
    outOrNone,    // out with an argument; the alternate code without buffers when null
    deviceHandle, // no request: the device handle is stored at the argument
    infoRecord,   // the 256-byte information record, prepared, then replaced
    splitHalves,  // local record {low 16 bits, high 16 bits} of the value at the argument
};

// Checked in deviceIoctl before anything touches the argument. Only rejected stops a null there;
// selectsAlternate lets it through, and buildRequest then switches the control code.
enum class NullArgument : uint8_t { allowed, rejected, selectsAlternate };

// One command's complete description, so a command whose argument fits an existing form needs only
// a new row. Lengths are in bytes and also state how large the caller's buffer must be, since
// nothing else checks it.
struct CommandRow {
    uint32_t command;
    qelva::os::DWORD controlCode;
    Form form;
    uint16_t inputLength;
    uint16_t outputLength; // the expected reply length; 0 when there is no output
    NullArgument nullArgument;
    // Read only for Form::outOrNone with a null argument; other rows leave it 0.
    qelva::os::DWORD alternateCode;
};

constexpr NullArgument allowed = NullArgument::allowed;
constexpr NullArgument rejected = NullArgument::rejected;

// Rows must stay in ascending command order, because findCommand searches by halving. Control
// codes may repeat: 11 and 12 share 0x80002070 and differ only in which word carries the mask, and
// 52 and 0x8034 are the same request under two numbers. For inOut the two lengths can differ:
// command 34 sends 4 bytes but expects 128 back into the same buffer.
constexpr CommandRow commandTable[] = {
    {1, 0x80002050, Form::none, 0, 0, allowed, 0},
    {2, 0x80002054, Form::out, 0, 4, rejected, 0},
    {3, 0x80002058, Form::out, 0, 4, rejected, 0},
    {4, 0x8000205C, Form::out, 0, 4, rejected, 0},
    {5, 0x80002060, Form::in, 4, 0, rejected, 0},
    {6, 0x80002064, Form::out, 0, 4, rejected, 0},
    {7, 0x80002230, Form::out, 0, 8, rejected, 0},
    {8, 0x8000222C, Form::out, 0, 8, rejected, 0},
    {9, 0x80002204, Form::none, 0, 0, allowed, 0},
    {10, 0x80002208, Form::none, 0, 0, allowed, 0},
    {11, 0x80002070, Form::maskFirst, 8, 0, rejected, 0},
    {12, 0x80002070, Form::maskSecond, 8, 0, rejected, 0},
    {13, 0x8000220C, Form::in, 16, 0, rejected, 0},
    {14, 0x8000221C, Form::in, 16, 0, rejected, 0},
    {15, 0x80002214, Form::in, 16, 0, rejected, 0},
    {16, 0x80002210, Form::in, 16, 0, rejected, 0},
    {17, 0x80002218, Form::in, 16, 0, rejected, 0},
    {18, 0x80002254, Form::in, 80, 0, rejected, 0},
    {19, 0x8000223C, Form::none, 0, 0, allowed, 0},
    {20, 0x80002240, Form::none, 0, 0, allowed, 0},
    {21, 0x80002238, Form::in, 32, 0, rejected, 0},
    {22, 0x8000225C, Form::in, 4, 0, rejected, 0},
    {23, 0x80002260, Form::out, 0, 4, rejected, 0},
    {24, 0x80002268, Form::outOrNone, 0, 80, NullArgument::selectsAlternate, 0x8000226C},
    {25, 0x80002270, Form::out, 0, 4, rejected, 0},
    {26, 0x80002264, Form::out, 0, 40, rejected, 0},
    {27, 0, Form::deviceHandle, 0, 0, rejected, 0},
    {28, 0x80002078, Form::in, 12, 0, rejected, 0},
    {29, 0x80002250, Form::infoRecord, 256, 256, rejected, 0},
    {30, 0x80002248, Form::in, 80, 0, rejected, 0},
    {31, 0x8000224C, Form::in, 80, 0, rejected, 0},
    {32, 0x800022AC, Form::out, 0, 4, rejected, 0},
    {33, 0x800022B0, Form::in, 4, 0, rejected, 0},
    {34, 0x800022B4, Form::inOut, 4, 128, rejected, 0},
    {35, 0x800022B8, Form::in, 232, 0, rejected, 0},
    {36, 0x800022BC, Form::in, 4, 0, rejected, 0},
    {37, 0x800022C0, Form::in, 4, 0, rejected, 0},
    {38, 0x800022C4, Form::in, 4, 0, rejected, 0},
    {48, 0x80002290, Form::in, 4, 0, rejected, 0},
    {49, 0x80002294, Form::out, 0, 4, rejected, 0},
    {50, 0x80002298, Form::in, 4, 0, rejected, 0},
    {51, 0x8000229C, Form::out, 0, 4, rejected, 0},
    {52, 0x80002094, Form::out, 0, 4, rejected, 0},
    {64, 0x800020A4, Form::out, 0, 4, rejected, 0},
    {65, 0x800020A0, Form::in, 4, 0, rejected, 0},
    {0x8001, 0x80002020, Form::in, 16, 0, rejected, 0},
    {0x8002, 0x800021E4, Form::in, 4, 0, rejected, 0},
    {0x8003, 0x8000200C, Form::in, 4, 0, rejected, 0},
    {0x8004, 0x80002048, Form::out, 0, 4, rejected, 0},
    {0x8005, 0x80002008, Form::in, 8, 0, rejected, 0},
    {0x8006, 0x80002200, Form::inOut, 40, 40, rejected, 0},
    {0x8007, 0x8000203C, Form::splitHalves, 8, 0, rejected, 0},
    {0x8008, 0x80002018, Form::in, 16, 0, rejected, 0},
    {0x800D, 0x80002234, Form::out, 0, 4, rejected, 0},
    {0x800E, 0x80002244, Form::inOut, 508, 508, rejected, 0},
    {0x800F, 0x80002074, Form::in, 8, 0, rejected, 0},
    {0x801B, 0x8000228C, Form::none, 0, 0, allowed, 0},
    {0x8023, 0x80002098, Form::in, 24, 0, rejected, 0},
    {0x8024, 0x8000209C, Form::out, 0, 24, rejected, 0},
    {0x8034, 0x80002094, Form::out, 0, 4, rejected, 0},
    {0x8035, 0x800022A0, Form::out, 0, 24, rejected, 0},
    {0x8036, 0x800022A4, Form::out, 0, 40, rejected, 0},
};

// Compares each row with the one before it; using >= makes a repeated command fail as well as a
// misplaced one, so the build stops instead of a lookup missing a row.
constexpr bool commandsAscend() {
    for (size_t i = 1; i < sizeof commandTable / sizeof commandTable[0]; ++i)
        if (commandTable[i - 1].command >= commandTable[i].command)
            return false;
    return true;
}
static_assert(commandsAscend(), "the command table is sorted by command, without repeats");

const CommandRow *findCommand(uint32_t command) {
    const CommandRow *end = std::end(commandTable);
    // Finds the first row whose command is not below the wanted one. That may be a different
    // command: 39 lands on the row for 48.
    const CommandRow *row = std::lower_bound(
        std::begin(commandTable), end, command,
        [](const CommandRow &candidate, uint32_t wanted) { return candidate.command < wanted; });
    // The end test comes first because a command above 0x8036 yields end, which must not be
    // dereferenced.
    return row != end && row->command == command ? row : nullptr;
}

// The buffers of one request, with the local record of the special forms.
struct CommandRequest {
    qelva::os::DWORD controlCode;
    void *input = nullptr;
    qelva::os::DWORD inputLength = 0;
    void *output = nullptr;
    qelva::os::DWORD outputLength = 0;
    uint32_t local[2] = {0, 0};
};

// Overwrites the caller's whole record, so nothing the caller put there reaches the driver. The
// same memory then serves as input and as reply buffer.
void prepareInfoRecord(void *argument) {
    auto *info = static_cast<QelvaInfoRecord *>(argument);
    std::memset(info, 0, sizeof *info);
    info->libraryVersion = LIBRARY_VERSION;
    std::memcpy(info->buildText, buildText.text, sizeof info->buildText);
}

// Expects an argument already passed by deviceIoctl's null rule. Buffers point straight at the
// caller's memory, except in the forms that build the two-word local record.
CommandRequest buildRequest(const CommandRow &row, void *argument) {
    CommandRequest request{row.controlCode};
    // Sends both words, 8 bytes, whatever the argument's own size; the row's inputLength is not
    // consulted for these forms.
    auto useLocal = [&](uint32_t first, uint32_t second) {
        request.local[0] = first;
        request.local[1] = second;
        request.input = request.local;
        request.inputLength = sizeof request.local;
    };
    // Reads one 32-bit word without requiring the argument to be aligned. Every form that calls it
    // must have rows that reject null.
    auto value = [&] {
        uint32_t word;
        std::memcpy(&word, argument, sizeof word);
        return word;
    };
    switch (row.form) {
    case Form::none:
    case Form::deviceHandle:
        break;
    case Form::outOrNone:
        // Command 24 with null sends 0x8000226C with no buffers. The output length stays 0, so
        // deviceIoctl skips its reply check too.
        if (!argument) {
            request.controlCode = row.alternateCode;
            break;
        }
        request.output = argument;
        request.outputLength = row.outputLength;
        break;
    case Form::in:
    case Form::out:
    case Form::inOut:
    case Form::infoRecord:
        // The lengths, not the form, decide which buffers are set: a zero length leaves that side
        // null, and with both nonzero the argument serves for both.
        if (row.inputLength) {
            request.input = argument;
            request.inputLength = row.inputLength;
        }
        if (row.outputLength) {
            request.output = argument;
            request.outputLength = row.outputLength;
        }
        break;
    case Form::maskFirst:
        useLocal(0xFFFFFFFFu, value());
        break;
    case Form::maskSecond:
        useLocal(value(), 0xFFFFFFFFu);
        break;
    case Form::splitHalves:
        // For example, 0x00200010 becomes {0x10, 0x20}. Command 0x8007 uses the control code with
        // which the open sequence sets the queue sizes, so the low half is the transmit size and
        // the high half the receive size.
        useLocal(value() & 0xFFFFu, value() >> 16);
        break;
    }
    return request;
}

} // namespace

// Looks up the row, applies the null rule, builds the buffers and issues the request on the
// thread's own overlapped context. Unknown commands and forbidden nulls are refused before any
// request is made.
QelvaResult QELVA_CDECL deviceIoctl(HandleBlock *block, uint32_t command, void *argument) {
    const CommandRow *row = findCommand(command);
    if (!row || (!argument && row->nullArgument == NullArgument::rejected))
        return QELVA_INVALID_PARAMETER;
    if (row->form == Form::deviceHandle) {
        // Stores exactly four bytes at the argument, the handle value as a 32-bit number.
        auto value = uint32_t(reinterpret_cast<uintptr_t>(deviceHandleOf(block)));
        std::memcpy(argument, &value, sizeof value);
        return QELVA_SUCCESS;
    }
    // Has to precede the request, which sends the prepared record as input. The caller's record is
    // therefore already overwritten if a later step fails.
    if (row->form == Form::infoRecord)
        prepareInfoRecord(argument);
    CommandRequest request = buildRequest(*row, argument);
    qelva::os::OVERLAPPED *context;
    QelvaResult made = getThreadIoContext(&context);
    if (made != QELVA_SUCCESS)
        return made;
    // The final false marks the record as the thread's context rather than one supplied by the
    // caller, as in the frame transfers.
    RequestOutcome outcome =
        issueRequest(block, request.controlCode, request.input, request.inputLength, request.output,
                     request.outputLength, context, false);
    if (!outcome.succeeded)
        return translateDriverError();
    // A request the driver completed still fails here if the reply has another size: command 7
    // expects 8 bytes, so 4 give QELVA_INVALID_PARAMETER. Commands without output skip the test.
    if (request.outputLength && outcome.bytesReturned != request.outputLength)
        return QELVA_INVALID_PARAMETER;
    return QELVA_SUCCESS;
}

} // namespace qelva
