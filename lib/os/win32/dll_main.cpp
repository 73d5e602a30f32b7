// The DLL's entry routine: the runtime's start-up calls it after initialising
// itself; the library's attach and detach routine does the work.
#include "win32_api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return qelva::os::libraryEntryRoutine(module, static_cast<qelva::os::DWORD>(reason), reserved);
}
