/*
 * Pins the module containing this function, so FreeLibrary cannot unload it before process exit.
 */
#include "module_pin.h"

#include <windows.h>

void pinThisModule() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&pinThisModule), &self);
}
