#include "dump_output.h"

#include "clock.h"
#include "log_format.h"
#include "screen_line.h"

#include "local_time.h"

#include <cstring>

namespace qelva::tool {

namespace {

constexpr int DELTA_SECOND_DIGITS = 3;
constexpr char ANIMATION[] = "|/-\\";
// -x: the FD frame's flags, as candump names them (bit-rate switch, error state).
const char *const EXTRA_FLAGS[4] = {"- -", "B -", "- E", "B E"};

} // namespace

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
    return uint64_t(int64_t(timestampUs) + wallOffsetUs_);
}

uint64_t DumpOutput::shownTime(uint64_t timestampUs) {
    if (!started_) {
        started_ = true;
        firstUs_ = previousUs_ = timestampUs;
        wallOffsetUs_ = int64_t(wallClockUs()) - int64_t(timestampUs);
    }
    uint64_t shown = 0;
    switch (format_.time) {
    case TimeMode::DELTA:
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
        std::snprintf(text, sizeof text, "(%s.%06u) ", date, unsigned(shown % 1000000));
    } else {
        int digits = format_.time == TimeMode::ABSOLUTE ? LOG_SECOND_DIGITS : DELTA_SECOND_DIGITS;
        text[0] = '(';
        size_t length = formatSeconds(shown, text + 1, digits);
        text[length + 1] = ')';
        text[length + 2] = ' ';
        text[length + 3] = '\0';
    }
    batch_ += text;
}

void DumpOutput::appendLog(std::string &out, const char *interface, const TakenFrame &taken,
                           uint64_t wallUs) {
    char line[MAX_LOG_LINE + 5];
    size_t length = formatLogLine(wallUs, interface, taken.frame, line, format_.nameWidth);
    if (format_.nanoseconds) { // the microseconds' three more digits
        char *close = static_cast<char *>(std::memchr(line, ')', length));
        std::memmove(close + 3, close, size_t(line + length - close));
        std::memcpy(close, "000", 3);
        length += 3;
    }
    if (format_.extraInfo) { // " R": every frame a dump shows was received
        line[length - 1] = ' ';
        line[length++] = 'R';
        line[length++] = '\n';
    }
    out.append(line, length);
}

void DumpOutput::appendScreen(const char *interface, const TakenFrame &taken, uint64_t shown) {
    const CanFrame &frame = taken.frame;
    batch_ += ' ';
    if (format_.colour)
        batch_ += colourOfIdentifier(frame.id);
    if (format_.time != TimeMode::NONE)
        appendTime(shown);
    batch_ += ' ';
    size_t nameLength = std::strlen(interface);
    if (format_.nameWidth > nameLength)
        batch_.append(format_.nameWidth - nameLength, ' ');
    batch_ += interface;
    if (format_.extraInfo) {
        batch_ += "  RX ";
        batch_ += EXTRA_FLAGS[frame.fd ? frame.fdFlags & 3 : 0];
    }
    batch_ += "  ";
    // Once a 29-bit frame was shown, 11-bit identifiers line up with it.
    if ((frame.id & EXTENDED_ID_FLAG) && !frame.errorFrame && !isEvent(frame))
        format_.view.indentStandard = true;
    appendLongFrame(batch_, frame, format_.view,
                    taken.eventText.empty() ? nullptr : taken.eventText.c_str());
    if (format_.colour)
        batch_ += PLAIN_ATTRIBUTES;
    batch_ += '\n';
}

bool DumpOutput::write(const char *interface, const TakenFrame *frames, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    batch_.clear();
    logBatch_.clear();
    bool open = true;
    for (size_t index = 0; index < count; ++index) {
        if (format_.limit != 0 && written_ >= format_.limit) {
            open = false;
            break;
        }
        const TakenFrame &taken = frames[index];
        uint64_t shown = shownTime(taken.timestampUs);
        // Events without an error frame have no log line.
        bool loggable = taken.eventText.empty();
        if (logFile_ != nullptr && loggable)
            appendLog(logBatch_, interface, taken, wallTime(taken.timestampUs));
        if (screen_ != nullptr) {
            if (format_.silence == Silence::ANIMATION) {
                batch_ += ANIMATION[animation_++ % 4];
                batch_ += '\b';
            } else if (format_.silence == Silence::OFF) {
                if (!format_.log)
                    appendScreen(interface, taken, shown);
                else if (loggable)
                    appendLog(batch_, interface, taken, wallTime(taken.timestampUs));
            }
        }
        ++written_;
    }
    if (format_.limit != 0 && written_ >= format_.limit)
        open = false;
    if (logFile_ != nullptr)
        std::fwrite(logBatch_.data(), 1, logBatch_.size(), logFile_);
    if (screen_ != nullptr)
        std::fwrite(batch_.data(), 1, batch_.size(), screen_);
    return open;
}

void DumpOutput::flush() {
    if (logFile_ != nullptr)
        std::fflush(logFile_);
    if (screen_ != nullptr)
        std::fflush(screen_);
}

} // namespace qelva::tool
