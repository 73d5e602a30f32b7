// A progress line on a terminal, redrawn at most a few times a second and
// ended with a line feed; nothing when the stream is not a terminal. A
// terminal without control sequences (a classic Windows console) gets the
// line overwritten with spaces instead of ESC[K.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qelva::tool {

class ProgressLine {
  public:
    explicit ProgressLine(FILE *stream);
    // Redraws when enough time has passed (or always, with force).
    bool due();
    void show(const std::string &text);
    void finish();

  private:
    FILE *stream_;
    bool shown_ = false;
    bool enabled_;
    bool sequences_ = false;
    size_t lastLength_ = 0;
    uint64_t lastUs_ = 0;
};

// "[#########...........]  45%" of the given width.
std::string progressBar(double fraction, int width);

} // namespace qelva::tool
