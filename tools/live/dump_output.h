// Where qelva dump writes, as candump does: the screen (candump's lines, or
// log lines with -L, or nothing / a turning bar with -s) and a log file
// (-l, -f), every net's frames in the order they were taken, with the
// timestamps the user chose.
#pragma once

#include "can_frame.h"
#include "log_format.h"
#include "screen_line.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace qelva::tool {

enum class TimeMode { NONE, ABSOLUTE, DATE, DELTA, ZERO }; // -t a A d z
enum class Silence { OFF = 0, ANIMATION = 1, SILENT = 2 }; // -s 0 1 2

struct DumpFormat {
    bool log = false;         // -L: log lines on the screen instead of candump's lines
    bool colour = false;      // screen lines coloured by identifier
    bool extraInfo = false;   // -x: "RX B E" columns, " R" after log lines
    bool nanoseconds = false; // -N: log timestamps with nine decimals
    Silence silence = Silence::OFF;
    ScreenView view;
    TimeMode time = TimeMode::NONE;
    uint64_t limit = 0;   // frames to write, 0: no limit
    size_t nameWidth = 0; // the interface names are right-aligned in it
};

// One frame taken from a net, with what the output needs to show it. Events
// with an error frame arrive as that error frame (docs/error-frames.md).
struct TakenFrame {
    qelva::kit::Frame frame{};
    uint64_t timestampUs;  // the record's, or the host's monotonic clock
    std::string eventText; // the text of an event without an error frame, or empty
};

class DumpOutput {
  public:
    // `screen` may be null (nothing on the screen), `logFile` null (no log).
    DumpOutput(FILE *screen, FILE *logFile, const DumpFormat &format);
    // Writes a batch of one net; returns false once the frame limit is reached
    // (frames beyond it are not written).
    bool write(const char *interface, const TakenFrame *frames, size_t count);
    // The same for records that are no events, as write() writes their
    // frames (canFrameOf, timestampOf) but straight from the records.
    bool writeRecords(const char *interface, const FrameRecordX *records, size_t count);
    // Writes out what is held back and flushes the streams.
    void flush();
    uint64_t written() const;
    bool limitReached() const;

  private:
    // Text on its way to a stream: a log file takes it in large blocks.
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t used = 0;
    };
    bool open() const { return format_.limit == 0 || written_ < format_.limit; }
    uint64_t shownTime(uint64_t timestampUs);
    uint64_t wallTime(uint64_t timestampUs) const;
    void appendTime(uint64_t shown);
    void appendScreen(const char *interface, const TakenFrame &taken, uint64_t shown);
    void showAnimation();
    char *logRoom();
    char *finishLogLine(char *line, char *end);
    void appendLogLine(const char *interface, const qelva::kit::Frame &frame, uint64_t wallUs,
                       std::string *screen);
    void appendLogRecord(const char *name, size_t nameLength, const FrameRecordX &record,
                         uint64_t wallUs, std::string *screen);
    void writeOut(Block &block, FILE *stream);
    void endBatch();

    FILE *screen_;
    FILE *logFile_;
    DumpFormat format_;
    mutable std::mutex lock_;
    std::string batch_;
    Block log_;
    LogTimeWriter logTime_;
    uint64_t written_ = 0;
    bool started_ = false;
    uint64_t firstUs_ = 0;
    uint64_t previousUs_ = 0;
    int64_t wallOffsetUs_ = 0; // wall clock minus the records' clock
    unsigned animation_ = 0;
};

} // namespace qelva::tool
