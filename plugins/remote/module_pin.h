// Keeps the plug-in library loaded for the rest of the process, since its
// worker threads run its code even when the library that loaded it lets it
// go. The platform parts: posix/module_pin.cpp, windows/module_pin.cpp.
#pragma once

void pinThisModule();
