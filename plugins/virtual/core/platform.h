// What the plug-in needs of the platform beyond one net's transport: mapping
// a net's segment as the configuration says. posix/ and windows/ implement
// it; the calls of the loading library are the kit's (host_calls.h).
#pragma once

#include "layout.h"
#include "net_transport.h"

namespace qelva::virtual_bus {

// Maps the shared segment of the net (creating it when this process is the
// first opener), checked before use. A refused segment gives a result other
// than 0, and on platforms with a standard error stream a line there.
QelvaResult mapNet(uint32_t net, Segment *&segment, NetTransport *&transport);
// Releases what mapNet gave: the mapping and the transport with its objects.
void unmapNet(Segment *segment, NetTransport *transport);

} // namespace qelva::virtual_bus
