/*
 * Pulls SocketCAN frames out of a pcap or pcapng stream, one for each successful call of next().
 * The first call runs start(), which settles the format from the leading four bytes; after that
 * nextPcap() or nextPcapng() reads a whole record or block into body_ and only then decodes it.
 * Multi-byte fields go through fields_, whose swapped flag must be set before the first of them is
 * read. A refusal sticks: refuse() stores the reason and next() returns false until rewind().
 * offset_ counts the bytes consumed, while position_ stays at the start of the record or block in
 * hand.
 */
#include "pcap_reader.h"

#include "binary_stream.h"
#include "socketcan_frame.h"

#include <cstring>
#include <vector>

namespace qelva::tool {

namespace {

constexpr uint32_t SECTION_HEADER_BLOCK = 0x0A0D0D0Au;
constexpr uint32_t INTERFACE_BLOCK = 0x00000001u;
constexpr uint32_t SIMPLE_PACKET_BLOCK = 0x00000003u;
constexpr uint32_t ENHANCED_PACKET_BLOCK = 0x00000006u;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4Du;
constexpr uint16_t OPTION_END = 0;
constexpr uint16_t OPTION_INTERFACE_NAME = 2;
constexpr uint16_t OPTION_TIME_RESOLUTION = 9;
// 16 MiB. Lengths come from the file and size body_, so this bounds the allocation a damaged
// length can cause.
constexpr uint32_t LARGEST_BLOCK = 16u << 20;
constexpr size_t MAGIC_SIZE = 4;

constexpr uint32_t PCAP_MICROSECONDS = 0xA1B2C3D4u;
constexpr uint32_t PCAP_NANOSECONDS = 0xA1B23C4Du;
constexpr size_t PCAP_FILE_HEADER = 24;
constexpr size_t PCAP_RECORD_HEADER = 16;
constexpr size_t PCAP_LINK_TYPE_OFFSET = 20;

uint32_t swap32(uint32_t value) {
    return value >> 24 | (value >> 8 & 0xFF00u) | (value << 8 & 0xFF0000u) | value << 24;
}

uint32_t littleEndianAt(const uint8_t *at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool readExactly(FILE *input, void *to, size_t size) {
    return std::fread(to, 1, size, input) == size;
}

// Ticks per second of an interface's time resolution; false when out of range.
bool ticksOf(uint8_t resolution, uint64_t &ticksPerSecond) {
    uint64_t ticks = 1;
    // The top bit picks the base and the other seven the exponent: 0x06 gives 10^6 ticks per
    // second, 0x8A gives 2^10 = 1024.
    bool binary = (resolution & 0x80) != 0;
    unsigned exponent = resolution & 0x7F;
    // 2^63 and 10^19 are the largest such powers that fit in 64 bits, so the loop cannot overflow.
    // Exponent 0 gives 1, so microsecondsOf() never divides by zero with a result from here.
    if (exponent > (binary ? 63u : 19u))
        return false;
    for (unsigned step = 0; step < exponent; ++step)
        ticks *= binary ? 2 : 10;
    ticksPerSecond = ticks;
    return true;
}

// Converts whole seconds and the rest separately, since ticks * 1000000 would overflow for
// present-day nanosecond times. With 10^9 ticks per second, 1703412345123456789 splits into
// 1703412345 seconds and 123456789 ticks; the latter become 123456 microseconds, rounded down.
uint64_t microsecondsOf(uint64_t ticks, uint64_t ticksPerSecond) {
    if (ticksPerSecond == 1000000)
        return ticks;
    // The fraction in floating point: ticks of up to 10^19 per second.
    uint64_t fraction =
        uint64_t((long double)(ticks % ticksPerSecond) * 1000000 / (long double)ticksPerSecond);
    return ticks / ticksPerSecond * 1000000 + fraction;
}

InputKind kindOf(const uint8_t *magic, size_t size) {
    // An input shorter than four bytes, even an empty one, counts as a log.
    if (size < MAGIC_SIZE)
        return InputKind::LOG;
    uint32_t word = littleEndianAt(magic);
    if (word == SECTION_HEADER_BLOCK)
        return InputKind::PCAPNG;
    for (uint32_t known : {PCAP_MICROSECONDS, PCAP_NANOSECONDS})
        if (word == known || word == swap32(known))
            return InputKind::PCAP;
    return InputKind::LOG;
}

} // namespace

InputKind detectInputKind(FILE *&input) {
    makeBinary(input);
    uint8_t magic[MAGIC_SIZE];
    bool seekable = isRegularFile(input);
    size_t size = std::fread(magic, 1, sizeof magic, input);
    InputKind kind = kindOf(magic, size);
    // If the seek fails, control falls through to the copy, as for a pipe.
    if (seekable && std::fseek(input, 0, SEEK_SET) == 0)
        return kind;
    // A pipe: what was read goes first into a copy of the rest.
    std::clearerr(input);
    FILE *copy = std::tmpfile();
    if (copy == nullptr)
        return kind;
    std::fwrite(magic, 1, size, copy);
    char buffer[1 << 16];
    // Reads until nothing more comes, so for a pipe this call returns only after the writer has
    // closed it or a read has failed.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, input)) > 0;)
        std::fwrite(buffer, 1, got, copy);
    std::rewind(copy);
    input = copy;
    return kind;
}

uint32_t CaptureReader::Fields::u32(const uint8_t *at) const {
    uint32_t value = littleEndianAt(at);
    return swapped ? swap32(value) : value;
}

// In a big-endian file link type 227 is stored as 00 E3. This reads 0xE300 first and the swap
// makes it 0x00E3, whatever the host's own byte order.
uint16_t CaptureReader::Fields::u16(const uint8_t *at) const {
    uint16_t value = uint16_t(at[0] | at[1] << 8);
    return swapped ? uint16_t(value >> 8 | value << 8) : value;
}

// Keeps the pointer, not a copy, so the text must outlive the reader. The constant false lets
// callers refuse and return in one statement.
bool CaptureReader::refuse(const char *why) {
    refusal_ = why;
    return false;
}

bool CaptureReader::start() {
    started_ = true;
    position_ = offset_ = 0;
    if (!readExactly(input_, magic_, sizeof magic_))
        return refuse("not a capture file");
    kind_ = kindOf(magic_, sizeof magic_);
    if (kind_ == InputKind::PCAPNG) {
        // nextPcapng() reads the section header as a block like the others, so the stream goes
        // back to byte 0. Classic pcap instead reads on behind the magic.
        std::rewind(input_);
        return true;
    }
    if (kind_ != InputKind::PCAP)
        return refuse("not a capture file");
    uint8_t header[PCAP_FILE_HEADER];
    std::memcpy(header, magic_, sizeof magic_);
    if (!readExactly(input_, header + MAGIC_SIZE, sizeof header - MAGIC_SIZE))
        return refuse("the file ends inside its header");
    uint32_t magic = littleEndianAt(header);
    // Must come before the first fields_.u32(). A big-endian nanosecond file starts A1 B2 3C 4D,
    // which reads as 0x4D3CB2A1; that is the swapped constant, so from here on u32() returns
    // 0xA1B23C4D for it.
    fields_.swapped = magic == swap32(PCAP_MICROSECONDS) || magic == swap32(PCAP_NANOSECONDS);
    nanoseconds_ = fields_.u32(header) == PCAP_NANOSECONDS;
    // The link type's upper bits may carry a frame check length.
    if ((fields_.u32(header + PCAP_LINK_TYPE_OFFSET) & 0xFFFFu) != SOCKETCAN_LINK_TYPE)
        return refuse("the capture's link type is not 227 (SocketCAN)");
    // Classic pcap describes no interfaces, so one entry is made up for nextPcap() to take the
    // name from.
    interfaces_.assign(1, Interface{"if0", SOCKETCAN_LINK_TYPE, 1000000});
    offset_ = PCAP_FILE_HEADER;
    return true;
}

bool CaptureReader::next(CapturedFrame &frame) {
    // start() runs once per pass. After a false result, refusal() tells the two cases apart: null
    // means the regular end of the file.
    if (refusal_ != nullptr || (!started_ && !start()))
        return false;
    return kind_ == InputKind::PCAP ? nextPcap(frame) : nextPcapng(frame);
}

bool CaptureReader::rewind() {
    started_ = false;
    refusal_ = nullptr;
    // Ends the life of the names that frames handed out earlier point to; start() or the interface
    // blocks fill the list again.
    interfaces_.clear();
    std::clearerr(input_);
    return std::fseek(input_, 0, SEEK_SET) == 0;
}

bool CaptureReader::nextPcap(CapturedFrame &frame) {
    uint8_t record[PCAP_RECORD_HEADER];
    position_ = offset_;
    size_t got = std::fread(record, 1, sizeof record, input_);
    // Only an end exactly between two records is regular; 1 to 15 bytes of a header mean a file
    // cut short.
    if (got == 0 && std::feof(input_))
        return false;
    if (got != sizeof record)
        return refuse("the file ends inside a record");
    uint32_t captured = fields_.u32(record + 8);
    if (captured > LARGEST_BLOCK)
        return refuse("a record with an impossible length");
    body_.resize(captured);
    if (!readExactly(input_, body_.data(), captured))
        return refuse("the file ends inside a record");
    // position_ is left at the record's start, so a refusal by the decoder below still points at
    // this record.
    offset_ += PCAP_RECORD_HEADER + captured;
    uint64_t fraction = fields_.u32(record + 4);
    frame.timeUs =
        uint64_t(fields_.u32(record)) * 1000000 + (nanoseconds_ ? fraction / 1000 : fraction);
    frame.interface = &interfaces_.front().name;
    if (const char *why = decodeSocketCan(body_.data(), captured, frame.frame))
        return refuse(why);
    return true;
}

bool CaptureReader::nextPcapng(CapturedFrame &frame) {
    uint8_t head[8];
    // Loops over blocks without a frame until a packet, a refusal or the end of the file.
    while (true) {
        position_ = offset_;
        size_t got = std::fread(head, 1, sizeof head, input_);
        if (got == 0 && std::feof(input_))
            return false;
        if (got != sizeof head)
            return refuse("the file ends inside a block");
        // The section header's type reads the same in both byte orders.
        uint32_t type = littleEndianAt(head);
        // The length in head cannot be read before the byte order is known, and that is told by
        // the first four bytes of the body. They are read ahead here and put back into body_
        // below.
        if (type == SECTION_HEADER_BLOCK && !readByteOrder())
            return refuse("a section header without its byte-order mark");
        if (type != SECTION_HEADER_BLOCK)
            type = fields_.u32(head);
        uint32_t length = fields_.u32(head + 4);
        // 12 bytes are the type and the two lengths, so body_ always has room for the closing
        // length. A block of 32 leaves 24 bytes to read, 20 of them body.
        if (length < 12 || length % 4 != 0 || length > LARGEST_BLOCK)
            return refuse("a block with an impossible length");
        body_.resize(length - 8);
        size_t already = type == SECTION_HEADER_BLOCK ? MAGIC_SIZE : 0;
        if (already)
            std::memcpy(body_.data(), magic_, MAGIC_SIZE);
        if (!readExactly(input_, body_.data() + already, body_.size() - already))
            return refuse("the file ends inside a block");
        offset_ += length;
        if (fields_.u32(body_.data() + body_.size() - 4) != length)
            return refuse("a block whose two lengths differ");
        body_.resize(body_.size() - 4);
        // The reason is already stored when interfaceBlock() fails.
        if (type == INTERFACE_BLOCK && !interfaceBlock())
            return false;
        if (type == SIMPLE_PACKET_BLOCK)
            return refuse("a simple packet block (no time stamps) cannot be played");
        if (type == ENHANCED_PACKET_BLOCK)
            return packetBlock(frame);
        // Other blocks carry nothing to play.
    }
}

bool CaptureReader::readByteOrder() {
    if (!readExactly(input_, magic_, MAGIC_SIZE))
        return false;
    uint32_t mark = littleEndianAt(magic_);
    if (mark != BYTE_ORDER_MAGIC && mark != swap32(BYTE_ORDER_MAGIC))
        return false;
    fields_.swapped = mark != BYTE_ORDER_MAGIC;
    // Packets number interfaces from 0 within their own section, so the list of the previous
    // section must go.
    interfaces_.clear();
    return true;
}

bool CaptureReader::interfaceBlock() {
    if (body_.size() < 8)
        return refuse("an interface description that is too short");
    Interface added;
    added.linkType = fields_.u16(body_.data());
    added.name = "if" + std::to_string(interfaces_.size());
    // Options start behind the 8 fixed bytes. The loop needs room for a code and a size, so a list
    // without an end marker stops at the block's end.
    for (size_t at = 8; at + 4 <= body_.size();) {
        uint16_t code = fields_.u16(body_.data() + at);
        uint16_t size = fields_.u16(body_.data() + at + 2);
        at += 4;
        if (code == OPTION_END)
            break;
        if (at + size > body_.size())
            return refuse("an interface option beyond its block");
        const char *value = reinterpret_cast<const char *>(body_.data() + at);
        // The value need not end in a NUL, hence the bounded length. An empty name keeps the
        // default "ifN".
        if (code == OPTION_INTERFACE_NAME && size > 0)
            added.name.assign(value, strnlen(value, size));
        // The size is tested first, so body_[at] is read only when the option holds exactly one
        // byte.
        if (code == OPTION_TIME_RESOLUTION &&
            (size != 1 || !ticksOf(body_[at], added.ticksPerSecond)))
            return refuse("an interface time resolution out of range");
        // Values are padded to four bytes: a size of 5 moves on by 8.
        at += (size + 3u) & ~3u;
    }
    // A deque keeps its elements in place when it grows at the end, so name pointers in frames
    // already handed out stay valid; a vector could move them.
    interfaces_.push_back(added);
    return true;
}

bool CaptureReader::packetBlock(CapturedFrame &frame) {
    constexpr size_t HEADER = 20;
    if (body_.size() < HEADER)
        return refuse("a packet block that is too short");
    uint32_t index = fields_.u32(body_.data());
    if (index >= interfaces_.size())
        return refuse("a packet of an interface never described");
    const Interface &source = interfaces_[index];
    if (source.linkType != SOCKETCAN_LINK_TYPE)
        return refuse("a packet of another link type than 227 (SocketCAN)");
    uint64_t ticks = uint64_t(fields_.u32(body_.data() + 4)) << 32 | fields_.u32(body_.data() + 8);
    uint32_t captured = fields_.u32(body_.data() + 12);
    // The size check above keeps this subtraction from wrapping. Padding and options may follow
    // the packet, so a smaller length is fine.
    if (captured > body_.size() - HEADER)
        return refuse("a packet longer than its block");
    frame.timeUs = microsecondsOf(ticks, source.ticksPerSecond);
    frame.interface = &source.name;
    if (const char *why = decodeSocketCan(body_.data() + HEADER, captured, frame.frame))
        return refuse(why);
    return true;
}

const char *readCapture(FILE *input, const std::function<const char *(const CapturedFrame &)> &take,
                        uint64_t &position) {
    CaptureReader reader(input);
    CapturedFrame frame{};
    while (reader.next(frame))
        if (const char *why = take(frame)) {
            position = reader.position();
            return why;
        }
    // At a regular end this is the number of bytes consumed, and the reason returned is null.
    position = reader.position();
    return reader.refusal();
}

} // namespace qelva::tool
