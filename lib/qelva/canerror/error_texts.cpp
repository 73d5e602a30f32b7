#include "canerror.h"

namespace qelva::canerror {

#define QELVA_ERROR_TEXT_ROW(name, code, description) {code, #name, description},
constexpr ErrorTextEntry errorTextTable[] = {QELVA_RESULT_CATALOGUE(QELVA_ERROR_TEXT_ROW)};
#undef QELVA_ERROR_TEXT_ROW

constexpr size_t CATALOGUE_ROWS = sizeof errorTextTable / sizeof errorTextTable[0];
const size_t errorTextRows = CATALOGUE_ROWS;
static_assert(CATALOGUE_ROWS == 36, "the catalogue has 36 rows");
static_assert(errorTextTable[CATALOGUE_ROWS - 1].code == 0xFFFFFFFFu, "the end row comes last");

namespace {

constexpr const ErrorTextEntry *END_ROW = &errorTextTable[CATALOGUE_ROWS - 1];

// First row holding the code; the end row, never compared, for all others.
const ErrorTextEntry *findRow(uint32_t code) {
    const ErrorTextEntry *row = errorTextTable;
    while (row != END_ROW && row->code != code)
        ++row;
    return row;
}

// Copies at most size - 1 characters, fills the rest with NULs and ends with a
// NUL in the last byte: every byte of the buffer is written. Returns the
// length of the text in the buffer. Written forwards one byte at a time, so
// that a fault leaves exactly the bytes before it written.
uint32_t copyFilled(char *buffer, uint32_t size, const char *text) {
    volatile char *space = buffer;
    uint32_t length = 0;
    for (uint32_t index = 0; index + 1 < size; ++index) {
        space[index] = text[length];
        if (text[length] != '\0')
            ++length;
    }
    space[size - 1] = '\0';
    return length;
}

} // namespace

QelvaResult formatErrorText(QelvaResult error, uint32_t type, char *buffer, uint32_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0)
        return QELVA_INVALID_PARAMETER;
    const ErrorTextEntry *row = findRow(error);
    if (type != QELVA_TEXT_DESCRIPTION && type != QELVA_TEXT_NAME)
        return QELVA_INVALID_PARAMETER;

    const char *text = type == QELVA_TEXT_NAME ? row->name : row->description;
    uint32_t length = copyFilled(buffer, bufferSize, text);
    // A code without a row shows its number: a blank, "0x", eight digits, NUL.
    constexpr uint32_t NUMBER_SIZE = 12;
    if (row == END_ROW && bufferSize >= length + NUMBER_SIZE)
        formatBounded(buffer + length, NUMBER_SIZE, " 0x%08X", static_cast<unsigned>(error));
    return QELVA_SUCCESS;
}

} // namespace qelva::canerror
