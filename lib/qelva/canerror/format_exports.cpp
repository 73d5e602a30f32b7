// The exported formatting functions, each run under the exception guard.
#include "canerror.h"
#include "handles/format_guard.h"

QelvaResult QELVA_CDECL canFormatError(QelvaResult error, uint32_t type, char *buffer,
                                       uint32_t bufferSize) {
    // The arguments go on untouched, so the first access through buffer happens inside the guarded
    // call.
    return qelva::guardedFormat(
        [&] { return qelva::canerror::formatErrorText(error, type, buffer, bufferSize); });
}

QelvaResult QELVA_CDECL canFormatEvent(const FrameRecord *event, EventFormatState *state,
                                       char *buffer, uint32_t bufferSize) {
    return qelva::guardedFormat(
        [&] { return qelva::canerror::formatEventText(event, state, buffer, bufferSize); });
}

// A null image is refused before any write, a null frame only after bitStream and stuffMask are
// zeroed. Positions of fields the frame lacks keep the caller's old values, such as fieldPos[1]
// for an 11-bit identifier.
QelvaResult QELVA_CDECL canFormatFrame(const FrameRecord *frame, FrameBitImage *image,
                                       uint32_t selector) {
    return qelva::guardedFormat(
        [&] { return qelva::canerror::renderFrameImage(frame, image, selector); });
}
