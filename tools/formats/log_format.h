// The candump log format, one frame a line:
//   (1703412345.123456) qelva0 123#AA55
//   (1703412345.123789) qelva1 1F334455##1112233
// a timestamp in seconds with six decimals, the interface (qelvaN for net N;
// logs of other tools name can0, vcan1, ...) and the frame in cansend's
// syntax (can_frame.h). A word after the frame (the direction some writers
// add) is read and ignored.
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace qelva::tool {

struct LogRecord {
    uint64_t timeUs = 0; // microseconds since the epoch (or the log's own zero)
    std::string interface;
    qelva::kit::Frame frame{};
};

// The longest line formatLogLine writes, with its NUL.
constexpr size_t MAX_LOG_LINE = 1 + 20 + 1 + 6 + 2 + 32 + 1 + MAX_FRAME_TEXT + 2;
constexpr size_t MAX_INTERFACE_NAME = 32;

// Writes "(SSSSSSSSSS.UUUUUU) interface frame\n" as candump does (seconds
// at least 10 digits, the name right-aligned in `nameWidth`); returns the
// length written. The interface name is cut to 32 characters.
size_t formatLogLine(uint64_t timeUs, const char *interface, const qelva::kit::Frame &frame,
                     char *line, size_t nameWidth = 0);

// The same line straight from a record that is no event (events take the
// way through the kit frame), in pieces: LogTimeWriter writes "(S.UUUUUU",
// formatLogName " interface " and writeRecordText the frame, as
// formatLogLine writes qelva::kit::receivedFrameOf(record). For a logger that keeps up: no
// division for the seconds while they stay the same, a table for the hex.
class LogTimeWriter {
  public:
    // Writes "(" and the time as formatSeconds writes it with
    // LOG_SECOND_DIGITS; returns the end (no NUL).
    char *write(uint64_t timeUs, char *out);

  private:
    uint64_t second_ = UINT64_MAX;
    char prefix_[24] = {}; // "(", the seconds' digits and "."
    size_t prefixLength_ = 0;
};
// ") interface " with the name right-aligned in `nameWidth` and cut to 32
// characters; returns its length (at most MAX_LOG_NAME).
constexpr size_t MAX_LOG_NAME = 2 + 32 + 1;
size_t formatLogName(const char *interface, size_t nameWidth, char *out);
// The frame text of a record that is no event; returns the end (no NUL).
char *writeRecordText(const FrameRecordX &record, char *out);

// Writes "S.UUUUUU", the seconds with at least `secondDigits` digits;
// returns its length (at most 27).
size_t formatSeconds(uint64_t timeUs, char *text, int secondDigits = 1);
constexpr int LOG_SECOND_DIGITS = 10;

// Reads one line (without its line end). Returns nullptr and sets `blank` for
// an empty line; otherwise nullptr with the record, or the reason the line is
// refused.
const char *parseLogLine(const char *line, size_t size, LogRecord &record, bool &blank);

// Reads a log line by line from a stream, as it comes (a pipe plays while
// it is written). A NUL byte marks binary input, which no log holds.
class LogReader {
  public:
    explicit LogReader(FILE *input) : input_(input) {}
    // Returns false at the end of the input; `line` then is empty. Sets
    // `tooLong` for a line longer than any log line may be, `binary` for a
    // line with a NUL byte.
    bool nextLine(std::string &line, bool &tooLong, bool &binary);
    bool nextLine(std::string &line, bool &tooLong) {
        bool binary = false;
        return nextLine(line, tooLong, binary);
    }
    unsigned long lineNumber() const { return lineNumber_; }
    // Starts again from the beginning of a file; false for a pipe.
    bool rewind();

  private:
    FILE *input_;
    unsigned long lineNumber_ = 0;
};

} // namespace qelva::tool
