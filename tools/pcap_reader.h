// Reads capture files of link type 227 (SocketCAN): pcapng (every section,
// either byte order, the interfaces' names and time resolutions) and classic
// pcap (microsecond and nanosecond files, either byte order). Frames come in
// file order with their time in microseconds and their interface's name
// (pcapng: the interface description's name, else "ifN"; pcap: "if0").
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

enum class InputKind { LOG, PCAP, PCAPNG };

// Finds the kind of an input from its first bytes. Leaves `input` at its
// start: a file is rewound; a pipe is copied into a temporary file, which
// then replaces `input` (closed by the caller as any other).
InputKind detectInputKind(FILE *&input);

struct CapturedFrame {
    uint64_t timeUs;
    const std::string *interface;
    CanFrame frame; // errorFrame set for error frames
};

// Calls `take` for each frame; stops when it returns a reason. Returns
// nullptr or the reason for refusing the file; `position` tells the byte
// offset of the refused block or record.
const char *readCapture(FILE *input, const std::function<const char *(const CapturedFrame &)> &take,
                        uint64_t &position);
