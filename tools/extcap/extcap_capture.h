// The extcap program's capture: one net's frames (and, when asked, its
// events as error frames) as a pcap stream to Wireshark's fifo, until
// Wireshark closes the fifo or asks the program to stop (SIGTERM).
#pragma once

#include "extcap_request.h"

#include <cstdio>

namespace qelva::extcap {

// Returns the exit status; says why on `err` when it fails.
int runExtcapCapture(const ExtcapRequest &request, FILE *err);

} // namespace qelva::extcap
