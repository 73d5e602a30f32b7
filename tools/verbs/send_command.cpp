// qelva send NET FRAME...: frames in cansend's syntax, sent in order.
#include "arguments.h"
#include "can_frame.h"
#include "commands.h"
#include "frame_sender.h"
#include "net_handle.h"
#include "net_selector.h"

#include <vector>

namespace qelva::tool {

namespace {

// Collects the net and the frames from the command line, then opens the net and hands all the
// frames over in one call. SendSettings joins the two halves: the callback in SEND_COMMAND fills
// it one argument at a time, and runSendCommand reads it once parsing is over. The net is not
// opened until both a net and at least one frame are present.
struct SendSettings {
    bool haveNet = false;
    uint32_t net = 0;
    std::vector<qelva::kit::Frame> frames;
};

const CommandTable<SendSettings> SEND_COMMAND = {
    "NET FRAME...",
    "Sends each frame on the net, in order, as cansend does:\n"
    "  123#AA55            11-bit identifier (3 hex digits), up to 8 data bytes\n"
    "  1F334455#1122       29-bit identifier (8 hex digits)\n"
    "  123#R  123#R5       remote request, with a length code\n"
    "  123#11.22.33        '.' may part the bytes\n"
    "  123#1122334455667788_F  eight bytes with length code 9 to F\n"
    "  123##1AABB          FD frame: flags digit (1 bit-rate switch, 2 error state),\n"
    "                      up to 64 bytes, padded with zeros to the next FD length",
    "argument",
    nullptr,
    0,
    [](SendSettings &s, const char *argument) -> const char * {
        // The first argument is taken as the net and later ones as frames, so haveNet also tells
        // which kind comes next.
        if (!s.haveNet) {
            s.haveNet = true;
            return parseNetName(argument, s.net);
        }
        qelva::kit::Frame frame;
        if (const char *why = parseCanFrame(argument, frame))
            return why;
        s.frames.push_back(frame);
        return nullptr;
    },
    "  qelva send qelva0 123#AA55\n"
    "  qelva send 1 1F334455#1122 123#R 123##1AABBCC",
};

} // namespace

int runSendCommand(const Tool &tool, int argc, char **argv) {
    SendSettings settings;
    // A negative status means carry on; zero or more is the exit code to return.
    int status = parseArguments(tool, SEND_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    if (!settings.haveNet)
        return usageError(tool, "no net given (see --help)");
    if (settings.frames.empty())
        return usageError(tool, "no frame given (see --help)");
    NetHandle handle;
    if (!openNet(tool, settings.net, OpenSettings{}, handle))
        return 1;
    FrameSender sender(handle.get());
    size_t sent = 0;
    QelvaResult result = sender.send(settings.frames.data(), settings.frames.size(), sent);
    if (result != QELVA_SUCCESS) {
        // The failed frame follows the ones counted in sent: with 1 of 3 sent, this reads "frame 2
        // of 3 not sent".
        char what[64];
        std::snprintf(what, sizeof what, "frame %zu of %zu not sent", sent + 1,
                      settings.frames.size());
        reportFailure(tool, settings.net, what, result);
        return 1;
    }
    return 0;
}

} // namespace qelva::tool
