#include "module_pin.h"

// The library is linked with -z nodelete: unloading it is a no-op.
void pinThisModule() {}
