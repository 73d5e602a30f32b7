/*
 * Builds pcap or pcapng bytes in memory and hands them to a stdio stream. The constructor queues
 * the file's header, addInterface() and addFrame() append behind it in pending_, and write() or
 * flush() sends what has gathered. In pcapng an interface has to be added before the frames that
 * carry its index, because blocks land in the file in call order. After a failed write, failed_
 * stays set and later output is dropped.
 */
#include "pcap_writer.h"

#include "socketcan_frame.h"

#include <cstring>

namespace qelva::tool {

namespace {

// pcapng blocks (little-endian, as the byte-order mark says).
constexpr uint32_t SECTION_HEADER_BLOCK = 0x0A0D0D0Au;
constexpr uint32_t INTERFACE_BLOCK = 0x00000001u;
constexpr uint32_t ENHANCED_PACKET_BLOCK = 0x00000006u;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4Du;
constexpr uint16_t OPTION_END = 0;
constexpr uint16_t OPTION_USER_APPLICATION = 4; // section header
constexpr uint16_t OPTION_INTERFACE_NAME = 2;
constexpr uint16_t OPTION_TIME_RESOLUTION = 9;
constexpr uint8_t MICROSECONDS = 6;
constexpr size_t BLOCK_FRAMING = 12; // type, length before and after the body
constexpr size_t PACKET_HEADER = 20; // interface, time high and low, lengths

// Classic pcap: microsecond time stamps, version 2.4.
constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4u;
constexpr uint16_t PCAP_MAJOR = 2;
constexpr uint16_t PCAP_MINOR = 4;
constexpr size_t PCAP_RECORD_HEADER = 16;
constexpr size_t PCAP_FILE_HEADER = 24;

constexpr uint32_t SNAP_LENGTH = SOCKETCAN_FD_SIZE;
constexpr char APPLICATION[] = "qelva dump";

// Appends little-endian fields to a byte vector.
struct Bytes {
    std::vector<uint8_t> &to;
    void u8(uint8_t value) { to.push_back(value); }
    void u16(uint16_t value) {
        u8(uint8_t(value));
        u8(uint8_t(value >> 8));
    }
    void u32(uint32_t value) {
        u16(uint16_t(value));
        u16(uint16_t(value >> 16));
    }
    void raw(const void *data, size_t size) {
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        to.insert(to.end(), bytes, bytes + size);
    }
    // Counts from the start of the vector, not of the option, so the vector must have started on a
    // four-byte boundary; the block bodies here start empty.
    void padTo4() {
        while (to.size() % 4 != 0)
            u8(0);
    }
    // The size field holds the length without padding. The name "qelva0" takes 4 bytes of code and
    // size, 6 of text and 2 zeros, 12 in all.
    void option(uint16_t code, const void *value, size_t size) {
        u16(code);
        u16(uint16_t(size));
        raw(value, size);
        padTo4();
    }
};

// Little-endian, into a block being built.
uint8_t *put32(uint8_t *at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
    return at + 4;
}

} // namespace

PcapWriter::PcapWriter(FILE *out, CaptureFormat format) : out_(out), format_(format) {
    std::vector<uint8_t> body;
    Bytes bytes{body};
    if (format_ == CaptureFormat::PCAP) {
        bytes.u32(PCAP_MAGIC);
        bytes.u16(PCAP_MAJOR);
        bytes.u16(PCAP_MINOR);
        bytes.u32(0); // time zone
        bytes.u32(0); // accuracy
        bytes.u32(SNAP_LENGTH);
        bytes.u32(SOCKETCAN_LINK_TYPE);
        static_assert(PCAP_FILE_HEADER == 24, "pcap file header");
        pending_ = body;
        return;
    }
    bytes.u32(BYTE_ORDER_MAGIC);
    bytes.u16(1); // version 1.0
    bytes.u16(0);
    bytes.u32(0xFFFFFFFFu); // section length: not given
    bytes.u32(0xFFFFFFFFu);
    bytes.option(OPTION_USER_APPLICATION, APPLICATION, sizeof APPLICATION - 1);
    bytes.option(OPTION_END, nullptr, 0);
    // The body is 16 fixed bytes, 16 for the application option and 4 for the end option; with the
    // framing the block is 48 bytes long.
    appendBlock(SECTION_HEADER_BLOCK, body.data(), body.size());
}

uint32_t PcapWriter::addInterface(const std::string &name) {
    if (format_ == CaptureFormat::PCAP)
        return 0;
    std::vector<uint8_t> body;
    Bytes bytes{body};
    bytes.u16(SOCKETCAN_LINK_TYPE);
    bytes.u16(0);
    bytes.u32(SNAP_LENGTH);
    bytes.option(OPTION_INTERFACE_NAME, name.data(), name.size());
    // A power of ten, so 6 means 1000000 ticks per second, matching the microseconds addFrame()
    // stores.
    bytes.option(OPTION_TIME_RESOLUTION, &MICROSECONDS, 1);
    bytes.option(OPTION_END, nullptr, 0);
    appendBlock(INTERFACE_BLOCK, body.data(), body.size());
    // Counts description blocks in file order, which is how packet blocks refer to them; the first
    // gets 0.
    return interfaces_++;
}

// Does not pad, so the body must already be a multiple of four bytes long. The length is written
// at both ends, and CaptureReader refuses a block where the two differ.
void PcapWriter::appendBlock(uint32_t type, const uint8_t *body, size_t size) {
    uint32_t total = uint32_t(BLOCK_FRAMING + size);
    Bytes bytes{pending_};
    bytes.u32(type);
    bytes.u32(total);
    bytes.raw(body, size);
    bytes.u32(total);
}

// Built in one piece and appended at once: this runs for every frame.
void PcapWriter::addFrame(uint32_t interface, uint64_t timeUs, const qelva::kit::Frame &frame) {
    // 12 + 20 + 72 = 104 bytes, enough for an FD frame in pcapng; the pcap form needs at most 88.
    constexpr size_t LARGEST = BLOCK_FRAMING + PACKET_HEADER + SOCKETCAN_FD_SIZE;
    static_assert(PCAP_RECORD_HEADER + SOCKETCAN_FD_SIZE <= LARGEST, "pcap record fits");
    uint8_t block[LARGEST];
    uint8_t *at = block;
    if (format_ == CaptureFormat::PCAP) {
        uint8_t *header = at;
        at += PCAP_RECORD_HEADER;
        // The frame is encoded behind the space left for the header, since the header needs its
        // size.
        uint32_t size = uint32_t(encodeSocketCan(frame, at));
        // Seconds and the rest go in separate fields: 1703412345123456 becomes 1703412345 and
        // 123456.
        header = put32(header, uint32_t(timeUs / 1000000));
        header = put32(header, uint32_t(timeUs % 1000000));
        // Captured length and length on the wire are equal, as no frame is cut.
        header = put32(header, size);
        put32(header, size);
        pending_.insert(pending_.end(), block, at + size);
        return;
    }
    // Records are 16 or 72 bytes: no padding needed.
    static_assert(SOCKETCAN_CLASSIC_SIZE % 4 == 0 && SOCKETCAN_FD_SIZE % 4 == 0, "aligned");
    // The frame goes to byte 28, behind type, length and packet header. A classic frame of 16
    // bytes ends at 44, where the closing length makes a block of 48.
    uint32_t size = uint32_t(encodeSocketCan(frame, block + 8 + PACKET_HEADER));
    uint32_t total = uint32_t(BLOCK_FRAMING + PACKET_HEADER + size);
    at = put32(at, ENHANCED_PACKET_BLOCK);
    at = put32(at, total);
    at = put32(at, interface);
    at = put32(at, uint32_t(timeUs >> 32));
    at = put32(at, uint32_t(timeUs));
    at = put32(at, size);
    at = put32(at, size);
    // The seven fields above have moved `at` to byte 28, the start of the frame, so this lands
    // right behind it.
    put32(at + size, total);
    pending_.insert(pending_.end(), block, block + total);
}

bool PcapWriter::write() {
    if (!pending_.empty() && !failed_ &&
        std::fwrite(pending_.data(), 1, pending_.size(), out_) != pending_.size())
        failed_ = true;
    // Also cleared after a failure, so a caller that keeps adding frames does not pile up memory.
    pending_.clear();
    return !failed_;
}

bool PcapWriter::flush() {
    // The stream is flushed only if the write went well; either failure sticks.
    if (write() && std::fflush(out_) != 0)
        failed_ = true;
    return !failed_;
}

} // namespace qelva::tool
