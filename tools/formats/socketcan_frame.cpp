/*
 * Converts between the kit's frames and SocketCAN records, refusing records that no valid frame
 * could have produced. encodeSocketCan clears the record, writes the identifier word and then
 * fills length, flags and data by frame kind. decodeSocketCan reads the identifier word first,
 * because its flags settle whether the rest is an error frame, and then hands FD and classic
 * records to their own decoders. Those decoders rely on it for a zeroed frame and for a record of
 * at least 8 bytes.
 */
#include "socketcan_frame.h"

#include <algorithm>
#include <cstring>

namespace qelva::tool {

namespace {

// Offsets of the record (struct can_frame / canfd_frame).
constexpr size_t ID_OFFSET = 0;
constexpr size_t LENGTH_OFFSET = 4;
constexpr size_t FD_FLAGS_OFFSET = 5; // classic frames: padding
constexpr size_t RAW_CODE_OFFSET = 7; // classic frames: length code 9..15 of 8 bytes
constexpr size_t DATA_OFFSET = 8;
static_assert(SOCKETCAN_CLASSIC_SIZE == DATA_OFFSET + 8, "classic record size");
static_assert(SOCKETCAN_FD_SIZE == DATA_OFFSET + MAX_FD_BYTES, "FD record size");

constexpr uint8_t CANFD_BRS = 0x01;
constexpr uint8_t CANFD_ESI = 0x02;
constexpr uint8_t CANFD_FDF = 0x04; // marks an FD record whatever its size
constexpr uint32_t EXTENDED_MASK = 0x1FFFFFFFu;
constexpr uint32_t STANDARD_MASK = 0x7FFu;
constexpr uint8_t CLASSIC_BYTES = 8;

void putBigEndian(uint8_t *out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

uint32_t bigEndianAt(const uint8_t *in) {
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

// Moves the flags from the kit's form to the kernel's: 29-bit 0x12345678 becomes 0x92345678,
// 11-bit 0x123 stays as it is. An error frame's identifier passes through unchanged.
uint32_t identifierWord(const qelva::kit::Frame &frame) {
    if (isErrorFrame(frame))
        return frame.id;
    uint32_t word = (frame.id & EXTENDED_ID_FLAG) != 0
                        ? (frame.id & EXTENDED_MASK) | SOCKETCAN_EXTENDED_FLAG
                        : frame.id & STANDARD_MASK;
    if (qelva::kit::isRemote(frame))
        word |= SOCKETCAN_REMOTE_FLAG;
    return word;
}

const char *decodeFd(const uint8_t *record, size_t size, qelva::kit::Frame &frame) {
    uint8_t length = record[LENGTH_OFFSET];
    // The length must survive the trip to a code and back. A length of 10 is refused, since no FD
    // length code stands for 10 bytes. The limit is tested first, so larger values never reach the
    // conversion.
    if (length > MAX_FD_BYTES ||
        qelva::kit::bytesOfCode(qelva::kit::fdCodeFor(length), true) != length)
        return "an FD record with a length no FD frame has";
    // Bytes beyond the data are accepted, so a record cut off after its last data byte still
    // decodes.
    if (size < DATA_OFFSET + length)
        return "an FD record shorter than its data";
    uint8_t flags = record[FD_FLAGS_OFFSET];
    frame.len = qelva::kit::fdCodeFor(length);
    frame.flags = uint8_t(FRAMEX_FLAG_EXTENDED_LENGTH |
                          ((flags & CANFD_BRS) ? FRAMEX_FLAG_BITRATE_SWITCH : 0) |
                          ((flags & CANFD_ESI) ? FRAMEX_FLAG_ERROR_PASSIVE : 0));
    std::memcpy(frame.data, record + DATA_OFFSET, length);
    return nullptr;
}

// `frame` comes with REMOTE_FLAG set for a remote request.
const char *decodeClassic(const uint8_t *record, size_t size, qelva::kit::Frame &frame) {
    uint8_t length = record[LENGTH_OFFSET];
    if (length > CLASSIC_BYTES)
        return "a classic record with more than 8 data bytes";
    uint8_t raw = record[RAW_CODE_OFFSET];
    // The raw code counts only beside a length of 8 and only from 9 up to DLC_MASK; otherwise the
    // plain length is taken. The value is or-ed in to keep the REMOTE_FLAG set by the caller.
    frame.len |= length == CLASSIC_BYTES && raw > CLASSIC_BYTES && raw <= DLC_MASK ? raw : length;
    // A remote frame has no data, so its record may end after the header whatever length it asks
    // for.
    if (frame.len & REMOTE_FLAG)
        return nullptr;
    if (size < DATA_OFFSET + length)
        return "a classic record shorter than its data";
    std::memcpy(frame.data, record + DATA_OFFSET, length);
    return nullptr;
}

} // namespace

size_t encodeSocketCan(const qelva::kit::Frame &frame, uint8_t *out) {
    bool fd = qelva::kit::isExtendedLength(frame);
    uint8_t code = qelva::kit::lengthCodeOf(frame);
    size_t size = fd ? SOCKETCAN_FD_SIZE : SOCKETCAN_CLASSIC_SIZE;
    // Clears padding and unused data bytes, so the caller's buffer contents do not end up in the
    // record.
    std::memset(out, 0, size);
    putBigEndian(out + ID_OFFSET, identifierWord(frame));
    uint8_t length =
        std::min<uint8_t>(qelva::kit::carriedBytesOf(frame), fd ? MAX_FD_BYTES : CLASSIC_BYTES);
    if (fd) {
        out[LENGTH_OFFSET] = length;
        // An FD frame with bit rate switch alone gets 0x04 | 0x01 = 0x05 here.
        out[FD_FLAGS_OFFSET] =
            uint8_t(CANFD_FDF | ((frame.flags & FRAMEX_FLAG_BITRATE_SWITCH) ? CANFD_BRS : 0) |
                    ((frame.flags & FRAMEX_FLAG_ERROR_PASSIVE) ? CANFD_ESI : 0));
    } else if (qelva::kit::isRemote(frame)) {
        // A remote frame's length is the length code it asks for.
        out[LENGTH_OFFSET] = std::min<uint8_t>(code, CLASSIC_BYTES);
        // A remote frame with code 12 is written as length 8 and raw code 12, which decodeClassic
        // turns back into 12.
        if (code > CLASSIC_BYTES)
            out[RAW_CODE_OFFSET] = code;
        return size;
    } else {
        out[LENGTH_OFFSET] = length;
        if (length == CLASSIC_BYTES && code > CLASSIC_BYTES)
            out[RAW_CODE_OFFSET] = code;
    }
    std::memcpy(out + DATA_OFFSET, frame.data, length);
    return size;
}

const char *decodeSocketCan(const uint8_t *record, size_t size, qelva::kit::Frame &frame) {
    frame = qelva::kit::Frame{};
    // Makes the fixed header bytes readable and keeps size - 8 from wrapping below.
    if (size < DATA_OFFSET)
        return "a record shorter than a CAN frame's header";
    uint32_t word = bigEndianAt(record + ID_OFFSET);
    if (word & SOCKETCAN_ERROR_FLAG) {
        uint8_t length = std::min<uint8_t>(record[LENGTH_OFFSET], CLASSIC_BYTES);
        uint8_t data[CLASSIC_BYTES] = {};
        // A cut record is tolerated for error frames: with length 8 and size 12, four bytes are
        // copied and the other four stay zero.
        std::memcpy(data, record + DATA_OFFSET, std::min<size_t>(length, size - 8));
        frame = qelva::kit::errorFrameOf(word, data, length);
        return nullptr;
    }
    frame.id = (word & SOCKETCAN_EXTENDED_FLAG) ? (word & EXTENDED_MASK) | EXTENDED_ID_FLAG
                                                : word & STANDARD_MASK;
    // Either sign is enough, so an FD record that is shorter than 72 bytes is still recognised by
    // its flag.
    bool fd = size == SOCKETCAN_FD_SIZE || (record[FD_FLAGS_OFFSET] & CANFD_FDF) != 0;
    if (fd)
        return (word & SOCKETCAN_REMOTE_FLAG) ? "an FD record with the remote flag"
                                              : decodeFd(record, size, frame);
    frame.len = (word & SOCKETCAN_REMOTE_FLAG) ? REMOTE_FLAG : 0;
    return decodeClassic(record, size, frame);
}

} // namespace qelva::tool
