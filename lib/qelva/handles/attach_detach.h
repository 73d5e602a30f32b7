// The library's attach and detach routine and the thread-local slot that
// holds each thread's overlapped context.
#pragma once

#include "os.h"

namespace qelva {

// The thread-local slot of the threads' contexts; TLS_OUT_OF_INDEXES when
// none could be had. Written only by the attach routine.
extern qelva::os::DWORD contextSlot;
inline qelva::os::DWORD ioContextSlot() {
    return contextSlot;
}

} // namespace qelva
