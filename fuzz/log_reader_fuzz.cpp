// Fuzz target of the tool's log reader: any bytes are read as a log, line
// by line, as replay reads it. Every line that reads is written again and
// must read back as the same frame; an error frame's events must give the
// same events again through their error frames; candump's error text and
// the filter parser take whatever comes. A broken rule aborts.
#include "can_frame.h"
#include "error_frame.h"
#include "log_format.h"
#include "net_selector.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qelva::tool;

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::string textOf(const qelva::kit::Frame &frame) {
    char text[MAX_FRAME_TEXT];
    size_t length = formatCanFrame(frame, text);
    require(length < MAX_FRAME_TEXT);
    return std::string(text, length);
}

void checkErrorFrame(const qelva::kit::Frame &frame) {
    ErrorFrame error;
    error.canId = frame.id;
    std::memcpy(error.data, frame.data, CAN_ERROR_LENGTH);
    char small[7];
    describeErrorFrame(error, ",", small, sizeof small);
    require(std::strlen(small) < sizeof small);
    FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME];
    size_t count = eventsOfErrorFrame(error, events);
    require(count <= MAX_EVENTS_OF_ERROR_FRAME);
    for (size_t index = 0; index < count; ++index) {
        ErrorFrame again;
        require(errorFrameOfEvent(events[index], again));
        FrameRecord back[MAX_EVENTS_OF_ERROR_FRAME];
        require(eventsOfErrorFrame(again, back) == 1);
        require(std::memcmp(&back[0], &events[index], sizeof back[0]) == 0);
    }
}

void checkLine(const std::string &line) {
    LogRecord record;
    bool blank = false;
    if (parseLogLine(line.data(), line.size(), record, blank) != nullptr || blank)
        return;
    char written[MAX_LOG_LINE];
    size_t length = formatLogLine(record.timeUs, record.interface.c_str(), record.frame, written);
    require(length < MAX_LOG_LINE && written[length - 1] == '\n');
    LogRecord again;
    require(parseLogLine(written, length - 1, again, blank) == nullptr && !blank);
    require(again.timeUs == record.timeUs && again.interface == record.interface);
    require(textOf(again.frame) == textOf(record.frame));
    if (isErrorFrame(record.frame))
        checkErrorFrame(record.frame);
    NetSelector selector;
    std::string net = "0," + line;
    if (parseNetSelector(net.c_str(), true, false, selector) == nullptr)
        (void)admitsFrame(selector, record.frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    FILE *input = fmemopen(bytes.empty() ? nullptr : &bytes[0], bytes.size(), "rb");
    if (input == nullptr)
        return 0;
    LogReader reader(input);
    std::string line;
    bool tooLong = false;
    bool binary = false;
    while (reader.nextLine(line, tooLong, binary)) {
        require(line.size() <= 4096);
        require(binary || line.find('\0') == std::string::npos);
        if (!tooLong && !binary)
            checkLine(line);
    }
    std::fclose(input);
    // The frame grammar on its own, on the whole input.
    qelva::kit::Frame frame;
    if (parseCanFrame(bytes.data(), bytes.size(), frame, FrameSource::COMMAND) == nullptr) {
        std::string text = textOf(frame);
        qelva::kit::Frame again;
        require(parseCanFrame(text.data(), text.size(), again, FrameSource::COMMAND) == nullptr);
        require(textOf(again) == text);
    }
    return 0;
}
