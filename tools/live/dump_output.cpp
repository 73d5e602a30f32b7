/*
 * Formats frames as text for the screen, a log file or both. write() and writeRecords() take a
 * batch under one lock: for each frame shownTime() runs first, then the log line goes into log_
 * and the screen text into batch_. batch_ is handed to the screen at the end of each call, while
 * log_ is written when it has no room for another line or at flush(). The timestamps, the frame
 * limit and the identifier alignment are shared by all nets, so their state carries over from
 * batch to batch.
 */
#include "dump_output.h"

#include "clock.h"
#include "log_format.h"
#include "net_reader.h"
#include "screen_line.h"

#include "local_time.h"

#include <cstring>

namespace qelva::tool {

namespace {

// Used for the DELTA and ZERO times; ABSOLUTE has LOG_SECOND_DIGITS.
constexpr int DELTA_SECOND_DIGITS = 3;
constexpr char ANIMATION[] = "|/-\\";
// -x: the FD frame's flags, as candump names them (bit-rate switch, error state).
const char *const EXTRA_FLAGS[4] = {"- -", "B -", "- E", "B E"};
// A log file is written in blocks of this size; a line needs at most
// LOG_LINE_ROOM bytes (-N and -x add five to formatLogLine's).
constexpr size_t LOG_BLOCK = 1u << 20;
constexpr size_t LOG_LINE_ROOM = MAX_LOG_LINE + 5;

} // namespace

// The block exists only with a log file, so logRoom() may be called only when logFile_ is set.
DumpOutput::DumpOutput(FILE *screen, FILE *logFile, const DumpFormat &format)
    : screen_(screen), logFile_(logFile), format_(format) {
    if (logFile_ != nullptr)
        log_.bytes.reset(new char[LOG_BLOCK]);
}

uint64_t DumpOutput::written() const {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
}

bool DumpOutput::limitReached() const {
    std::lock_guard<std::mutex> hold(lock_);
    return format_.limit != 0 && written_ >= format_.limit;
}

// The first record's timestamp is mapped onto the wall clock when it is
// written; the records' own clock (monotonic, shared by the nets) gives the
// rest.
uint64_t DumpOutput::wallTime(uint64_t timestampUs) const {
    // Signed, because the offset is negative when the records' clock is ahead of the wall clock.
    return uint64_t(int64_t(timestampUs) + wallOffsetUs_);
}

// Has to run for every frame written, even with nothing on the screen: the first call sets the
// offset that wallTime() needs, and each call moves previousUs_ on.
uint64_t DumpOutput::shownTime(uint64_t timestampUs) {
    if (!started_) {
        started_ = true;
        firstUs_ = previousUs_ = timestampUs;
        wallOffsetUs_ = int64_t(wallClockUs()) - int64_t(timestampUs);
    }
    uint64_t shown = 0;
    switch (format_.time) {
    case TimeMode::DELTA:
        // Frames of different nets may arrive slightly out of order; the difference would wrap to
        // a huge number, so it is shown as 0. Stamps 1000, 1400, 1300, 1500 give 0, 400, 0, 200,
        // since previousUs_ goes back to 1300 too.
        shown = timestampUs >= previousUs_ ? timestampUs - previousUs_ : 0;
        break;
    case TimeMode::ZERO:
        shown = timestampUs >= firstUs_ ? timestampUs - firstUs_ : 0;
        break;
    default:
        shown = wallTime(timestampUs);
    }
    previousUs_ = timestampUs;
    return shown;
}

void DumpOutput::appendTime(uint64_t shown) {
    char text[64];
    if (format_.time == TimeMode::DATE) {
        std::time_t seconds = std::time_t(shown / 1000000);
        std::tm local{};
        toLocalTime(seconds, local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        // The remainder is padded to six digits: 1000042 is one second and ".000042", not ".42".
        std::snprintf(text, sizeof text, "(%s.%06u) ", date, unsigned(shown % 1000000));
    } else {
        int digits = format_.time == TimeMode::ABSOLUTE ? LOG_SECOND_DIGITS : DELTA_SECOND_DIGITS;
        text[0] = '(';
        // The text starts at index 1, after the bracket, so with a length of 10 the closing
        // bracket goes to index 11, the space to 12 and the end to 13.
        size_t length = formatSeconds(shown, text + 1, digits);
        text[length + 1] = ')';
        text[length + 2] = ' ';
        text[length + 3] = '\0';
    }
    batch_ += text;
}

// Gives the place for one more line in the log block, writing the block out first if fewer than
// LOG_LINE_ROOM bytes are left. The callers then format without bounds checks, and a line is never
// split between two blocks. The room is taken only when the caller moves log_.used past the
// finished line.
char *DumpOutput::logRoom() {
    if (log_.used + LOG_LINE_ROOM > LOG_BLOCK)
        writeOut(log_, logFile_);
    return log_.bytes.get() + log_.used;
}

// -N and -x on a line formatLogLine wrote.
char *DumpOutput::finishLogLine(char *line, char *end) {
    if (format_.nanoseconds) { // the microseconds' three more digits
        // The tail from the bracket on moves three bytes right and zeros fill the gap: "(1.234567)
        // can0" becomes "(1.234567000) can0". The line must contain a closing bracket.
        char *close = static_cast<char *>(std::memchr(line, ')', size_t(end - line)));
        std::memmove(close + 3, close, size_t(end - close));
        std::memcpy(close, "000", 3);
        end += 3;
    }
    if (format_.extraInfo) { // " R": every frame a dump shows was received
        // The line's last byte is its newline: it becomes the space, and "R" and a new newline
        // follow, a growth of two bytes. With the three zeros that makes the five in
        // LOG_LINE_ROOM.
        end[-1] = ' ';
        *end++ = 'R';
        *end++ = '\n';
    }
    return end;
}

// The log line of a frame, to the log file or (-L) to `screen`.
void DumpOutput::appendLogLine(const char *interface, const qelva::kit::Frame &frame,
                               uint64_t wallUs, std::string *screen) {
    char text[LOG_LINE_ROOM];
    // A line for the log file is formatted in place in the block; one for the screen goes through
    // the local buffer, as a string has no room to write into ahead of its end.
    char *line = screen != nullptr ? text : logRoom();
    size_t length = formatLogLine(wallUs, interface, frame, line, format_.nameWidth);
    char *end = finishLogLine(line, line + length);
    if (screen != nullptr)
        screen->append(line, size_t(end - line));
    else
        log_.used = size_t(end - log_.bytes.get());
}

// The same line straight from a record; `name` is formatLogName's.
void DumpOutput::appendLogRecord(const char *name, size_t nameLength, const FrameRecordX &record,
                                 uint64_t wallUs, std::string *screen) {
    char text[LOG_LINE_ROOM];
    char *line = screen != nullptr ? text : logRoom();
    char *out = logTime_.write(wallUs, line);
    // The zeros go straight after the digits just written, so nothing has to be moved as in
    // finishLogLine().
    if (format_.nanoseconds) {
        std::memcpy(out, "000", 3);
        out += 3;
    }
    std::memcpy(out, name, nameLength);
    out = writeRecordText(record, out + nameLength);
    if (format_.extraInfo) {
        *out++ = ' ';
        *out++ = 'R';
    }
    *out++ = '\n';
    if (screen != nullptr)
        screen->append(line, size_t(out - line));
    else
        log_.used = size_t(out - log_.bytes.get());
}

void DumpOutput::writeOut(Block &block, FILE *stream) {
    if (block.used != 0)
        std::fwrite(block.bytes.get(), 1, block.used, stream);
    // The block is empty afterwards, so its bytes are reused for the next lines.
    block.used = 0;
}

// The backspace puts the cursor back on the character, so the next one replaces it. The counter
// may wrap without a jump, since its range is a multiple of 4.
void DumpOutput::showAnimation() {
    batch_ += ANIMATION[animation_++ % 4];
    batch_ += '\b';
}

// The screen takes each batch as it comes (its own buffering decides); a log
// file takes whole blocks, and what is left at flush().
void DumpOutput::endBatch() {
    // batch_ is not cleared here but at the start of the next batch.
    if (screen_ != nullptr && !batch_.empty())
        std::fwrite(batch_.data(), 1, batch_.size(), screen_);
}

// Changes format_.view as well as batch_, so it needs lock_ held like the other append methods.
void DumpOutput::appendScreen(const char *interface, const TakenFrame &taken, uint64_t shown) {
    const qelva::kit::Frame &frame = taken.frame;
    batch_ += ' ';
    if (format_.colour)
        batch_ += colourOfIdentifier(frame.id);
    if (format_.time != TimeMode::NONE)
        appendTime(shown);
    batch_ += ' ';
    size_t nameLength = std::strlen(interface);
    // Pads on the left: "can0" in a width of 6 gets two spaces. The test also keeps the unsigned
    // subtraction from wrapping for a longer name.
    if (format_.nameWidth > nameLength)
        batch_.append(format_.nameWidth - nameLength, ' ');
    batch_ += interface;
    if (format_.extraInfo) {
        batch_ += "  RX ";
        batch_ += EXTRA_FLAGS[qelva::kit::fdDigitOf(frame)];
    }
    batch_ += "  ";
    // Once a 29-bit frame was shown, 11-bit identifiers line up with it.
    if ((frame.id & EXTENDED_ID_FLAG) && !isErrorFrame(frame) && !isEvent(frame))
        format_.view.indentStandard = true;
    appendLongFrame(batch_, frame, format_.view,
                    taken.eventText.empty() ? nullptr : taken.eventText.c_str());
    // Reset before the line ends, so the colour does not run into the next line.
    if (format_.colour)
        batch_ += PLAIN_ATTRIBUTES;
    batch_ += '\n';
}

// The limit is tested before each frame: with a limit of 100 and 98 written, a batch of 5 gives 2
// frames and returns false. Each of them counts once, whether it goes to the screen, to the log
// file, to both or, when silent, to neither.
bool DumpOutput::write(const char *interface, const TakenFrame *frames, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    batch_.clear();
    for (size_t index = 0; index < count && open(); ++index) {
        const TakenFrame &taken = frames[index];
        // Comes before the log line, which uses the offset that the first call sets.
        uint64_t shown = shownTime(taken.timestampUs);
        // Events without an error frame have no log line.
        bool loggable = taken.eventText.empty();
        if (logFile_ != nullptr && loggable)
            appendLogLine(interface, taken.frame, wallTime(taken.timestampUs), nullptr);
        if (screen_ != nullptr) {
            if (format_.silence == Silence::ANIMATION) {
                showAnimation();
            } else if (format_.silence == Silence::OFF) {
                if (!format_.log)
                    appendScreen(interface, taken, shown);
                else if (loggable)
                    appendLogLine(interface, taken.frame, wallTime(taken.timestampUs), &batch_);
            }
        }
        ++written_;
    }
    endBatch();
    return open();
}

bool DumpOutput::writeRecords(const char *interface, const FrameRecordX *records, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    batch_.clear();
    char name[MAX_LOG_NAME];
    // The name is the same for the whole batch, so it is laid out once and then copied into each
    // line.
    size_t nameLength = formatLogName(interface, format_.nameWidth, name);
    for (size_t index = 0; index < count && open(); ++index) {
        const FrameRecordX &record = records[index];
        uint64_t timestampUs = timestampOf(record);
        uint64_t shown = shownTime(timestampUs);
        if (logFile_ != nullptr)
            appendLogRecord(name, nameLength, record, wallTime(timestampUs), nullptr);
        if (screen_ != nullptr) {
            if (format_.silence == Silence::ANIMATION) {
                showAnimation();
            } else if (format_.silence == Silence::OFF) {
                if (format_.log) {
                    appendLogRecord(name, nameLength, record, wallTime(timestampUs), &batch_);
                } else {
                    // Only candump's lines need a full frame; log lines are written from the
                    // record without this conversion.
                    TakenFrame taken{qelva::kit::receivedFrameOf(record), timestampUs, {}};
                    appendScreen(interface, taken, shown);
                }
            }
        }
        ++written_;
    }
    endBatch();
    return open();
}

void DumpOutput::flush() {
    std::lock_guard<std::mutex> hold(lock_);
    if (logFile_ != nullptr) {
        // The block goes to the stream first, or fflush() would leave its lines behind.
        writeOut(log_, logFile_);
        std::fflush(logFile_);
    }
    if (screen_ != nullptr)
        std::fflush(screen_);
}

} // namespace qelva::tool
