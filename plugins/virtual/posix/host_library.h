// The calls of the library that loaded the plug-in, found at run time. The
// plug-in is not linked with the library: a program may carry the library's
// code inside it, and a second copy of the library loaded for the plug-in
// would hold events and handles of its own.
#pragma once

#include "qelva.h"
#include "qelva_emu.h"

namespace qelva::virtual_bus {

struct HostCalls {
    decltype(&canFormatFrame) formatFrame;
    decltype(&qelvaos_SetEvent) setEvent;
    decltype(&qelvaos_ResetEvent) resetEvent;
};

// The host's calls, looked up once; every member is null when none was found.
const HostCalls &hostCalls();

} // namespace qelva::virtual_bus
