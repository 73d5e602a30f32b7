/*
 * Writes frames of several nets into one capture stream and decides when it is full.
 * openCaptureOutput() makes the stream and registers an interface per net; write() and
 * writeRecords() both end in writeHeld() under one lock, so batches from different threads do not
 * mix. A failed write is remembered until closeCaptureOutput() reports it.
 */
#include "capture_output.h"

#include "arguments.h"
#include "binary_stream.h"
#include "clock.h"
#include "event_error_frame.h"
#include "net_reader.h"
#include "net_selector.h"

#include <cerrno>
#include <cstring>

namespace qelva::tool {

namespace {

constexpr size_t CAPTURE_FILE_BUFFER = 1u << 20;

bool isStandardOutput(const char *path) {
    return std::strcmp(path, "-") == 0;
}

} // namespace

CaptureOutput::CaptureOutput(FILE *out, CaptureFormat format, uint64_t limit,
                             const std::vector<std::string> &interfaces)
    : out_(out), writer_(out, format), limit_(limit) {
    // Registering the names up front fixes their numbers by the order of the list, not by which
    // net delivers first.
    for (const std::string &name : interfaces)
        interfaceIndex(name.c_str());
}

// A known name gives its position in names_, a new one the writer's number. The two agree only
// while names_ and the writer get the same names in the same order, so add to both or neither.
uint32_t CaptureOutput::interfaceIndex(const char *interface) {
    for (size_t index = 0; index < names_.size(); ++index)
        if (names_[index] == interface)
            return uint32_t(index);
    names_.push_back(interface);
    return writer_.addInterface(interface);
}

bool CaptureOutput::write(const char *interface, const TakenFrame *frames, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    return writeHeld(interface, frames, count);
}

bool CaptureOutput::writeRecords(const char *interface, const FrameRecordX *records, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    // Clearing keeps the capacity, so later batches of the same size need no new allocation for
    // the vector.
    converted_.clear();
    for (size_t at = 0; at < count; ++at)
        converted_.push_back(
            TakenFrame{qelva::kit::receivedFrameOf(records[at]), timestampOf(records[at]), {}});
    return writeHeld(interface, converted_.data(), converted_.size());
}

// Needs lock_ held. With a limit of 10 and 8 written, a batch of 5 adds 2 frames and returns
// false, so the caller learns of the limit with the batch that reaches it.
bool CaptureOutput::writeHeld(const char *interface, const TakenFrame *frames, size_t count) {
    uint32_t index = interfaceIndex(interface);
    for (size_t at = 0; at < count && (limit_ == 0 || written_ < limit_); ++at) {
        const TakenFrame &taken = frames[at];
        // The first frame fixes the offset for all nets. If it is stamped 5000000 and written at
        // wall time W, a frame stamped 5250000 gets W + 250000, however late it is written.
        if (!started_) {
            started_ = true;
            wallOffsetUs_ = int64_t(wallClockUs()) - int64_t(taken.timestampUs);
        }
        uint64_t timeUs = uint64_t(int64_t(taken.timestampUs) + wallOffsetUs_);
        if (isEvent(taken.frame)) {
            qelva::kit::Frame errorFrame;
            // An event without an error frame is left out and does not count towards the limit.
            if (!captureErrorFrame(taken.frame, errorFrame))
                continue;
            writer_.addFrame(index, timeUs, errorFrame);
        } else {
            writer_.addFrame(index, timeUs, taken.frame);
        }
        ++written_;
    }
    if (!writer_.write())
        failed_ = true;
    return !failed_ && (limit_ == 0 || written_ < limit_);
}

void CaptureOutput::flush() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!writer_.flush())
        failed_ = true;
}

bool CaptureOutput::failed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failed_;
}

std::unique_ptr<CaptureOutput> openCaptureOutput(const Tool &tool, const char *path,
                                                 CaptureFormat format, uint64_t limit,
                                                 const std::vector<NetSelector> &nets) {
    FILE *out = tool.out;
    if (isStandardOutput(path)) {
        makeBinary(out);
    } else if ((out = std::fopen(path, "wb")) == nullptr) {
        std::fprintf(tool.err, "qelva %s: cannot write %s: %s\n", tool.command, path,
                     std::strerror(errno));
        return nullptr;
    } else {
        // Must come before the first output on the stream; the C library allocates the buffer
        // itself.
        std::setvbuf(out, nullptr, _IOFBF, CAPTURE_FILE_BUFFER);
    }
    std::vector<std::string> names;
    for (const NetSelector &net : nets)
        names.push_back(interfaceName(net.net));
    return std::make_unique<CaptureOutput>(out, format, limit, names);
}

bool closeCaptureOutput(const Tool &tool, const char *path,
                        std::unique_ptr<CaptureOutput> capture) {
    capture->flush();
    bool ok = !capture->failed() && std::ferror(capture->stream()) == 0;
    // Fetched before the reset, and closed after it, so that the writer is gone before its stream
    // is.
    FILE *out = capture->stream();
    capture.reset();
    // Standard output stays open for the program. For a file the close can be what fails, as it
    // writes the last buffered bytes.
    if (!isStandardOutput(path) && std::fclose(out) != 0)
        ok = false;
    if (!ok)
        std::fprintf(tool.err, "qelva %s: cannot write %s\n", tool.command,
                     isStandardOutput(path) ? "the output" : path);
    return ok;
}

} // namespace qelva::tool
