/*
 * Draws a status line in place by returning to the line's start and covering the old text. Callers
 * ask due whether a redraw is worth preparing, pass the text to show, and call finish to move off
 * the line. On a stream that is no terminal, all three do nothing.
 */
#include "progress.h"

#include "clock.h"
#include "terminal.h"

namespace qelva::tool {

namespace {

constexpr uint64_t REDRAW_US = 200000;

} // namespace

ProgressLine::ProgressLine(FILE *stream) : stream_(stream), enabled_(isTerminal(stream)) {
    sequences_ = enabled_ && enableControlSequences(stream);
}

bool ProgressLine::due() {
    if (!enabled_)
        return false;
    uint64_t now = monotonicUs();
    // Until something is shown there is no wait, so the first line appears at once.
    if (shown_ && now - lastUs_ < REDRAW_US)
        return false;
    lastUs_ = now;
    return true;
}

void ProgressLine::show(const std::string &text) {
    if (!enabled_)
        return;
    if (sequences_) {
        std::fprintf(stream_, "\r%s\x1b[K", text.c_str());
    } else {
        // Spaces cover what a longer line left behind: 7 characters after 10 need 3.
        size_t pad = lastLength_ > text.size() ? lastLength_ - text.size() : 0;
        std::fprintf(stream_, "\r%s%*s", text.c_str(), int(pad), "");
    }
    lastLength_ = text.size();
    std::fflush(stream_);
    shown_ = true;
}

void ProgressLine::finish() {
    if (enabled_ && shown_)
        std::fputc('\n', stream_);
    shown_ = false;
}

std::string progressBar(double fraction, int width) {
    if (fraction < 0)
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    // Adding 0.5 rounds to the nearest cell: 0.45 of width 20 fills 9 and leaves 11 dots. width
    // must not be negative.
    int filled = int(fraction * width + 0.5);
    std::string bar =
        "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "]";
    char percent[8];
    std::snprintf(percent, sizeof percent, " %3d%%", int(fraction * 100 + 0.5));
    return bar + percent;
}

} // namespace qelva::tool
