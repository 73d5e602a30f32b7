// What the plug-in needs of the platform beyond one net's transport: mapping
// a net's segment as the configuration says, the event of a caller's
// overlapped record, and the frame image of the library that loaded the
// plug-in. posix/ and windows/ implement it.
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

// Sets and resets the event of a caller's overlapped record.
void setOverlappedEvent(void *event);
void resetOverlappedEvent(void *event);

// canFormatFrame of the library that loaded the plug-in; 87 when it cannot
// be reached.
QelvaResult hostFormatFrame(const FrameRecord *frame, FrameBitImage *image, uint32_t selector);

} // namespace qelva::virtual_bus
