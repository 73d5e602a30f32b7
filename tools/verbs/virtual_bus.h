// The virtual bus plug-in's commands, for inject, link and status.
#pragma once

#include "net_handle.h"
#include "qelva_virtual.h"

#include <cstdio>

namespace qelva::tool {

// Sends one of the virtual bus's commands on an open handle. When it fails,
// says "cannot WHAT" on the error stream (with "not a virtual bus net?" where
// the net's backend has no such command) and returns false.
inline bool sendVirtualCommand(const Tool &tool, uint32_t net, const NetHandle &handle,
                               uint32_t command, void *argument, const char *what) {
    QelvaResult result = canIoctl(handle.get(), command, argument);
    if (result == QELVA_SUCCESS)
        return true;
    char text[96];
    std::snprintf(text, sizeof text, "cannot %s%s", what,
                  result == QELVA_NOT_SUPPORTED ? " (not a virtual bus net?)" : "");
    reportFailure(tool, net, text, result);
    return false;
}

} // namespace qelva::tool
