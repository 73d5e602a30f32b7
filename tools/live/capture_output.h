// Where qelva dump -w writes: a capture file of the frames of every net, in
// the order they were taken, with their records' time stamps mapped onto the
// wall clock. Events become error frames (those that have one).
#pragma once

#include "dump_output.h"
#include "pcap_writer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qelva::tool {

class CaptureOutput {
  public:
    // One interface per name, in that order.
    CaptureOutput(FILE *out, CaptureFormat format, uint64_t limit,
                  const std::vector<std::string> &interfaces);
    // Writes a batch of one net; returns false once the frame limit is reached
    // or a write failed.
    bool write(const char *interface, const TakenFrame *frames, size_t count);
    // The same for records that are no events (canFrameOf, timestampOf).
    bool writeRecords(const char *interface, const FrameRecordX *records, size_t count);
    void flush();
    bool failed() const;
    FILE *stream() const { return out_; }

  private:
    uint32_t interfaceIndex(const char *interface);
    bool writeHeld(const char *interface, const TakenFrame *frames, size_t count);

    FILE *out_;
    PcapWriter writer_;
    uint64_t limit_;
    std::vector<std::string> names_;
    mutable std::mutex lock_;
    std::vector<TakenFrame> converted_; // writeRecords' frames, kept for the next batch
    uint64_t written_ = 0;
    bool started_ = false;
    bool failed_ = false;
    int64_t wallOffsetUs_ = 0; // wall clock minus the records' clock
};

// "-" is standard output. Prints why and returns nullptr when the file
// cannot be made.
struct NetSelector;
struct Tool;
std::unique_ptr<CaptureOutput> openCaptureOutput(const Tool &tool, const char *path,
                                                 CaptureFormat format, uint64_t limit,
                                                 const std::vector<NetSelector> &nets);
// Flushes and closes; false (said on the error stream) when a write failed.
bool closeCaptureOutput(const Tool &tool, const char *path, std::unique_ptr<CaptureOutput> capture);

} // namespace qelva::tool
