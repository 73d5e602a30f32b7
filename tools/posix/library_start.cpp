// The program carries the library's objects: their load-time attach waits
// for startLibrary().
#include "library_start.h"

#include "emu/emu_control.h"

bool qelva::emu::attachesOnFirstUse() {
    return true;
}

void qelva::tool::startLibrary() {
    qelva::emu::loadModule();
}
