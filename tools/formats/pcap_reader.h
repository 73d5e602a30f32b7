// Reads capture files of link type 227 (SocketCAN): pcapng (every section,
// either byte order, the interfaces' names and time resolutions) and classic
// pcap (microsecond and nanosecond files, either byte order). Frames come in
// file order with their time in microseconds and their interface's name
// (pcapng: the interface description's name, else "ifN"; pcap: "if0").
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qelva::tool {

enum class InputKind { LOG, PCAP, PCAPNG };

// Finds the kind of an input from its first bytes. Leaves `input` at its
// start: a file is rewound; a pipe is copied into a temporary file, which
// then replaces `input` (closed by the caller as any other).
InputKind detectInputKind(FILE *&input);

struct CapturedFrame {
    uint64_t timeUs;
    const std::string *interface; // valid until the reader reads a new section
    qelva::kit::Frame frame;      // error frames marked as such (frame_fields.h)
};

// One frame at a time, from an input at its start (as detectInputKind
// leaves it).
class CaptureReader {
  public:
    explicit CaptureReader(FILE *input) : input_(input) {}
    // The next frame; false at the end of the file or when it is refused
    // (refusal() then says why, position() the byte offset of the block or
    // record).
    bool next(CapturedFrame &frame);
    const char *refusal() const { return refusal_; }
    uint64_t position() const { return position_; }
    // Back to the first frame, for another loop.
    bool rewind();

  private:
    struct Interface {
        std::string name;
        uint16_t linkType = 0;
        uint64_t ticksPerSecond = 1000000;
    };
    struct Fields {
        bool swapped = false;
        uint32_t u32(const uint8_t *at) const;
        uint16_t u16(const uint8_t *at) const;
    };

    bool refuse(const char *why);
    bool start();
    bool nextPcap(CapturedFrame &frame);
    bool nextPcapng(CapturedFrame &frame);
    bool readByteOrder();
    bool interfaceBlock();
    bool packetBlock(CapturedFrame &frame);

    FILE *input_;
    bool started_ = false;
    InputKind kind_ = InputKind::LOG;
    const char *refusal_ = nullptr;
    uint64_t position_ = 0;
    uint64_t offset_ = 0;
    Fields fields_;
    bool nanoseconds_ = false;
    uint8_t magic_[4] = {};
    std::vector<uint8_t> body_;
    std::deque<Interface> interfaces_;
};

// Calls `take` for each frame; stops when it returns a reason. Returns
// nullptr or the reason for refusing the file; `position` tells the byte
// offset of the refused block or record.
const char *readCapture(FILE *input, const std::function<const char *(const CapturedFrame &)> &take,
                        uint64_t &position);

} // namespace qelva::tool
