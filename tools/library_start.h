// The library inside the qelva program: attached when the first command that
// may use it runs, not while the program starts, so that the answers that need
// no library (--version, --help) start as fast as a program without it.
#pragma once

// Attaches the library if it is not yet; idempotent.
namespace qelva::tool {

void startLibrary();

} // namespace qelva::tool
