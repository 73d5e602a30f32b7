// The emulation's dynamic libraries: LoadLibraryA, GetProcAddress and
// FreeLibrary over the host's loader, with the name passed on as given.
#pragma once

namespace qelva::emu {

// References taken by LoadLibraryA and not yet given back by FreeLibrary,
// over all libraries. For tests.
long liveLibraryReferences();

} // namespace qelva::emu
