// Entries of the test plug-in that raise structured exceptions of several
// kinds, in the entry itself or in the close the library calls after it; the
// code depends on the net (Windows only).
#include "qelva.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace {

// Nets 10 to 14 raise in the entry, 15 to 19 in the close, the codes in this
// order: a software exception with the customer bit, the code another
// compiler's C++ exceptions use, a guard-page warning, an information code,
// and a division fault.
constexpr DWORD raisedCodes[] = {0xE0000001u, 0xE06D7363u, 0x80000001u, 0x40000015u, 0xC0000094u};
constexpr uint32_t firstEntryNet = 10;
constexpr uint32_t firstCloseNet = 15;
constexpr uint32_t codeCount = sizeof raisedCodes / sizeof raisedCodes[0];

thread_local uint32_t closingNet = 0;

void raiseFor(uint32_t index) {
    RaiseException(raisedCodes[index % codeCount], 0, 0, nullptr);
}

QelvaResult QELVA_CDECL raisingClose(HandleBlock *) {
    raiseFor(closingNet - firstCloseNet);
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedTake(HandleBlock *, FrameRecord *, int32_t *) {
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedRead(HandleBlock *, FrameRecord *, int32_t *, QelvaOverlapped *) {
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedStatus(HandleBlock *, StatusRecord *) {
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedIoctl(HandleBlock *, uint32_t, void *) {
    return QELVA_SUCCESS;
}
const BackendOps raisingCloseOps = {raisingClose, nullptr,    unusedTake,   unusedRead,
                                    unusedTake,   unusedRead, unusedStatus, unusedIoctl};

} // namespace

// Raises in the entry (nets 10 to 14), or takes the block without an
// extension record so that the library calls the close, which raises (15 to
// 19).
extern "C" QelvaResult QELVA_CDECL raiseEntry(uint32_t net, uint32_t, uint32_t, uint32_t, uint32_t,
                                              uint32_t, HandleBlock *block) {
    if (net < firstCloseNet) {
        raiseFor(net - firstEntryNet);
        return QELVA_SUCCESS;
    }
    closingNet = net;
    block->ops = &raisingCloseOps;
    return QELVA_SUCCESS;
}
