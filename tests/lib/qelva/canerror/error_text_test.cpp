/*
 * Checks how canFormatError turns a result code into its name or its description. A list written
 * out here is compared with the texts the call returns and with the library's own table, whose
 * extra last row serves codes that have no entry. The remaining tests cover that fallback, small
 * buffers, padding and refused arguments. Buffers are filled with 'x' beforehand, so a missing
 * terminator, a stray write or an untouched byte shows up.
 */
#include "qelva.h"
#include "qelva/canerror/canerror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CatalogueRow {
    uint32_t code;
    const char *name;
    const char *description;
};

// The catalogue as published, written out independently of the header's list.
const CatalogueRow PUBLISHED[] = {
    {0x00000000, "QELVA_SUCCESS", "No error"},
    {0xE0000001, "QELVA_RX_TIMEOUT", "Receive operation timed out"},
    {0xE0000002, "QELVA_TX_TIMEOUT", "Transmit operation timed out"},
    {0xE0000004, "QELVA_TX_ERROR", "Transmit operation returned with error"},
    {0xE0000005, "QELVA_CONTR_OFF_BUS", "CAN controller bus-off"},
    {0xE0000006, "QELVA_CONTR_BUSY", "Operation aborted because CAN device is busy"},
    {0xE0000007, "QELVA_CONTR_WARN", "CAN controller in state error passive"},
    {0xE0000009, "QELVA_NO_ID_ENABLED", "Receive operation with no CAN identifier enabled"},
    {0xE000000A, "QELVA_ID_ALREADY_ENABLED", "The CAN identifier is already enabled"},
    {0xE000000B, "QELVA_ID_NOT_ENABLED", "The CAN identifier is not enabled"},
    {0xE000000D, "QELVA_INVALID_FIRMWARE", "Operation not possible because firmware is outdated"},
    {0xE000000E, "QELVA_MESSAGE_LOST", "CAN messages lost because of FIFO overrun"},
    {0x00000057, "QELVA_INVALID_PARAMETER", "Parameter is invalid"},
    {0x00000006, "QELVA_INVALID_HANDLE", "Handle is invalid"},
    {0x00000002, "QELVA_NET_NOT_FOUND", "CAN device not present"},
    {0x000003E4, "QELVA_IO_INCOMPLETE", "Overlapped I/O event is not in a signaled state"},
    {0x000003E5, "QELVA_IO_PENDING", "Overlapped I/O operation is in progress"},
    {0xE000000F, "QELVA_INVALID_HARDWARE", "Operation not possible because of hardware problems"},
    {0xE0000010, "QELVA_PENDING_WRITE", "Another transmit operation is still pending"},
    {0xE0000011, "QELVA_PENDING_READ", "Another receive operation is still pending"},
    {0xE0000012, "QELVA_INVALID_DRIVER", "Operation not possible because driver is outdated"},
    {0xE0000016, "QELVA_CONTR_ERR_PASSIVE",
     "TX aborted on error, while controller is in passive mode"},
    {0x000003E3, "QELVA_OPERATION_ABORTED", "I/O operation aborted"},
    {0x00000015, "QELVA_WRONG_DEVICE_STATE",
     "I/O operation not possible with current device state"},
    {0x000005AA, "QELVA_INSUFFICIENT_RESOURCES",
     "Insufficient resources to complete the I/O operation"},
    {0x00000026, "QELVA_HANDLE_FORCED_CLOSE", "I/O operation aborted because handle is closed"},
    {0x00000001, "QELVA_NOT_IMPLEMENTED", "I/O operation not implemented by driver"},
    {0x00000032, "QELVA_NOT_SUPPORTED", "I/O operation not supported by driver"},
    {0xE0000080, "QELVA_SOCK_CONN_TIMEOUT",
     "I/O operation not completed because of socket I/O timeout"},
    {0xE0000081, "QELVA_SOCK_CMD_TIMEOUT",
     "I/O operation not completed because of remote gateway timeout"},
    {0xE0000082, "QELVA_SOCK_HOST_NOT_FOUND", "Remote gateway not present"},
    {0xE0000017, "QELVA_ERROR_NO_BAUDRATE", "No baudrate set"},
    {0xE0000018, "QELVA_ERROR_LOM", "Attempt to send, while in LOM"},
    {0xE0000019, "QELVA_NO_CAN_CAPABILITY", "Attempt to open LIN node for CAN"},
    {0xE000001A, "QELVA_NO_LIN_CAPABILITY", "Attempt to open CAN node for LIN"},
};

// Returns the text for one code, where type selects name or description. The buffer is larger than
// the default size passed to the call, and size must not exceed its 128 bytes.
std::string formatted(uint32_t code, uint32_t type, uint32_t size = 64) {
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(canFormatError(code, type, buffer, size), 0u);
    return std::string(buffer);
}

TEST(ErrorTexts, EveryRowGivesItsNameAndDescription) {
    for (const CatalogueRow &row : PUBLISHED) {
        // Adds the row's name to a failure message, since the loop runs the same two checks for
        // every row.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatted(row.code, QELVA_TEXT_NAME), row.name);
        EXPECT_EQ(formatted(row.code, QELVA_TEXT_DESCRIPTION), row.description);
    }
}

TEST(ErrorTexts, TheLibraryTableHoldsThePublishedRowsInOrder) {
    using qelva::canerror::errorTextRows;
    using qelva::canerror::errorTextTable;
    // The extra row is the fallback for unknown codes. A wrong count stops the test here, before
    // the loop can index past the end of the table.
    ASSERT_EQ(errorTextRows, std::size(PUBLISHED) + 1);
    for (size_t row = 0; row < std::size(PUBLISHED); ++row) {
        EXPECT_EQ(errorTextTable[row].code, PUBLISHED[row].code) << row;
        EXPECT_STREQ(errorTextTable[row].name, PUBLISHED[row].name) << row;
    }
    // The fallback has to come last, behind all published rows, and carries a code that none of
    // them uses.
    EXPECT_EQ(errorTextTable[errorTextRows - 1].code, 0xFFFFFFFFu);
    EXPECT_STREQ(errorTextTable[errorTextRows - 1].name, "QELVA_UNKNOWN");
    EXPECT_STREQ(errorTextTable[errorTextRows - 1].description, "Unknown error");
}

TEST(ErrorTexts, CodesWithoutARowShowTheirNumber) {
    // The codes lie in gaps of the list, such as 0xE0000003 between 0xE0000002 and 0xE0000004, or
    // just past its end, such as 0xE000001B. 0xFFFFFFFF is the fallback row's own code and still
    // shows its number like any other unknown one. Type 0 gives the description, type 1 the name.
    struct Case {
        uint32_t code;
        uint32_t type;
        const char *text;
    } const cases[] = {
        {0xE0000003, 0, "Unknown error 0xE0000003"}, {0xE0000003, 1, "QELVA_UNKNOWN 0xE0000003"},
        {0xE000001B, 0, "Unknown error 0xE000001B"}, {0xFFFFFFFF, 0, "Unknown error 0xFFFFFFFF"},
        {0xFFFFFFFF, 1, "QELVA_UNKNOWN 0xFFFFFFFF"}, {0x00000003, 0, "Unknown error 0x00000003"},
        {0xE0000008, 0, "Unknown error 0xE0000008"}, {0xE000000C, 0, "Unknown error 0xE000000C"},
        {0xE0000013, 0, "Unknown error 0xE0000013"}, {0xE0000014, 0, "Unknown error 0xE0000014"},
        {0xE0000015, 0, "Unknown error 0xE0000015"}, {0xABCDEF01, 1, "QELVA_UNKNOWN 0xABCDEF01"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatted(c.code, c.type), c.text) << std::hex << c.code;
}

TEST(ErrorTexts, SmallBuffersCutTheTextAndDropTheNumberWithoutRoom) {
    // The number is appended whole or not at all, while the text before it is cut to size - 1
    // characters. "Unknown error" has 13 characters and " 0xE0000003" has 11, so with the
    // terminator both need 25 bytes. At 24 the number is dropped; at 13 only 12 characters of the
    // text are left.
    struct Case {
        uint32_t code;
        uint32_t size;
        const char *text;
    } const cases[] = {
        {0xE0000003, 25, "Unknown error 0xE0000003"}, // 24 characters fill it exactly
        {0xE0000003, 24, "Unknown error"},
        {0xE0000003, 14, "Unknown error"},
        {0xE0000003, 13, "Unknown erro"},
        {0xE0000003, 10, "Unknown e"},
        {0xE0000003, 1, ""},
        {0x00000000, 5, "No e"},
        {0x00000000, 9, "No error"},
        {0x00000000, 8, "No erro"},
        {0x00000000, 1, ""},
    };
    for (const Case &c : cases) {
        // Larger than every size in the table, so the byte just past the stated size can be
        // inspected.
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(canFormatError(c.code, 0, buffer, c.size), 0u);
        EXPECT_STREQ(buffer, c.text) << c.size;
        EXPECT_EQ(buffer[c.size], 'x') << "nothing beyond the buffer, size " << c.size;
    }
}

TEST(ErrorTexts, EveryByteOfTheBufferIsWritten) {
    // One code with a row and one without, because the number is appended only for the second and
    // the padding must hold for both.
    for (uint32_t code : {0x00000000u, 0xE0000003u}) {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        ASSERT_EQ(canFormatError(code, 0, buffer, sizeof buffer), 0u);
        size_t length = std::strlen(buffer);
        // Starts at the terminator and runs to the end of the buffer: the rest is filled with
        // zeros and keeps no 'x'. canFormatEvent differs here, as it leaves bytes behind its text
        // unchanged.
        for (size_t index = length; index < sizeof buffer; ++index)
            EXPECT_EQ(buffer[index], '\0') << index;
    }
}

TEST(ErrorTexts, RefusedCallsLeaveTheBufferAlone) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // Types above 1 are refused for known and unknown codes alike. The result 87 is 0x57,
    // QELVA_INVALID_PARAMETER in the list above.
    EXPECT_EQ(canFormatError(0, 2, buffer, sizeof buffer), 87u);
    EXPECT_EQ(canFormatError(0xE0000003, 0xFFFFFFFF, buffer, sizeof buffer), 87u);
    EXPECT_EQ(canFormatError(0, 0, buffer, 0), 87u);
    EXPECT_EQ(canFormatError(0, 0, nullptr, 16), 87u);
    // All the refused calls share this buffer, so one pass at the end shows that none of them
    // wrote to it.
    for (char byte : buffer)
        EXPECT_EQ(byte, 'x');
}

} // namespace
