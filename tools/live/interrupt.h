// Ctrl-C for the live commands: the first SIGINT (or SIGTERM) asks every loop
// to stop after writing what it has; a second one ends the program at once.
#pragma once

namespace qelva::tool {

// Installs the handler and clears an earlier request.
void installInterruptHandler();
bool stopRequested();
void requestStop();
void clearStopRequest();

} // namespace qelva::tool
