// What Wireshark asks of the extcap program, read from its command line:
//   --extcap-interfaces                       the nets that can be opened
//   --extcap-dlts --extcap-interface qelvaN   the link type
//   --extcap-config --extcap-interface qelvaN the capture dialog's options
//   --capture --extcap-interface qelvaN --fifo PATH [options]
// with the options --events BOOL, --listen-only, --filter TEXT (candump's
// filters) and --bitrate leave|N. Values follow as "--name value" or
// "--name=value"; options Wireshark adds (--extcap-version, the capture
// filter, control pipes) are taken and not used.
#pragma once

#include <cstdint>
#include <string>

namespace qelva::extcap {

enum class ExtcapAction { NONE, INTERFACES, DLTS, CONFIG, CAPTURE, HELP };

struct ExtcapRequest {
    ExtcapAction action = ExtcapAction::NONE;
    bool interfaceGiven = false;
    uint32_t net = 0;
    std::string fifo;
    bool events = true;
    bool listenOnly = false;
    std::string filter;   // after the net's comma: "123:7FF,100~700"
    uint32_t bitrate = 0; // 0: leave the net's bit rate as it is
};

// Returns nullptr or the reason for refusing the command line.
const char *readExtcapRequest(int argc, char **argv, ExtcapRequest &request);

} // namespace qelva::extcap
