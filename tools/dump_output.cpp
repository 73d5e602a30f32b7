/*
 * Turns batches of frames into screen or log lines and writes each batch to the stream in one
 * piece. write holds the lock from the limit check to the fwrite, so batches from several threads
 * do not mix, and the time state and frame count stay consistent. shownTime and appendTime change
 * that state without locking and rely on write holding the lock.
 */
#include "dump_output.h"

#include "clock.h"
#include "log_format.h"
#include "screen_line.h"

#include "local_time.h"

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
uint64_t DumpOutput::shownTime(uint64_t timestampUs) {
    if (!started_) {
        started_ = true;
        firstUs_ = previousUs_ = timestampUs;
        wallOffsetUs_ = int64_t(wallClockUs()) - int64_t(timestampUs);
    }
    uint64_t shown = 0;
    switch (format_.time) {
    // Nets can deliver frames slightly out of order, and the unsigned difference would wrap. After
    // 5000 a timestamp of 4800 shows 0, and 4800 becomes the base for the next frame.
    case TimeMode::DELTA:
        shown = timestampUs >= previousUs_ ? timestampUs - previousUs_ : 0;
        break;
    case TimeMode::ZERO:
        shown = timestampUs >= firstUs_ ? timestampUs - firstUs_ : 0;
        break;
    // Log lines also come here when no time mode was chosen, so they carry the wall clock.
    default:
        shown = uint64_t(int64_t(timestampUs) + wallOffsetUs_);
    }
    previousUs_ = timestampUs;
    return shown;
}

void DumpOutput::appendTime(uint64_t timestampUs) {
    uint64_t shown = shownTime(timestampUs);
    char text[64];
    if (format_.time == TimeMode::DATE) {
        std::time_t seconds = std::time_t(shown / 1000000);
        std::tm local{};
        toLocalTime(seconds, local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(text, sizeof text, "(%s.%06u)", date, unsigned(shown % 1000000));
    } else {
        text[0] = '(';
        size_t length = formatSeconds(shown, text + 1);
        text[length + 1] = ')';
        text[length + 2] = '\0';
    }
    batch_ += ' ';
    batch_ += text;
}

bool DumpOutput::write(const char *interface, const TakenFrame *frames, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    batch_.clear();
    bool open = true;
    for (size_t index = 0; index < count; ++index) {
        if (format_.limit != 0 && written_ >= format_.limit) {
            open = false;
            break;
        }
        const TakenFrame &taken = frames[index];
        if (format_.log) {
            char line[MAX_LOG_LINE];
            size_t length =
                formatLogLine(shownTime(taken.timestampUs), interface, taken.frame, line);
            batch_.append(line, length);
        } else {
            if (format_.colour)
                batch_ += colourOfIdentifier(taken.frame.id);
            if (format_.time != TimeMode::NONE)
                appendTime(taken.timestampUs);
            appendScreenLine(batch_, interface, taken.frame,
                             taken.eventText.empty() ? nullptr : taken.eventText.c_str());
            if (format_.colour)
                batch_ += PLAIN_ATTRIBUTES;
            batch_ += '\n';
        }
        ++written_;
    }
    // Checked again after the loop, so the caller learns of the limit with the batch that reaches
    // it, not with the next one.
    if (format_.limit != 0 && written_ >= format_.limit)
        open = false;
    std::fwrite(batch_.data(), 1, batch_.size(), out_);
    return open;
}

void DumpOutput::flush() {
    std::fflush(out_);
}
