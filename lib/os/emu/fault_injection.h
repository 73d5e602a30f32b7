// The emulation's side of fault injection: each emulated call asks first
// whether a test wants it to fail.
#pragma once

#include "emu_control.h"

namespace emu {

// True when `call` must fail now; the thread's last-error value then holds
// the injected code. Costs one relaxed load while no fault is planned.
bool injectedFailure(Call call);

} // namespace emu
