// The plug-in's clock, in a file of its own: its start is read when the
// plug-in is loaded, and programs that only convert frames (the tool) do not
// pay for that read at their start.
#include "frame.h"

#include <chrono>

namespace qelva::kit {

namespace {

const auto clockStart = std::chrono::steady_clock::now();

} // namespace

uint64_t nowMicroseconds() {
    auto elapsed = std::chrono::steady_clock::now() - clockStart;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

} // namespace qelva::kit
