// The bit image of a frame, built a word at a time. The frame bits of the
// stuffed fields go into one bit sequence (bus order, least significant bit
// first). The CRC takes every byte of header and data with one table look-up,
// none waiting for another. The stuff bits are found from two masks of runs
// of equal bits computed for the whole sequence at once, each is inserted
// with a few word operations, and the field positions move by the stuff bits
// before them in sixteen byte lanes at once.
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
constexpr uint32_t MAX_DATA_BYTES = 8;
constexpr uint32_t LEAD_BYTES = 5; // the header: at most 39 bits
constexpr uint32_t STANDARD_LEAD_BYTES = 3;
constexpr uint32_t TAIL_BITS = 10; // CRC delimiter through end of frame
constexpr uint32_t TAIL_ONES = (1u << TAIL_BITS) - 1;
constexpr uint32_t STREAM_BYTES = sizeof(FrameBitImage::bitStream);
constexpr uint32_t NEVER = 0xFFFF;
constexpr uint32_t MAX_STUFF_BITS = 32; // a frame has at most 29

// The CRC as polynomial arithmetic modulo the generator: taking in m bits M
// turns the register C into (C * x^m + M * x^15) mod P. Table k holds
// i * x^(15 + 8k) mod P: the share of byte value i standing k bytes before
// the last byte taken in.
constexpr uint32_t CRC_TABLE_COUNT = LEAD_BYTES + MAX_DATA_BYTES;
using CrcTables = std::array<std::array<uint16_t, 256>, CRC_TABLE_COUNT>;

constexpr uint32_t crcTimesX(uint32_t crc) {
    return ((crc << 1) ^ ((crc & 0x4000u) != 0 ? CRC_POLYNOMIAL : 0)) & CRC_MASK;
}

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (uint32_t value = 0; value < 256; ++value) {
        uint32_t crc = value;
        for (uint32_t shift = 0; shift < CRC_BITS; ++shift)
            crc = crcTimesX(crc);
        tables[0][value] = uint16_t(crc);
        for (uint32_t table = 1; table < CRC_TABLE_COUNT; ++table) {
            for (uint32_t shift = 0; shift < 8; ++shift)
                crc = crcTimesX(crc);
            tables[table][value] = uint16_t(crc);
        }
    }
    return tables;
}
constexpr CrcTables CRC_TABLES = makeCrcTables();

// The low `width` bits set, for width 0 to 64.
uint64_t lowBits(uint32_t width) {
    return width < 64 ? (uint64_t(1) << (width % 64)) - 1 : ~uint64_t(0);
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

// The 15 bits of a CRC in bus order.
uint64_t crcBusOrder(uint32_t crc) {
    uint32_t x = crc << 1;
    x = ((x >> 1) & 0x5555u) | ((x & 0x5555u) << 1);
    x = ((x >> 2) & 0x3333u) | ((x & 0x3333u) << 2);
    x = ((x >> 4) & 0x0F0Fu) | ((x & 0x0F0Fu) << 4);
    return ((x >> 8) | (x << 8)) & 0xFFFFu;
}

// A bit sequence of up to 192 bits, bit k at bit k % 64 of word k / 64: the
// stream of a frame, at most 157 bits. The words are members, not an array,
// so that a sequence stays in registers.
struct Bits {
    uint64_t low = 0;
    uint64_t middle = 0;
    uint64_t high = 0;

    // Puts bits that end below bit 128 (at most 63 bits wide) at k.
    void putBelow128(uint32_t k, uint64_t bits) {
        uint32_t shift = k % 64;
        uint64_t here = bits << shift;
        uint64_t spill = (bits >> 1) >> (63 - shift); // no branch for shift 0
        low |= k < 64 ? here : 0;
        middle |= k < 64 ? spill : here;
    }
    // Puts the low bits of bits (at most 63 bits wide) at k.
    void put(uint32_t k, uint64_t bits) {
        uint32_t shift = k % 64;
        uint64_t here = bits << shift;
        uint64_t spill = (bits >> 1) >> (63 - shift); // no branch for shift 0
        uint32_t word = k / 64;
        low |= word == 0 ? here : 0;
        middle |= word == 1 ? here : (word == 0 ? spill : 0);
        high |= word == 2 ? here : (word == 1 ? spill : 0);
    }
    uint32_t bit(uint32_t k) const {
        uint64_t word = k < 64 ? low : (k < 128 ? middle : high);
        return uint32_t(word >> (k % 64)) & 1u;
    }
    // The bits below k set (k up to 191).
    static Bits below(uint32_t k) {
        uint64_t part = (uint64_t(1) << (k % 64)) - 1;
        uint32_t word = k / 64;
        Bits mask;
        mask.low = word == 0 ? part : ~uint64_t(0);
        mask.middle = word == 0 ? 0 : (word == 1 ? part : ~uint64_t(0));
        mask.high = word == 2 ? part : 0;
        return mask;
    }
    // Every bit moved `by` places up (by 1 to 63).
    Bits up(uint32_t by) const {
        Bits moved;
        moved.low = low << by;
        moved.middle = middle << by | low >> (64 - by);
        moved.high = high << by | middle >> (64 - by);
        return moved;
    }
    Bits operator&(const Bits &other) const {
        return {low & other.low, middle & other.middle, high & other.high};
    }
    Bits operator|(const Bits &other) const {
        return {low | other.low, middle | other.middle, high | other.high};
    }
    Bits operator^(const Bits &other) const {
        return {low ^ other.low, middle ^ other.middle, high ^ other.high};
    }
    Bits operator~() const { return {~low, ~middle, ~high}; }
    // The index of the lowest bit set, or NEVER.
    uint32_t lowest() const {
        if (low != 0)
            return uint32_t(__builtin_ctzll(low));
        if (middle != 0)
            return 64 + uint32_t(__builtin_ctzll(middle));
        if (high != 0)
            return 128 + uint32_t(__builtin_ctzll(high));
        return NEVER;
    }
    // A bit made room for at k: the bits from k on move up by one, and bit k
    // keeps the value of bit k - 1 until it is set.
    void openAt(uint32_t k) {
        Bits keep = below(k);
        *this = (*this & keep) | (up(1) & ~keep);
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

// The register after the header and the data bytes (the data already cut to
// the frame's length): a start value other than 0 is the same as 0 with the
// first 15 bits taken in inverted where it has ones, and every byte is one
// look-up by its place counted from the last data byte.
uint32_t crcOf(uint64_t header, const Layout &layout, uint64_t data, uint32_t start) {
    uint64_t lead = header ^ uint64_t(start) << (layout.headerBits - CRC_BITS);
    uint32_t bytes = layout.dataBytes;
    const uint16_t *leadTables = CRC_TABLES[bytes].data();
    uint32_t crc = 0;
    // An 11-bit frame's header (19 bits) has three bytes, a 29-bit one's five.
    for (uint32_t byte = 0; byte < STANDARD_LEAD_BYTES; ++byte)
        crc ^= leadTables[256 * byte + ((lead >> (8 * byte)) & 0xFF)];
    if (layout.extended)
        for (uint32_t byte = STANDARD_LEAD_BYTES; byte < LEAD_BYTES; ++byte)
            crc ^= leadTables[256 * byte + ((lead >> (8 * byte)) & 0xFF)];
    // Data byte 0 is the first on the bus, so the farthest from the end.
    for (uint32_t byte = 0; byte < bytes; ++byte)
        crc ^= CRC_TABLES[bytes - 1 - byte][(data >> (8 * byte)) & 0xFF];
    return crc;
}

// The runs of the stuffed fields (frame bits below 128): `fives` has frame
// bit q when bits q - 4 to q are equal, `fours` when bits q - 3 to q are
// equal and bit q - 4 differs.
struct Runs {
    uint64_t fives[2];
    uint64_t fours[2];
};

Runs runsOf(Bits bits, uint32_t count) {
    bits.high = 0; // the stuffed fields end before bit 128: known, the third word drops out
    Bits equal = ~(bits ^ bits.up(1)); // bit j equal to bit j - 1
    equal.low &= ~uint64_t(1);
    Bits inRange = Bits::below(count);
    Bits pairs = equal & equal.up(1); // bits j - 2 to j equal
    Bits fives = pairs & pairs.up(2) & inRange;
    Bits fours = pairs & equal.up(2) & ~equal.up(3) & inRange;
    return Runs{{fives.low, fives.middle}, {fours.low, fours.middle}};
}

// The first bit set at or after k (k below 128) of a two-word mask, or 127:
// past every frame bit that a stuff bit can follow.
// Selects instead of branches: how many stuff bits a frame has is anyone's guess.
uint32_t firstFrom(const uint64_t (&mask)[2], uint32_t k) {
    uint64_t from = ~uint64_t(0) << (k % 64);
    uint64_t low = k < 64 ? mask[0] & from : 0;
    uint64_t high = (k < 64 ? mask[1] : mask[1] & from) | uint64_t(1) << 63;
    return low != 0 ? uint32_t(__builtin_ctzll(low)) : 64 + uint32_t(__builtin_ctzll(high));
}

uint32_t bitOf(const uint64_t (&mask)[2], uint32_t k) {
    return uint32_t((k < 64 ? mask[0] : mask[1]) >> (k % 64)) & 1u;
}

// The field positions 0 to 15 as sixteen byte lanes in two words: each
// position is a frame-bit offset plus the stuff bits that stand before it,
// those that follow a frame bit q with q + 1 below the lane's key. `keep` marks
// the entries this frame does not have, which keep the caller's bytes.
struct PositionLanes {
    uint64_t base[2];
    uint64_t key[2];
    uint64_t keep[2];
};

constexpr uint32_t LANES = 16;
constexpr uint32_t ALL_STUFF_BITS = 127; // above every frame bit a stuff bit follows

constexpr PositionLanes makeLanes(bool extended, uint32_t dataBytes) {
    uint32_t header = extended ? EXTENDED_HEADER_BITS : STANDARD_HEADER_BITS;
    uint32_t rtr = header - 7;
    uint32_t crcStart = header + 8 * dataBytes;
    uint32_t stuffedBits = crcStart + CRC_BITS;
    uint32_t base[LANES] = {};
    uint32_t key[LANES] = {};
    bool keep[LANES] = {};
    base[POS_IDENTIFIER] = 1; // key 0: no stuff bit before it
    base[POS_EXTENSION] = key[POS_EXTENSION] = 14;
    keep[POS_EXTENSION] = !extended;
    base[POS_RTR] = rtr; // the bit itself: stuff bits up to the bit before it
    key[POS_RTR] = rtr + 1;
    base[POS_AFTER_RTR] = rtr + 1;
    key[POS_AFTER_RTR] = rtr + 2;
    base[POS_DATA_LENGTH_CODE] = key[POS_DATA_LENGTH_CODE] = rtr + 3;
    for (uint32_t byte = 0; byte < 8; ++byte) {
        base[POS_DATA_FIELD + byte] = key[POS_DATA_FIELD + byte] = header + 8 * byte;
        keep[POS_DATA_FIELD + byte] = byte != 0 && byte >= dataBytes;
    }
    base[POS_CRC_SEQUENCE] = key[POS_CRC_SEQUENCE] = crcStart;
    base[POS_CRC_DELIMITER] = stuffedBits;
    base[POS_ACK_SLOT] = stuffedBits + 1;
    key[POS_CRC_DELIMITER] = key[POS_ACK_SLOT] = ALL_STUFF_BITS;
    PositionLanes lanes{};
    for (uint32_t lane = 0; lane < LANES; ++lane) {
        uint32_t shift = 8 * (lane % 8);
        lanes.base[lane / 8] |= uint64_t(base[lane]) << shift;
        lanes.key[lane / 8] |= uint64_t(key[lane]) << shift;
        lanes.keep[lane / 8] |= uint64_t(keep[lane] ? 0xFF : 0) << shift;
    }
    return lanes;
}

using LaneTable = std::array<std::array<PositionLanes, MAX_DATA_BYTES + 1>, 2>;
constexpr LaneTable makeLaneTable() {
    LaneTable table{};
    for (uint32_t extended = 0; extended < 2; ++extended)
        for (uint32_t bytes = 0; bytes <= MAX_DATA_BYTES; ++bytes)
            table[extended][bytes] = makeLanes(extended != 0, bytes);
    return table;
}
constexpr LaneTable LANE_TABLE = makeLaneTable();

constexpr uint64_t EVERY_LANE = 0x0101010101010101u;
constexpr uint64_t LANE_TOPS = 0x8080808080808080u;

// The stuffed stream, its stuff mask and the field positions, made in one
// pass over the stuff bits. A stuff bit after frame bit q starts a run of
// the other value, so the next one follows bit q + 4 when `fours` has q + 4,
// and otherwise the first of `fives` from q + 5 on. A left-out stuff bit
// (error type 2, the first due at or after frame bit skipFrom) leaves the
// run going, so the next is the first of `fives` after it.
struct Stuffed {
    Bits stream;
    Bits mask;
    uint64_t position[2];
    uint32_t stuffCount;
};

Stuffed placeStuffBits(const Bits &bits, const Layout &layout, const PositionLanes &lanes,
                       uint32_t skipFrom) {
    Runs runs = runsOf(bits, layout.stuffedBits);
    Stuffed out{bits, Bits{}, {lanes.base[0], lanes.base[1]}, 0};
    bool skipPending = skipFrom != NEVER;
    uint32_t q = firstFrom(runs.fives, 0);
    while (q < layout.stuffedBits && out.stuffCount < MAX_STUFF_BITS) {
        if (skipPending && q >= skipFrom) {
            skipPending = false;
            q = firstFrom(runs.fives, q + 1);
            continue;
        }
        uint32_t k = q + 1 + out.stuffCount; // the stuff bit's index in the stream
        out.stream.openAt(k);
        out.mask.put(k, 1);
        // Keys and frame bits are below 128, so each lane compares on its own:
        // the top bit of (key | 0x80) - (q + 2) stays set exactly when q + 1 < key.
        uint64_t offset = (q + 2) * EVERY_LANE;
        for (uint32_t word = 0; word < 2; ++word)
            out.position[word] += (((lanes.key[word] | LANE_TOPS) - offset) & LANE_TOPS) >> 7;
        ++out.stuffCount;
        uint32_t afterFive = firstFrom(runs.fives, q + 5);
        q = bitOf(runs.fours, q + 4) != 0 ? q + 4 : afterFive;
    }
    // A stuff bit has the value opposite to the frame bit in front of it.
    out.stream = (out.stream & ~out.mask) | (~out.stream.up(1) & out.mask);
    return out;
}

void writePositions(const Layout &layout, const PositionLanes &lanes, const Stuffed &stuffed,
                    uint8_t *fieldPos) {
    uint64_t held[2];
    uint64_t position[2];
    std::memcpy(held, fieldPos, sizeof held);
    for (uint32_t word = 0; word < 2; ++word)
        position[word] =
            (held[word] & lanes.keep[word]) | (stuffed.position[word] & ~lanes.keep[word]);
    std::memcpy(fieldPos, position, sizeof position);
    uint32_t stuffedLength = layout.stuffedBits + stuffed.stuffCount;
    fieldPos[POS_END_OF_FRAME] = uint8_t(stuffedLength + 3);
    fieldPos[POS_END] = uint8_t(stuffedLength + TAIL_BITS);
}

// The image numbers bits within little-endian bytes, as the words hold them
// on the little-endian targets of the library.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bit sequences are stored as bytes");
// Each word goes straight from its register to the record: words gathered
// in a local array first would be read back wider than they were written,
// which stalls the store that follows.
void storeBytes(uint8_t *bytes, const Bits &bits) {
    static_assert(STREAM_BYTES == 2 * sizeof(uint64_t) + sizeof(uint32_t),
                  "a stream is two words and a half");
    uint32_t last = uint32_t(bits.high);
    std::memcpy(bytes, &bits.low, sizeof bits.low);
    std::memcpy(bytes + sizeof bits.low, &bits.middle, sizeof bits.middle);
    std::memcpy(bytes + 2 * sizeof bits.low, &last, sizeof last);
}

// The first accesses to the caller's records: an unreadable or unwritable
// record faults here, inside the exception guard, as it should (null ones are
// refused before).
void clearStreams(FrameBitImage *image) {
    uint8_t zeros[STREAM_BYTES] = {};
    std::memcpy(image->bitStream, zeros, STREAM_BYTES);
    std::memcpy(image->stuffMask, zeros, STREAM_BYTES);
}

FrameRequest readRequest(const FrameRecord *frame, uint32_t selector) {
    FrameRequest request;
    request.id = frame->id;
    request.length = frame->len;
    std::memcpy(&request.data, frame->data, sizeof request.data);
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
    uint64_t data = request.data & lowBits(8 * layout.dataBytes);
    if (invertAt < layout.dataStart)
        header ^= uint64_t(1) << (layout.headerBits - 1 - invertAt);
    else if (invertAt == layout.dataStart && layout.dataBytes != 0)
        data ^= 0x80u;

    uint32_t crc =
        crcOf(header, layout, data, errorType == ERROR_TYPE_OTHER ? CRC_CORRUPT_START : 0);
    uint32_t crcField = crc ^ (invertAt == layout.crcStart ? 1u << (CRC_BITS - 1) : 0u);

    // The data start at bit 19 or 39, so the 64 data bits fit put().
    Bits stream;
    stream.low = busOrder(header, layout.headerBits);
    if (layout.dataBytes != 0)
        stream.putBelow128(layout.dataStart, reverseBitsInBytes(data));
    stream.putBelow128(layout.crcStart, crcBusOrder(crcField));

    // A left-out stuff bit (type 2) acts from the target or the next field the
    // frame has; the fields after the CRC sequence are never stuffed.
    uint32_t skipFrom = NEVER;
    if (errorType == ERROR_TYPE_STUFF && target <= CRC_SEQUENCE) {
        for (uint32_t field = target; field <= CRC_SEQUENCE && skipFrom == NEVER; ++field)
            skipFrom = fieldStart(layout, field);
    }
    const PositionLanes &lanes = LANE_TABLE[layout.extended ? 1 : 0][layout.dataBytes];
    Stuffed stuffed = placeStuffBits(stream, layout, lanes, skipFrom);
    uint32_t stuffedLength = layout.stuffedBits + stuffed.stuffCount;

    uint32_t tail = TAIL_ONES;
    if (invertAt >= layout.stuffedBits && invertAt != NEVER)
        tail ^= 1u << (invertAt - layout.stuffedBits);
    stuffed.stream.put(stuffedLength, tail);

    storeBytes(image->bitStream, stuffed.stream);
    storeBytes(image->stuffMask, stuffed.mask);
    image->crc = uint16_t(crc);
    image->bitCount = uint8_t(stuffedLength + TAIL_BITS);
    writePositions(layout, lanes, stuffed, image->fieldPos);
    return QELVA_SUCCESS;
}

} // namespace qelva::canerror
