// qelva.exe links qelva.dll, which the loader attaches before the program
// starts.
#include "library_start.h"

void qelva::tool::startLibrary() {}
