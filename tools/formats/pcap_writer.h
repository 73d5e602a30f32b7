// Capture files of CAN frames, link type 227 (SocketCAN), in pcapng (one
// interface description block per net, named as the net) or in classic pcap
// (one link, no interface names). Time stamps in microseconds since 1970.
// Blocks are gathered in memory and written by flush().
#pragma once

#include "can_frame.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qelva::tool {

enum class CaptureFormat { PCAPNG, PCAP };

class PcapWriter {
  public:
    // Starts the file: pcapng's section header, or pcap's file header.
    PcapWriter(FILE *out, CaptureFormat format);
    // Declares an interface; returns its index (0 for every name in pcap).
    uint32_t addInterface(const std::string &name);
    // Appends the record of a frame or an error frame (not an event).
    void addFrame(uint32_t interface, uint64_t timeUs, const qelva::kit::Frame &frame);
    // Writes what was gathered; false once a write failed.
    bool write();
    // Writes, and flushes the stream.
    bool flush();

  private:
    void appendBlock(uint32_t type, const uint8_t *body, size_t size);

    FILE *out_;
    CaptureFormat format_;
    uint32_t interfaces_ = 0;
    bool failed_ = false;
    std::vector<uint8_t> pending_;
};

} // namespace qelva::tool
