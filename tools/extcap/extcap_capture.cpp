/*
 * Runs one capture from opening the net to closing the fifo. runExtcapCapture parses the filter,
 * opens the net and applies the bit rate before it opens the fifo, so a refusal there ends with a
 * message and status 1 before any capture output. pump then moves frames batch by batch through
 * the selector into the pcap stream.
 */
#include "extcap_capture.h"

#include "broken_pipe.h"
#include "capture_output.h"
#include "interrupt.h"
#include "net_handle.h"
#include "net_reader.h"
#include "net_selector.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace qelva::extcap {

// The tool's nets, frames and capture files.
using namespace qelva::tool;

namespace {

constexpr uint32_t CAPTURE_QUEUE = 16384;

// The bit rate the capture asked for, and what to put back afterwards.
class BitrateChange {
  public:
    explicit BitrateChange(QelvaHandle handle) : handle_(handle) {}
    // A copy would restore the bit rate a second time when it is destroyed.
    BitrateChange(const BitrateChange &) = delete;
    BitrateChange &operator=(const BitrateChange &) = delete;
    // Writes the rate back without the listen-only flag. It still uses the handle, so this object
    // must be destroyed before the net is closed; runExtcapCapture declares it after the Capture
    // for that reason.
    ~BitrateChange() {
        if (listening_)
            canSetBaudrate(handle_, rate_);
    }

    // Returns nullptr or why the net refused.
    const char *apply(const ExtcapRequest &request, std::string &why) {
        if (!request.listenOnly && request.bitrate == 0)
            return nullptr;
        uint32_t previous = 0;
        QelvaResult result = canGetBaudrate(handle_, &previous);
        // When only a rate is to be set, a failed read does not matter, because the previous value
        // is not used then.
        if (result != QELVA_SUCCESS && request.listenOnly)
            return (why = "the net has no listen-only mode: " + resultText(result)).c_str();
        // Any listen-only flag already present is stripped, so that the destructor does not set it
        // again.
        rate_ = request.bitrate != 0 ? request.bitrate : previous & ~LOM_FLAG;
        if (request.listenOnly && (rate_ == 0 || rate_ >= AUTOBAUD))
            return "listen-only needs a bit rate: the net has none, choose one";
        uint32_t value = rate_ | (request.listenOnly ? LOM_FLAG : 0);
        if ((result = canSetBaudrate(handle_, value)) != QELVA_SUCCESS)
            return (why = "cannot set the bit rate: " + resultText(result)).c_str();
        if (!request.listenOnly)
            return nullptr;
        // Listen-only lasts as long as the capture; the bit rate stays.
        listening_ = true;
        // The setting is read back because a successful call alone does not show that the flag
        // took hold.
        uint32_t now = 0;
        if (canGetBaudrate(handle_, &now) != QELVA_SUCCESS || (now & LOM_FLAG) == 0)
            return "the net has no listen-only mode";
        return nullptr;
    }

  private:
    QelvaHandle handle_;
    uint32_t rate_ = 0;
    bool listening_ = false;
};

// Borrows the request and the tool, which must outlive it, and holds the selector and net handle
// itself.
struct Capture {
    const ExtcapRequest &request;
    const Tool &tool;
    NetSelector selector;
    NetHandle handle;
};

// Reads until a stop, a closed fifo or a failed read; returns the status.
int pump(Capture &capture, CaptureOutput &output, FILE *fifo) {
    NetReader reader(capture.handle.get());
    std::vector<TakenFrame> taken;
    const std::string name = interfaceName(capture.request.net);
    bool lossTold = false;
    while (!stopRequested()) {
        int32_t count = 0;
        QelvaResult result = reader.receive(true, count);
        // Wireshark may close the fifo while the net is quiet.
        bool quiet = result == QELVA_RX_TIMEOUT || (result == QELVA_SUCCESS && count == 0);
        if (quiet && readerGone(fifo))
            return 0;
        // An idle net is no failure; going round again gives stopRequested its chance.
        if (result == QELVA_RX_TIMEOUT)
            continue;
        if (result == QELVA_MESSAGE_LOST) {
            // Told once per capture, so that a lasting overload does not flood the error output.
            if (!lossTold)
                std::fprintf(capture.tool.err, "%s: frames were lost: the receive queue was full\n",
                             name.c_str());
            lossTold = true;
            continue;
        }
        if (result != QELVA_SUCCESS) {
            reportFailure(capture.tool, capture.request.net, "cannot read", result);
            return 1;
        }
        taken.clear();
        for (int32_t index = 0; index < count; ++index) {
            const FrameRecordX &record = reader.record(index);
            TakenFrame frame{qelva::kit::receivedFrameOf(record), timestampOf(record), {}};
            // The selector takes events in the shorter record form, so identifier, length and data
            // are copied over for it.
            FrameRecord event{};
            event.id = record.id;
            event.len = record.len;
            std::memcpy(event.data, record.data, sizeof event.data);
            bool wanted = isEvent(frame.frame)
                              ? admitsEvent(capture.selector, event, capture.request.events)
                              : admitsFrame(capture.selector, frame.frame);
            if (wanted)
                taken.push_back(std::move(frame));
        }
        output.write(name.c_str(), taken.data(), taken.size());
        output.flush();
        if (output.failed())
            return 0; // Wireshark closed the fifo: the capture is over
    }
    return 0;
}

} // namespace

int runExtcapCapture(const ExtcapRequest &request, FILE *err) {
    Tool tool{stdout, err, "extcap"};
    Capture capture{request, tool, {}, {}};
    // The filter is parsed as the tail of a net selector: net 2 with filter 123:7FF gives
    // "qelva2,123:7FF".
    std::string text = interfaceName(request.net);
    if (!request.filter.empty())
        text += "," + request.filter;
    if (const char *why = parseNetSelector(text.c_str(), true, false, capture.selector)) {
        std::fprintf(err, "bad identifier filter '%s': %s\n", request.filter.c_str(), why);
        return 1;
    }
    OpenSettings open;
    open.rxQueueSize = CAPTURE_QUEUE;
    open.admitFrames = true;
    // An event mask in the filter lets events in even with --events false; admitsEvent then
    // decides on each one.
    open.admitEvents = request.events || capture.selector.eventMaskGiven;
    if (!openNet(tool, request.net, open, capture.handle))
        return 1;
    BitrateChange bitrate(capture.handle.get());
    std::string why;
    if (const char *refused = bitrate.apply(request, why)) {
        std::fprintf(err, "%s: %s\n", text.c_str(), refused);
        return 1;
    }
    // Has to come before the first write: otherwise SIGPIPE could end the process before the
    // destructor has switched listen-only off.
    ignoreBrokenPipe();
    installInterruptHandler();
    FILE *fifo = std::fopen(request.fifo.c_str(), "wb");
    if (fifo == nullptr) {
        std::fprintf(err, "cannot write %s: %s\n", request.fifo.c_str(), std::strerror(errno));
        return 1;
    }
    int status = 0;
    {
        // The braces end the output's life before fclose, so it never outlives the file it writes
        // to.
        CaptureOutput output(fifo, CaptureFormat::PCAP, 0, {interfaceName(request.net)});
        output.flush(); // the header at once: Wireshark waits for it
        // A header that cannot be written is taken as a closed fifo, a normal end with status 0 as
        // in pump.
        status = output.failed() ? 0 : pump(capture, output, fifo);
    }
    std::fclose(fifo);
    return status;
}

} // namespace qelva::extcap
