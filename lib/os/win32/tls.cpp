// Thread-local storage slots.
#include "win32_api.h"

namespace qelva::os {

DWORD TlsAlloc() {
    return static_cast<DWORD>(::TlsAlloc());
}

BOOL TlsFree(DWORD index) {
    return ::TlsFree(index);
}

void *TlsGetValue(DWORD index) {
    // Null can be a stored value or a failure; a last error of 0 marks the stored value.
    return ::TlsGetValue(index);
}

BOOL TlsSetValue(DWORD index, void *value) {
    return ::TlsSetValue(index, value);
}

} // namespace qelva::os
