// Where qelva dump writes: the screen lines or the log lines of every net, in
// the order the frames were taken, with the timestamps the user chose.
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

enum class TimeMode { NONE, ABSOLUTE, DATE, DELTA, ZERO }; // -t a A d z

struct DumpFormat {
    bool log = false;    // candump log lines instead of screen lines
    bool colour = false; // screen lines coloured by identifier
    TimeMode time = TimeMode::NONE;
    uint64_t limit = 0; // frames to write, 0: no limit
};

// One frame taken from a net, with what the output needs to show it.
struct TakenFrame {
    CanFrame frame;
    uint64_t timestampUs;  // the record's, or the host's monotonic clock
    std::string eventText; // decoded event, or empty
};

class DumpOutput {
  public:
    DumpOutput(FILE *out, const DumpFormat &format) : out_(out), format_(format) {}
    // Writes a batch of one net; returns false once the frame limit is reached
    // (frames beyond it are not written).
    bool write(const char *interface, const TakenFrame *frames, size_t count);
    void flush();
    uint64_t written() const;
    bool limitReached() const;

  private:
    uint64_t shownTime(uint64_t timestampUs);
    void appendTime(uint64_t timestampUs);

    FILE *out_;
    DumpFormat format_;
    mutable std::mutex lock_;
    std::string batch_;
    uint64_t written_ = 0;
    bool started_ = false;
    uint64_t firstUs_ = 0;
    uint64_t previousUs_ = 0;
    int64_t wallOffsetUs_ = 0; // wall clock minus the records' clock
};
