// What the emulation keeps per thread: the last-error value and the
// thread-local storage values. A thread's first call makes them; when the
// thread ends, the library's DLL_THREAD_DETACH runs on it first, while the
// values are still readable, and then they go.
#pragma once

#include "os.h"

#include <cstdint>

namespace qelva::emu {

constexpr qelva::os::DWORD kTlsSlots = 1088; // as many slots as Windows offers

struct TlsValue {
    void *value;
    uint32_t generation; // the slot's generation when the value was stored
};

struct ThreadState {
    qelva::os::DWORD lastError;
    TlsValue *tlsValues; // kTlsSlots entries, made on the first TlsSetValue
};

// The calling thread's state, once it has one. A plain thread-local pointer
// (no dynamic initialisation), so that reading it is one load.
extern __thread ThreadState *currentState;

// Makes or finds the calling thread's state when its pointer is null.
ThreadState &adoptThread();

// The calling thread's state; a thread's first call makes it.
inline ThreadState &currentThread() {
    ThreadState *state = currentState;
    return __builtin_expect(state != nullptr, 1) ? *state : adoptThread();
}

// A thread's exit, as the loader sees it (module_loader.cpp).
void notifyThreadDetach();

// Set by the host when it can tell that a thread's end is in fact the end of
// the process (no DLL_THREAD_DETACH is sent then, as on Windows).
using ProcessExitProbe = bool (*)();
void setProcessExitProbe(ProcessExitProbe probe);

} // namespace qelva::emu
