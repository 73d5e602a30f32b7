// The extcap program's answers to Wireshark's questions, one line per item
// in extcap's syntax: the interfaces (the nets that open now), the link type
// and the options of the capture dialog.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qelva::extcap {

// Every net 0 to 255 that opens is an interface qelvaN.
void writeInterfaces(FILE *out);
void writeDlts(FILE *out, uint32_t net);
// Listen-only is offered where the net has a bit rate to set it with.
void writeConfig(FILE *out, uint32_t net);

} // namespace qelva::extcap
