// Diagnostic texts: the result-code texts, the event texts with the bus-load
// computation, and the bit image of a frame. The exported functions run these
// under the exception guard (format_exports.cpp).
#pragma once

#include "qelva.h"

#include <cstddef>
#include <cstdint>

namespace qelva::canerror {

// One row of the result-code catalogue.
struct ErrorTextEntry {
    uint32_t code;
    const char *name;
    const char *description;
};

// The catalogue in its order; the last row ends it and stands for every code
// it does not hold.
extern const ErrorTextEntry errorTextTable[];
extern const size_t errorTextRows;

// Longest text any formatter here produces, terminating NUL included.
constexpr uint32_t MAX_TEXT_SIZE = 96;

// printf-style formatting into a space of size bytes: at most size - 1
// characters and a NUL; the byte at index size - 1 is always set to NUL, and
// bytes between the end of a shorter text and that byte keep their values.
// A size above 0x7FFFFFFF sets only the first byte to NUL. Returns the length
// of the text left in the space.
uint32_t formatBounded(char *buffer, uint32_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

QelvaResult formatErrorText(QelvaResult error, uint32_t type, char *buffer, uint32_t bufferSize);
QelvaResult formatEventText(const FrameRecord *event, EventFormatState *state, char *buffer,
                            uint32_t bufferSize);
QelvaResult renderFrameImage(const FrameRecord *frame, FrameBitImage *image, uint32_t selector);

// The bus load in percent, rounded half up and limited to 100: the measured
// bit rate (tsFreq * bits * 100 / ticks, rounded down) over the bus's bit rate.
// Exact for every input; ticks and baudrate are not 0.
uint32_t busLoadPercent(uint64_t tsFreq, uint64_t bits, uint64_t ticks, uint32_t baudrate);

// Texts of the parts of an error capture byte and of the controller state.
const char *errorTypeName(uint32_t type);        // 0 to 3
const char *segmentName(uint32_t segment);       // 0 to 31
const char *controllerStateName(uint32_t index); // 0 to 4

} // namespace qelva::canerror
