// The bit image of a frame, built a word at a time: the frame bits of the
// stuffed fields are assembled into one 128-bit sequence (bus order, least
// significant bit first), the CRC runs a byte at a time over a table, and the
// stuffing finds the next run of five equal bits in a 64-bit window with a
// few logic operations instead of counting bit by bit.
#include "canerror.h"
#include "os.h"

#include <array>
#include <cstring>

namespace qelva::canerror {

namespace {

// Fields of a frame in bus order.
enum Field : uint8_t {
    START_OF_FRAME,
    IDENTIFIER,
    SRR,
    IDE,
    IDENTIFIER_EXTENSION,
    RTR,
    IDE_OR_R1,
    R0,
    DATA_LENGTH_CODE,
    DATA_FIELD,
    CRC_SEQUENCE,
    CRC_DELIMITER,
    ACK_SLOT,
    ACK_DELIMITER,
    END_OF_FRAME,
    FIELD_COUNT,
    NO_FIELD = 0xFF
};

// Target field of each segment code of the error selector.
constexpr uint8_t SEGMENT_TARGET[32] = {
    NO_FIELD,      NO_FIELD,  IDENTIFIER,   START_OF_FRAME,
    SRR,           IDE_OR_R1, IDENTIFIER,   IDENTIFIER_EXTENSION,
    CRC_SEQUENCE,  R0,        DATA_FIELD,   DATA_LENGTH_CODE,
    RTR,           IDE_OR_R1, IDENTIFIER,   IDENTIFIER,
    NO_FIELD,      NO_FIELD,  NO_FIELD,     NO_FIELD,
    NO_FIELD,      NO_FIELD,  NO_FIELD,     NO_FIELD,
    CRC_DELIMITER, ACK_SLOT,  END_OF_FRAME, ACK_DELIMITER,
    NO_FIELD,      NO_FIELD,  NO_FIELD,     NO_FIELD};

// fieldPos entries.
enum Position : uint8_t {
    POS_IDENTIFIER,
    POS_EXTENSION,
    POS_RTR,
    POS_AFTER_RTR,
    POS_DATA_LENGTH_CODE,
    POS_DATA_FIELD,
    POS_DATA_BYTE_1,
    POS_CRC_SEQUENCE = 13,
    POS_CRC_DELIMITER,
    POS_ACK_SLOT,
    POS_END_OF_FRAME,
    POS_END,
};
static_assert(POS_END == FRAME_FIELD_POSITIONS - 1, "18 field positions");

constexpr uint32_t CRC_POLYNOMIAL = 0x4599;
constexpr uint32_t CRC_MASK = 0x7FFF;
constexpr uint32_t CRC_BITS = 15;
constexpr uint32_t CRC_CORRUPT_START = 0x002A;
constexpr uint32_t STANDARD_HEADER_BITS = 19; // start of frame through data length code
constexpr uint32_t EXTENDED_HEADER_BITS = 39;
constexpr uint32_t TAIL_BITS = 10; // CRC delimiter through end of frame
constexpr uint32_t TAIL_ONES = (1u << TAIL_BITS) - 1;
constexpr uint32_t STREAM_BYTES = sizeof(FrameBitImage::bitStream);
constexpr uint32_t NEVER = 0xFFFF;
constexpr uint32_t MAX_STUFF_BITS = 32;

// The CRC as polynomial arithmetic modulo the generator: taking in m bits M
// turns the register C into (C * x^m + M * x^15) mod P. Table k holds
// i * x^(15 + 8k) mod P, so that 32 bits are taken in with four independent
// look-ups.
using CrcTables = std::array<std::array<uint16_t, 256>, 4>;

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (uint32_t table = 0; table < 4; ++table) {
        for (uint32_t value = 0; value < 256; ++value) {
            uint32_t crc = value;
            for (uint32_t shift = 0; shift < CRC_BITS + 8 * table; ++shift)
                crc = ((crc << 1) ^ ((crc & 0x4000u) != 0 ? CRC_POLYNOMIAL : 0)) & CRC_MASK;
            tables[table][value] = uint16_t(crc);
        }
    }
    return tables;
}
constexpr CrcTables CRC_TABLES = makeCrcTables();

// Takes in the low `count` bits of bits (1 to 8), most significant first.
uint32_t crcTakeBits(uint32_t crc, uint32_t bits, uint32_t count) {
    uint32_t spilled = ((crc >> (CRC_BITS - count)) ^ bits) & ((1u << count) - 1);
    return ((crc << count) & CRC_MASK) ^ CRC_TABLES[0][spilled];
}

// Takes in 32 bits, most significant first.
uint32_t crcTake32(uint32_t crc, uint32_t bits) {
    uint32_t v = (crc << 17) ^ bits;
    return CRC_TABLES[0][v & 0xFF] ^ CRC_TABLES[1][(v >> 8) & 0xFF] ^
           CRC_TABLES[2][(v >> 16) & 0xFF] ^ CRC_TABLES[3][v >> 24];
}

uint64_t reverseBitsInBytes(uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555u) | ((x & 0x5555555555555555u) << 1);
    x = ((x >> 2) & 0x3333333333333333u) | ((x & 0x3333333333333333u) << 2);
    return ((x >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((x & 0x0F0F0F0F0F0F0F0Fu) << 4);
}

uint64_t reverseBits(uint64_t x) {
    x = reverseBitsInBytes(x);
    x = ((x >> 8) & 0x00FF00FF00FF00FFu) | ((x & 0x00FF00FF00FF00FFu) << 8);
    x = ((x >> 16) & 0x0000FFFF0000FFFFu) | ((x & 0x0000FFFF0000FFFFu) << 16);
    return (x >> 32) | (x << 32);
}

// The most significant `width` bits of value, in bus order (first bit lowest).
uint64_t busOrder(uint64_t value, uint32_t width) {
    return reverseBits(value) >> (64 - width);
}

unsigned lowestSetBit(uint64_t x) {
    return unsigned(__builtin_ctzll(x));
}

// A bit sequence, bit k at bit k % 64 of word k / 64; a frame uses at most
// 157 bits, and the spare word lets put() and from() touch the next word.
struct BitSequence {
    uint64_t word[4];

    // Puts the low bits of bits (at most 62 bits wide) at k. The second word
    // is shifted in two steps, so that k % 64 == 0 needs no branch.
    void put(uint32_t k, uint64_t bits) {
        uint32_t shift = k % 64;
        word[k / 64] |= bits << shift;
        word[k / 64 + 1] |= (bits >> 1) >> (63 - shift);
    }
    // The 64 bits from k on.
    uint64_t from(uint32_t k) const {
        uint32_t shift = k % 64;
        return word[k / 64] >> shift | (word[k / 64 + 1] << 1) << (63 - shift);
    }
};

// What the frame record and the selector ask for.
struct FrameRequest {
    uint32_t id;
    uint8_t length;
    uint64_t data; // data byte n in bits 8n to 8n + 7
    uint32_t selector;
};

// The frame's layout: frame-bit offsets of its fields, without stuff bits.
struct Layout {
    bool extended;
    uint32_t headerBits;
    uint32_t dataBytes;
    uint32_t rtr;
    uint32_t dataStart;
    uint32_t crcStart;
    uint32_t stuffedBits; // start of frame through CRC sequence
};

Layout layoutOf(const FrameRequest &request) {
    Layout layout;
    layout.extended = (request.id & EXTENDED_ID_FLAG) != 0;
    layout.headerBits = layout.extended ? EXTENDED_HEADER_BITS : STANDARD_HEADER_BITS;
    uint32_t code = request.length & DLC_MASK;
    bool remote = (request.length & REMOTE_FLAG) != 0;
    bool remoteData = (request.selector & FRAME_SELECT_REMOTE_DATA) != 0;
    layout.dataBytes = remote && !remoteData ? 0 : (code < 8 ? code : 8);
    layout.rtr = layout.headerBits - 7;
    layout.dataStart = layout.headerBits;
    layout.crcStart = layout.dataStart + 8 * layout.dataBytes;
    layout.stuffedBits = layout.crcStart + CRC_BITS;
    return layout;
}

// Frame-bit offset of the field, or NEVER when the frame lacks it.
uint32_t fieldStart(const Layout &layout, uint32_t field) {
    switch (field) {
    case START_OF_FRAME:
        return 0;
    case IDENTIFIER:
        return 1;
    case SRR:
        return layout.extended ? 12 : NEVER;
    case IDE:
        return layout.extended ? 13 : NEVER;
    case IDENTIFIER_EXTENSION:
        return layout.extended ? 14 : NEVER;
    case RTR:
        return layout.rtr;
    case IDE_OR_R1:
        return layout.rtr + 1;
    case R0:
        return layout.rtr + 2;
    case DATA_LENGTH_CODE:
        return layout.rtr + 3;
    case DATA_FIELD:
        return layout.dataBytes != 0 ? layout.dataStart : NEVER;
    case CRC_SEQUENCE:
        return layout.crcStart;
    default:
        return layout.stuffedBits + (field - CRC_DELIMITER);
    }
}

// Start of frame through data length code, most significant (first) bit high.
uint64_t headerBits(const FrameRequest &request, const Layout &layout) {
    uint64_t rtr = (request.length & REMOTE_FLAG) != 0 ? 1 : 0;
    uint64_t code = request.length & DLC_MASK;
    if (!layout.extended)
        return uint64_t(request.id & STANDARD_ID_MASK) << 7 | rtr << 6 | code;
    uint64_t base = (request.id >> 18) & STANDARD_ID_MASK;
    uint64_t extension = request.id & 0x3FFFFu;
    return base << 27 | uint64_t(3) << 25 | extension << 7 | rtr << 6 | code;
}

uint32_t crcOf(uint64_t header, const Layout &layout, uint64_t data, uint32_t crc) {
    uint32_t rest = layout.headerBits;
    if (rest % 8 != 0) {
        crc = crcTakeBits(crc, uint32_t(header >> (rest - rest % 8)), rest % 8);
        rest -= rest % 8;
    }
    for (; rest >= 32; rest -= 32)
        crc = crcTake32(crc, uint32_t(header >> (rest - 32)));
    for (; rest >= 8; rest -= 8)
        crc = crcTakeBits(crc, uint32_t(header >> (rest - 8)), 8);
    uint32_t byte = 0;
    for (; byte + 4 <= layout.dataBytes; byte += 4) {
        uint32_t word = uint32_t(data >> (8 * byte));
        crc = crcTake32(crc, word << 24 | (word & 0xFF00) << 8 | (word >> 8 & 0xFF00) | word >> 24);
    }
    for (; byte < layout.dataBytes; ++byte)
        crc = crcTakeBits(crc, uint32_t(data >> (8 * byte)), 8);
    return crc;
}

// The stuffed fields with their stuff bits, and where the stuff bits went.
struct Stuffing {
    BitSequence stream;
    BitSequence mask;
    uint32_t length;
    uint32_t stuffCount;
    uint8_t before[MAX_STUFF_BITS]; // frame-bit offset that follows each stuff bit
};

// Inserts a stuff bit after every five equal bits. The four output bits before
// the window are kept in front of it, so a run of five equal bits ending at
// window bit j shows as four equal neighbour pairs from j on.
void stuff(const BitSequence &bits, uint32_t count, uint32_t skipFrom, Stuffing &out) {
    // Kept in locals: the byte stores into `before` could alias anything else.
    BitSequence stream{};
    BitSequence mask{};
    uint8_t before[MAX_STUFF_BITS];
    uint32_t length = 0;
    uint32_t stuffCount = 0;
    uint64_t recent = (bits.word[0] & 1u) != 0 ? 0x0 : 0xF; // breaks any run at bit 0
    uint32_t next = 0;
    bool skipPending = skipFrom != NEVER;
    // The loop body has no data-dependent branch: whether a run was found
    // and whether its stuff bit is placed are used as 0 or 1.
    while (next < count) {
        uint32_t available = count - next < 60 ? count - next : 60;
        uint64_t availableMask = (uint64_t(1) << available) - 1;
        uint64_t upcoming = bits.from(next) & availableMask;
        uint64_t window = upcoming << 4 | recent;
        uint64_t equal = ~(window ^ (window >> 1));
        uint64_t runs = equal & (equal >> 1) & (equal >> 2) & (equal >> 3) & availableMask;
        uint64_t found = runs != 0 ? 1 : 0;
        // Without a run the marker bit makes the whole window taken.
        uint32_t taken = lowestSetBit(runs | uint64_t(1) << (available - 1)) + 1;

        uint64_t chunk = upcoming & ((uint64_t(1) << taken) - 1);
        next += taken;
        recent = ((chunk << 4 | recent) >> taken) & 0xF;
        // The injected error (type 2) leaves out the first stuff bit due at
        // or after skipFrom.
        uint64_t skipNow = found & (skipPending && next - 1 >= skipFrom ? 1 : 0);
        skipPending = skipPending && skipNow == 0;
        uint64_t stuffed = found & ~skipNow;
        uint64_t stuffBit = ((recent >> 3) & 1u) ^ 1u;
        stream.put(length, chunk | (stuffBit & stuffed) << taken);
        mask.put(length, stuffed << taken);
        before[stuffCount] = uint8_t(next);
        stuffCount += uint32_t(stuffed);
        uint64_t afterStuff = (recent >> 1) | stuffBit << 3;
        recent = stuffed != 0 ? afterStuff : recent;
        length += taken + uint32_t(stuffed);
    }
    out.stream = stream;
    out.mask = mask;
    out.length = length;
    out.stuffCount = stuffCount;
    std::memcpy(out.before, before, stuffCount);
}

// Places the fieldPos entries: a frame-bit offset moves by the stuff bits
// placed before it.
struct PositionMap {
    const uint8_t *before;
    uint32_t stuffCount;
    uint32_t passed = 0;

    // The position after the frame bits before `offset` (offsets ascending).
    uint32_t after(uint32_t offset) {
        while (passed < stuffCount && before[passed] < offset)
            ++passed;
        return offset + passed;
    }
    // The position of the frame bit at `offset`, after a stuff bit before it.
    uint32_t at(uint32_t offset) { return after(offset + 1) - 1; }
};

void writePositions(const Layout &layout, const Stuffing &stuffing, uint8_t *fieldPos) {
    PositionMap map{stuffing.before, stuffing.stuffCount};
    fieldPos[POS_IDENTIFIER] = 1;
    if (layout.extended)
        fieldPos[POS_EXTENSION] = uint8_t(map.after(fieldStart(layout, IDENTIFIER_EXTENSION)));
    fieldPos[POS_RTR] = uint8_t(map.at(layout.rtr));
    fieldPos[POS_AFTER_RTR] = uint8_t(map.at(layout.rtr + 1));
    fieldPos[POS_DATA_LENGTH_CODE] = uint8_t(map.after(layout.rtr + 3));
    fieldPos[POS_DATA_FIELD] = uint8_t(map.after(layout.dataStart));
    for (uint32_t byte = 1; byte < layout.dataBytes; ++byte)
        fieldPos[POS_DATA_BYTE_1 + byte - 1] = uint8_t(map.after(layout.dataStart + 8 * byte));
    fieldPos[POS_CRC_SEQUENCE] = uint8_t(map.after(layout.crcStart));
    uint32_t delimiter = stuffing.length;
    fieldPos[POS_CRC_DELIMITER] = uint8_t(delimiter);
    fieldPos[POS_ACK_SLOT] = uint8_t(delimiter + 1);
    fieldPos[POS_END_OF_FRAME] = uint8_t(delimiter + 3);
    fieldPos[POS_END] = uint8_t(delimiter + TAIL_BITS);
}

// The image numbers bits within little-endian bytes, as the words hold them
// on the little-endian targets of the library.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bit sequences are stored as bytes");
void storeBytes(uint8_t *bytes, const BitSequence &bits) {
    std::memcpy(bytes, bits.word, STREAM_BYTES);
}

// The first accesses to the caller's records. A null or unreadable record
// faults here, inside the exception guard, as it should; the sanitizer's null
// check would stop the program first.
void clearStreams(FrameBitImage *image) {
    for (uint32_t index = 0; index < STREAM_BYTES; ++index) {
        image->bitStream[index] = 0;
        image->stuffMask[index] = 0;
    }
}

FrameRequest readRequest(const FrameRecord *frame, uint32_t selector) {
    FrameRequest request;
    request.id = frame->id;
    request.length = frame->len;
    request.data = 0;
    for (uint32_t byte = 0; byte < 8; ++byte)
        request.data |= uint64_t(frame->data[byte]) << (8 * byte);
    request.selector = selector;
    return request;
}

// A null record is answered as the guard answers the access violation it
// would cause, without touching memory through it.
QelvaResult refuseNullRecord() {
    qos::SetLastError(qos::EXCEPTION_ACCESS_VIOLATION);
    return QELVA_INVALID_PARAMETER;
}

} // namespace

QelvaResult renderFrameImage(const FrameRecord *frame, FrameBitImage *image, uint32_t selector) {
    if (!image)
        return refuseNullRecord();
    clearStreams(image);
    if (!frame)
        return refuseNullRecord();
    FrameRequest request = readRequest(frame, selector);
    Layout layout = layoutOf(request);
    uint32_t errorType = (selector >> ERROR_TYPE_SHIFT) & 3u;
    uint32_t target = SEGMENT_TARGET[selector & ERROR_SEGMENT_MASK];

    // An inverted bit (type 1) is the bit in every respect, CRC included,
    // unless it is the first bit of the CRC sequence or later.
    uint32_t invertAt = NEVER;
    if (errorType == ERROR_TYPE_FORM && target != NO_FIELD)
        invertAt = fieldStart(layout, target);
    uint64_t header = headerBits(request, layout);
    uint64_t data = request.data;
    if (invertAt < layout.dataStart)
        header ^= uint64_t(1) << (layout.headerBits - 1 - invertAt);
    else if (invertAt == layout.dataStart && layout.dataBytes != 0)
        data ^= 0x80u;

    uint32_t crc =
        crcOf(header, layout, data, errorType == ERROR_TYPE_OTHER ? CRC_CORRUPT_START : 0);
    uint64_t crcField = crc ^ (invertAt == layout.crcStart ? 1u << (CRC_BITS - 1) : 0u);

    BitSequence bits{};
    bits.put(0, busOrder(header, layout.headerBits));
    if (layout.dataBytes != 0)
        bits.put(layout.dataStart,
                 reverseBitsInBytes(data) & (~uint64_t(0) >> (64 - 8 * layout.dataBytes)));
    bits.put(layout.crcStart, busOrder(crcField, CRC_BITS));

    // A left-out stuff bit (type 2) acts from the target or the next field the
    // frame has; the fields after the CRC sequence are never stuffed.
    uint32_t skipFrom = NEVER;
    if (errorType == ERROR_TYPE_STUFF && target <= CRC_SEQUENCE) {
        for (uint32_t field = target; field <= CRC_SEQUENCE && skipFrom == NEVER; ++field)
            skipFrom = fieldStart(layout, field);
    }
    Stuffing stuffing{};
    stuff(bits, layout.stuffedBits, skipFrom, stuffing);

    uint32_t tail = TAIL_ONES;
    if (invertAt >= layout.stuffedBits && invertAt != NEVER)
        tail ^= 1u << (invertAt - layout.stuffedBits);
    stuffing.stream.put(stuffing.length, tail);

    storeBytes(image->bitStream, stuffing.stream);
    storeBytes(image->stuffMask, stuffing.mask);
    image->crc = uint16_t(crc);
    image->bitCount = uint8_t(stuffing.length + TAIL_BITS);
    writePositions(layout, stuffing, image->fieldPos);
    return QELVA_SUCCESS;
}

} // namespace qelva::canerror
