// qelva-extcap: qelva nets as capture interfaces of Wireshark (its extcap
// interface). Installed in Wireshark's extcap folder.
#include "extcap_answers.h"
#include "extcap_capture.h"
#include "extcap_request.h"

#include <cstdio>

namespace {

constexpr char USAGE[] =
    "usage: qelva-extcap --extcap-interfaces\n"
    "       qelva-extcap --extcap-dlts --extcap-interface qelvaN\n"
    "       qelva-extcap --extcap-config --extcap-interface qelvaN\n"
    "       qelva-extcap --capture --extcap-interface qelvaN --fifo PATH\n"
    "                    [--events true|false] [--listen-only] [--filter FILTERS]\n"
    "                    [--bitrate leave|BITRATE]\n"
    "Wireshark runs it from its extcap folder: every qelva net that opens is a\n"
    "capture interface. FILTERS are candump's: 123:7FF,100~700,12345678:1FFFFFFF,j.\n";

} // namespace

// Reads the command line once and runs the one action it holds. Status 2 stands for an unusable
// command line, 1 for a failure while answering or capturing, 0 for success.
int main(int argc, char **argv) {
    using namespace qelva::extcap;
    ExtcapRequest request;
    if (const char *why = readExtcapRequest(argc, argv, request)) {
        std::fprintf(stderr, "qelva-extcap: %s\n%s", why, USAGE);
        return 2;
    }
    switch (request.action) {
    case ExtcapAction::INTERFACES:
        writeInterfaces(stdout);
        break;
    case ExtcapAction::DLTS:
        writeDlts(stdout, request.net);
        break;
    case ExtcapAction::CONFIG:
        writeConfig(stdout, request.net);
        break;
    case ExtcapAction::CAPTURE:
        // Returns directly, because the captured frames go to the fifo and not through the flush
        // at the end.
        return runExtcapCapture(request, stderr);
    case ExtcapAction::HELP:
        std::fputs(USAGE, stdout);
        break;
    case ExtcapAction::NONE:
        std::fprintf(stderr, "qelva-extcap: nothing asked\n%s", USAGE);
        return 2;
    }
    // The answers are buffered, so a failed write may show only now; flushing here rather than at
    // exit lets it reach the status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
