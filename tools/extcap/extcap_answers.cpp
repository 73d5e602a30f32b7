/*
 * Prints the lines with which an extcap program describes its interfaces, link type and dialog
 * options. Nets are probed by opening them and closing them again at once, so no net stays open
 * after an answer. The dialog relies on such a probe too, because its content depends on whether
 * the net's bit rate can be read.
 */
#include "extcap_answers.h"

#include "net_selector.h"
#include "qelva.h"
#include "socketcan_frame.h"

namespace qelva::extcap {

// The tool's nets, frames and capture files.
using namespace qelva::tool;

namespace {

// The bit rates offered besides "leave"; --bitrate takes any other too.
constexpr uint32_t BIT_RATES[] = {1000000, 800000, 500000, 250000, 125000,
                                  100000,  83333,  50000,  20000,  10000};

// On true the caller owns the handle and has to close it, as both callers do before they go on.
bool opens(uint32_t net, QelvaHandle &handle) {
    handle = nullptr;
    return canOpen(net, 0, 0, 0, 0, 0, &handle) == QELVA_SUCCESS;
}

// A net that does not open counts as having no bit rate, which drops the listen-only option from
// the dialog.
bool hasBitrate(uint32_t net) {
    QelvaHandle handle = nullptr;
    if (!opens(net, handle))
        return false;
    uint32_t value = 0;
    bool has = canGetBaudrate(handle, &value) == QELVA_SUCCESS;
    canClose(handle);
    return has;
}

// The value lines repeat the argument's number, which is what ties them to this selector, so all
// of them must use the same one.
void writeBitrate(FILE *out, int number) {
    std::fprintf(out,
                 "arg {number=%d}{call=--bitrate}{display=Bit rate}"
                 "{tooltip=The bit rate in bit/s to set before the capture, or leave the "
                 "net's as it is}{type=selector}\n",
                 number);
    std::fprintf(out, "value {arg=%d}{value=leave}{display=leave as it is}{default=true}\n",
                 number);
    for (uint32_t rate : BIT_RATES)
        std::fprintf(out, "value {arg=%d}{value=%u}{display=%u bit/s}{default=false}\n", number,
                     unsigned(rate), unsigned(rate));
}

} // namespace

void writeInterfaces(FILE *out) {
    // The release, from LIBRARY_VERSION's digits (0x5009: 5.0.9).
    std::fprintf(out, "extcap {version=%u.%u.%u}{display=Qelva CAN nets}\n",
                 unsigned(LIBRARY_VERSION >> 12 & 0xF), unsigned(LIBRARY_VERSION >> 8 & 0xF),
                 unsigned(LIBRARY_VERSION & 0xFF));
    for (uint32_t net = 0; net < NET_COUNT; ++net) {
        QelvaHandle handle = nullptr;
        if (!opens(net, handle))
            continue;
        canClose(handle);
        std::fprintf(out, "interface {value=%s}{display=Qelva CAN net %u}\n",
                     interfaceName(net).c_str(), unsigned(net));
    }
}

void writeDlts(FILE *out, uint32_t) {
    std::fprintf(out, "dlt {number=%u}{name=CAN_SOCKETCAN}{display=CAN and CAN FD frames}\n",
                 unsigned(SOCKETCAN_LINK_TYPE));
}

void writeConfig(FILE *out, uint32_t net) {
    int number = 0;
    std::fprintf(out,
                 "arg {number=%d}{call=--events}{display=Controller events}"
                 "{tooltip=Controller states and errors as error frames}{type=boolean}"
                 "{default=true}\n",
                 number++);
    std::fprintf(out,
                 "arg {number=%d}{call=--filter}{display=Identifier filter}"
                 "{tooltip=candump's filters, comma-separated: 123:7FF (id & mask), 123~7FF "
                 "(not), 12345678:1FFFFFFF (29-bit), #FFFFFFFF (events), j (all must "
                 "match)}{type=string}\n",
                 number++);
    if (hasBitrate(net))
        std::fprintf(out,
                     "arg {number=%d}{call=--listen-only}{display=Listen only}"
                     "{tooltip=The controller sends nothing, not even acknowledges, while the "
                     "capture runs}{type=boolflag}{default=false}\n",
                     number++);
    // An option takes a number only when it is printed, so the numbering has no gaps: the bit rate
    // is argument 3 after listen-only and 2 without it.
    writeBitrate(out, number);
}

} // namespace qelva::extcap
