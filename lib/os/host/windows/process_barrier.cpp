// FlushProcessWriteBuffers: the platform's own, for both Windows builds.
// os.h comes first: <windows.h> defines some of its names as macros.
#include "os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qos {

void FlushProcessWriteBuffers() {
    ::FlushProcessWriteBuffers();
}

} // namespace qos
