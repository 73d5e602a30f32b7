// The bit image of a frame, built eight frame bits at a time. The stuffed
// fields (start of frame through CRC sequence, and the CRC delimiter after
// them) go through the stuffing rule as a sequence of 8-bit chunks: one table
// look-up by the stuffing state and the chunk gives the chunk's bits with
// their stuff bits in bus order, the stuff mask, their length and the next
// state. The CRC takes every byte of header and data with one table look-up,
// none waiting for another. The field positions are the stream length at the
// chunk boundaries, where the header is padded so that the data bytes and
// the CRC begin on one, and a few bits of the chunks that hold the header's
// single-bit fields.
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

// ---------------------------------------------------------------------------
// The stuffing rule, eight frame bits at a time.

// The stuffing state between two frame bits: the value of the current run in
// bit 0, how far the run has come above it. A stuff bit that a run of five
// calls for is placed when the next bit comes, so that a chunk boundary right
// after the run is the position after the field, before the stuff bit.
enum RunKind : uint32_t {
    RUN_OF_1,
    RUN_OF_2,
    RUN_OF_3,
    RUN_OF_4,
    STUFF_DUE,      // the run reached five: a stuff bit goes in front of the next bit
    STUFF_LEFT_OUT, // the run reached five and its stuff bit was left out (error type 2)
};
constexpr uint32_t stuffState(uint32_t value, uint32_t kind) {
    return kind << 1 | value;
}
constexpr uint32_t TABLE_STATES = 2 * STUFF_DUE + 2; // STUFF_LEFT_OUT is never looked up
// Before the first padding bit: as after a dominant bit, so that padding that
// alternates and ends opposite to the start of frame leaves no run behind.
constexpr uint32_t START_STATE = stuffState(0, RUN_OF_1);

// What a chunk of frame bits turns into.
struct ChunkOut {
    uint32_t bits = 0;   // bus order, stuff bits included
    uint32_t stuff = 0;  // 1 where bits holds a stuff bit
    uint32_t length = 0; // 8 to 10
    uint32_t state = START_STATE;
};

constexpr void emit(ChunkOut &out, uint32_t bit, uint32_t isStuff) {
    out.bits |= bit << out.length;
    out.stuff |= isStuff << out.length;
    ++out.length;
}

// One frame bit after the state in out. With leaveOut, a run that reaches
// five keeps going without its stuff bit, and leaveOut is cleared.
constexpr void takeBit(ChunkOut &out, uint32_t bit, bool &leaveOut) {
    uint32_t value = out.state & 1;
    uint32_t kind = out.state >> 1;
    if (kind == STUFF_DUE) { // the stuff bit starts a run of the other value
        emit(out, value ^ 1, 1);
        value ^= 1;
        kind = RUN_OF_1;
    }
    emit(out, bit, 0);
    if (bit != value)
        kind = RUN_OF_1;
    else if (kind == STUFF_LEFT_OUT || (kind == RUN_OF_4 && !leaveOut))
        kind = STUFF_DUE; // a run of five, or of six after a left-out stuff bit
    else if (kind == RUN_OF_4) {
        kind = STUFF_LEFT_OUT;
        leaveOut = false;
    } else
        ++kind;
    out.state = stuffState(bit, kind);
}

// Eight frame bits, the most significant first. The bits from index
// leaveOutFrom on leave out the stuff bit of the first run of five while
// `armed` holds; taking it clears armed.
constexpr ChunkOut takeChunk(uint32_t state, uint32_t chunk, uint32_t leaveOutFrom, bool &armed) {
    ChunkOut out;
    out.state = state;
    for (uint32_t index = 0; index < 8; ++index) {
        bool leaveOut = armed && index >= leaveOutFrom;
        takeBit(out, (chunk >> (7 - index)) & 1, leaveOut);
        if (index >= leaveOutFrom)
            armed = leaveOut;
    }
    return out;
}

// A chunk's outcome as the walk uses it, each field its own load. The state
// is kept as the offset of its row in the table, so that the next entry is
// one addition away.
struct ChunkStep {
    uint16_t bits;   // bus order, stuff bits included
    uint16_t stuff;  // 1 where bits holds a stuff bit
    uint16_t row;    // the next state times 256
    uint8_t length;  // 8 to 10
    uint8_t padding; // keeps entries eight bytes wide
};
static_assert(sizeof(ChunkStep) == 8, "a table entry is one word");
constexpr uint32_t rowOf(uint32_t state) {
    return 256 * state;
}
constexpr uint32_t stateOf(uint32_t row) {
    return row / 256;
}

constexpr ChunkStep stepOf(const ChunkOut &out) {
    return ChunkStep{uint16_t(out.bits), uint16_t(out.stuff), uint16_t(rowOf(out.state)),
                     uint8_t(out.length), 0};
}

// Entry rowOf(state) + chunk.
using StepTable = std::array<ChunkStep, 256 * TABLE_STATES>;
constexpr StepTable makeStepTable() {
    StepTable table{};
    for (uint32_t state = 0; state < TABLE_STATES; ++state) {
        for (uint32_t chunk = 0; chunk < 256; ++chunk) {
            bool armed = false;
            table[rowOf(state) + chunk] = stepOf(takeChunk(state, chunk, 8, armed));
        }
    }
    return table;
}
constexpr StepTable STEP_TABLE = makeStepTable();

// ---------------------------------------------------------------------------
// The stream and stuff mask in registers.

// A bit sequence of up to 192 bits, bit k at bit k % 64 of word k / 64: the
// stream of a frame, at most 157 bits. The words are members, not an array,
// so that a sequence stays in registers.
struct Bits {
    uint64_t low = 0;
    uint64_t middle = 0;
    uint64_t high = 0;

    // Puts bits that span at most two words (k % 64 plus their width at most
    // 128) at k, below 128.
    void putInTwoWords(uint32_t k, uint64_t bits) {
        uint32_t shift = k % 64;
        uint64_t here = bits << shift;
        uint64_t spill = (bits >> 1) >> (63 - shift); // no branch for shift 0
        bool first = k < 64;
        low |= first ? here : 0;
        middle |= first ? spill : here;
        high |= first ? 0 : spill;
    }
};

// The stuffing walk over the chunks: the chunks' outcomes gather in a group
// of up to 64 bits that goes into the stream at once. Two stuff bits stand at
// least four frame bits apart, the first of a frame after five, and a group
// may begin with one due from the group before; so the header (39 frame bits)
// gives at most 48 bits, the data bytes at places 0 to 4 (40 frame bits) 50,
// and places 5 to 7 with the CRC and its delimiter (40) 50, 59 with the nine
// bits of the tail.
struct Walk {
    uint32_t row = rowOf(START_STATE);
    uint32_t start = 0; // stream index of the group
    uint32_t fill = 0;  // bits in the group
    uint64_t bits = 0;
    uint64_t stuff = 0;
    Bits stream;
    Bits mask;

    // Stream index of the next frame bit, before a stuff bit that is due.
    uint32_t position() const { return start + fill; }

    void add(const ChunkStep &step) {
        row = step.row;
        bits |= uint64_t(step.bits) << fill;
        stuff |= uint64_t(step.stuff) << fill;
        fill += step.length;
    }
    // The first chunk, whose `padding` leading bits are not frame bits.
    void addFirst(const ChunkStep &step, uint32_t padding) {
        row = step.row;
        bits = uint64_t(step.bits) >> padding;
        stuff = uint64_t(step.stuff) >> padding;
        fill = step.length - padding;
    }
    void flushFirst() {
        stream.low = bits;
        mask.low = stuff;
        start = fill;
        fill = 0;
        bits = 0;
        stuff = 0;
    }
    // A group that starts in the first word: after the header.
    void flushFromFirstWord() {
        uint32_t shift = start % 64;
        stream.low |= bits << shift;
        stream.middle |= (bits >> 1) >> (63 - shift);
        mask.low |= stuff << shift;
        mask.middle |= (stuff >> 1) >> (63 - shift);
        start += fill;
        fill = 0;
        bits = 0;
        stuff = 0;
    }
    void flush() {
        stream.putInTwoWords(start, bits);
        mask.putInTwoWords(start, stuff);
        start += fill;
        fill = 0;
        bits = 0;
        stuff = 0;
    }
};

// Each chunk one look-up.
struct TableSteps {
    const ChunkStep &operator()(uint32_t row, uint32_t chunk) const {
        return STEP_TABLE[row + chunk];
    }
};

// Error type 2: the chunks from the one that holds frame bit leaveOutFrom
// (counted with the padding) on are taken bit by bit, the first stuff bit
// due there or later left out. A step it gives holds until the next call.
struct LeaveOutSteps {
    uint32_t leaveOutFrom;
    uint32_t first = 0; // of the next chunk
    bool armed = true;
    ChunkStep taken{};

    const ChunkStep &operator()(uint32_t row, uint32_t chunk) {
        uint32_t at = first;
        first += 8;
        if (at + 8 <= leaveOutFrom)
            return STEP_TABLE[row + chunk];
        uint32_t from = leaveOutFrom > at ? leaveOutFrom - at : 0;
        taken = stepOf(takeChunk(stateOf(row), chunk, from, armed));
        return taken;
    }
};

// ---------------------------------------------------------------------------
// The frame.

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

// Data bytes by length code and remote flag: codes 9 to 15 carry eight, a
// remote frame none.
constexpr uint8_t DATA_BYTES[2 * (DLC_MASK + 1)] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8};

Layout layoutOf(const FrameRequest &request) {
    Layout layout;
    layout.extended = (request.id & EXTENDED_ID_FLAG) != 0;
    layout.headerBits = layout.extended ? EXTENDED_HEADER_BITS : STANDARD_HEADER_BITS;
    // The selector's remote-data bit lifts the remote flag from the look-up.
    static_assert(FRAME_SELECT_REMOTE_DATA >> 4 == REMOTE_FLAG, "one shift apart");
    uint32_t lifted = (request.selector >> 4) & REMOTE_FLAG;
    layout.dataBytes = DATA_BYTES[request.length & (DLC_MASK | REMOTE_FLAG) & ~lifted];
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

// The CRC as the sum of each byte's share: table k for the byte that stands k
// bytes before the last data byte. A start value other than 0 is the same as
// 0 with the first 15 bits taken in inverted where it has ones.
const uint16_t *crcTable(uint32_t bytesAfter) {
    return CRC_TABLES[bytesAfter].data();
}

// The frame bits as the renderer takes them, errors of type 1 and 3 applied.
struct FrameBits {
    uint64_t header;
    uint64_t data;      // data byte 0 lowest
    uint32_t crcStart;  // the CRC register before the first bit
    uint32_t crcInvert; // the CRC sequence's first bit inverted (type 1)
    uint32_t tail;      // CRC delimiter (lowest) through end of frame
};

// The header padded in front to whole chunks, so that the data begin on a
// chunk boundary: 5 bits before an 11-bit header (24 bits, 3 chunks), 1
// before a 29-bit one (40 bits, 5 chunks). The padding alternates and ends
// opposite to the start of frame, so that it leaves no run behind it; its
// bits are dropped from the stream.
constexpr uint32_t STANDARD_PADDING = 5;
constexpr uint32_t EXTENDED_PADDING = 1;
static_assert((STANDARD_PADDING + STANDARD_HEADER_BITS) % 8 == 0 &&
                  (EXTENDED_PADDING + EXTENDED_HEADER_BITS) % 8 == 0,
              "padded headers are whole chunks");
constexpr uint64_t STANDARD_PADDING_BITS = 0x15; // 10101, before a dominant start of frame
constexpr uint64_t EXTENDED_PADDING_BITS = 0x1;

// The last header chunk holds the last identifier bit, RTR, the bit after it,
// r0 and the four length-code bits. At most one stuff bit stands among the
// first five bits of a chunk's outcome (stuff bits are five apart), so a bit
// there has one in front of it when any of the outcome's bits up to its own
// place is a stuff bit. Gives fieldPos entries 2 to 4 in their byte lanes.
constexpr uint32_t rtrOffsets(uint32_t stuff) {
    uint32_t rtr = 1 + ((stuff & 0x3) != 0 ? 1 : 0);
    uint32_t afterRtr = 2 + ((stuff & 0x7) != 0 ? 1 : 0);
    uint32_t afterR0 = 4 + ((stuff & 0xF) != 0 ? 1 : 0);
    return rtr | afterRtr << 8 | afterR0 << 16;
}
constexpr std::array<uint32_t, 16> makeRtrOffsets() {
    std::array<uint32_t, 16> offsets{};
    for (uint32_t stuff = 0; stuff < 16; ++stuff)
        offsets[stuff] = rtrOffsets(stuff);
    return offsets;
}
constexpr std::array<uint32_t, 16> RTR_OFFSETS = makeRtrOffsets();
constexpr uint64_t THREE_LANES = 0x010101;

uint64_t rtrPositions(uint32_t before, const ChunkStep &last) {
    static_assert(POS_AFTER_RTR == POS_RTR + 1 && POS_DATA_LENGTH_CODE == POS_RTR + 2,
                  "three lanes in a row");
    uint64_t lanes = before * THREE_LANES + RTR_OFFSETS[last.stuff & 0xF];
    return lanes << (8 * POS_RTR);
}

// The header's chunks and its share of the CRC (its bytes stand before
// `bytes` data bytes); gives fieldPos entries 0 to 4 in their byte lanes.
template <typename Steps>
uint64_t takeHeader(Walk &walk, Steps &steps, const FrameBits &bits, bool extended, uint32_t bytes,
                    uint32_t &crc) {
    uint64_t positions = 1; // entry 0: the identifier follows the start of frame
    const uint16_t *tables = crcTable(bytes);
    uint64_t header = bits.header;
    if (extended) {
        uint64_t lead = header ^ uint64_t(bits.crcStart) << (EXTENDED_HEADER_BITS - CRC_BITS);
        crc = tables[lead & 0xFF] ^ crcTable(bytes + 1)[(lead >> 8) & 0xFF] ^
              crcTable(bytes + 2)[(lead >> 16) & 0xFF] ^ crcTable(bytes + 3)[(lead >> 24) & 0xFF] ^
              crcTable(bytes + 4)[lead >> 32];
        uint64_t sof = header >> (EXTENDED_HEADER_BITS - 1);
        uint64_t padded = (EXTENDED_PADDING_BITS ^ sof) << EXTENDED_HEADER_BITS | header;
        walk.addFirst(steps(walk.row, uint32_t(padded >> 32)), EXTENDED_PADDING);
        // The second chunk ends with IDE and the first extension bit: the
        // extension starts after IDE, before a stuff bit that follows IDE.
        const ChunkStep &second = steps(walk.row, uint32_t(padded >> 24) & 0xFF);
        walk.add(second);
        uint32_t afterIde = walk.position() - 1 - ((second.stuff >> (second.length - 2)) & 1);
        positions |= uint64_t(afterIde) << (8 * POS_EXTENSION);
        walk.add(steps(walk.row, uint32_t(padded >> 16) & 0xFF));
        walk.add(steps(walk.row, uint32_t(padded >> 8) & 0xFF));
        uint32_t before = walk.position();
        const ChunkStep &last = steps(walk.row, uint32_t(padded) & 0xFF);
        walk.add(last);
        positions |= rtrPositions(before, last);
    } else {
        uint64_t lead = header ^ uint64_t(bits.crcStart) << (STANDARD_HEADER_BITS - CRC_BITS);
        crc = tables[lead & 0xFF] ^ crcTable(bytes + 1)[(lead >> 8) & 0xFF] ^
              crcTable(bytes + 2)[lead >> 16];
        uint64_t sof = header >> (STANDARD_HEADER_BITS - 1);
        uint64_t padded = (STANDARD_PADDING_BITS ^ (sof * 0x1F)) << STANDARD_HEADER_BITS | header;
        walk.addFirst(steps(walk.row, uint32_t(padded >> 16)), STANDARD_PADDING);
        walk.add(steps(walk.row, uint32_t(padded >> 8) & 0xFF));
        uint32_t before = walk.position();
        const ChunkStep &last = steps(walk.row, uint32_t(padded) & 0xFF);
        walk.add(last);
        positions |= rtrPositions(before, last);
    }
    walk.flushFirst();
    return positions;
}

// The fieldPos bytes 0 to 15 that keep what the caller's record held: entry
// 1 of an 11-bit frame, entries 6 to 12 of data bytes the frame lacks (entry
// 5, the data start, is always written).
struct KeptPositions {
    uint64_t words[2];
};
constexpr KeptPositions keptPositions(bool extended, uint32_t dataBytes) {
    uint32_t written = dataBytes > 1 ? dataBytes : 1;
    uint64_t dataLanes = written < 8 ? ~uint64_t(0) << (8 * written) : 0;
    uint64_t extension = extended ? 0 : uint64_t(0xFF) << (8 * POS_EXTENSION);
    return KeptPositions{
        {extension | dataLanes << (8 * POS_DATA_FIELD), dataLanes >> (8 * (8 - POS_DATA_FIELD))}};
}
using KeptTable = std::array<std::array<KeptPositions, MAX_DATA_BYTES + 1>, 2>;
constexpr KeptTable makeKeptTable() {
    KeptTable table{};
    for (uint32_t extended = 0; extended < 2; ++extended)
        for (uint32_t bytes = 0; bytes <= MAX_DATA_BYTES; ++bytes)
            table[extended][bytes] = keptPositions(extended != 0, bytes);
    return table;
}
constexpr KeptTable KEPT_POSITIONS = makeKeptTable();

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

// fieldPos entries 0 to 15 go as two words, merged with the bytes the record
// keeps.
void storePositions(uint8_t *fieldPos, const uint64_t (&positions)[2], const KeptPositions &kept) {
    uint64_t held[2];
    uint64_t merged[2];
    std::memcpy(held, fieldPos, sizeof held);
    for (uint32_t word = 0; word < 2; ++word)
        merged[word] = (held[word] & kept.words[word]) | (positions[word] & ~kept.words[word]);
    std::memcpy(fieldPos, merged, sizeof merged);
}

// Error type 1: the first bit of the target field inverted, in the header,
// the first data byte, the CRC sequence (not the CRC value) or the tail.
void invertFirstBit(FrameBits &bits, const Layout &layout, uint32_t target) {
    uint32_t at = target != NO_FIELD ? fieldStart(layout, target) : NEVER;
    if (at < layout.dataStart)
        bits.header ^= uint64_t(1) << (layout.headerBits - 1 - at);
    else if (at == layout.dataStart && layout.dataBytes != 0)
        bits.data ^= 0x80u;
    else if (at == layout.crcStart)
        bits.crcInvert = 1u << (CRC_BITS - 1);
    else if (at >= layout.stuffedBits && at != NEVER)
        bits.tail ^= 1u << (at - layout.stuffedBits);
}

// The data byte at `Place`: a chunk, a CRC look-up, and its start in a lane.
// A group ends after place 4.
template <uint32_t Place, typename Steps>
[[gnu::always_inline]] inline void takeDataByte(Walk &walk, Steps &steps, uint64_t placed,
                                                uint32_t &crc, uint64_t &lanes) {
    uint32_t value = uint32_t(placed >> (8 * Place)) & 0xFF;
    lanes |= uint64_t(walk.position()) << (8 * Place);
    crc ^= CRC_TABLES[MAX_DATA_BYTES - 1 - Place][value];
    walk.add(steps(walk.row, value));
}

// Renders the frame into the image, whose streams are cleared.
template <typename Steps>
void render(FrameBitImage *image, const FrameBits &bits, const Layout &layout, Steps steps) {
    Walk walk;
    uint32_t bytes = layout.dataBytes;
    uint32_t crc;
    uint64_t headerPositions = takeHeader(walk, steps, bits, layout.extended, bytes, crc);

    // The data bytes placed at the end of a word, byte j of n at place
    // 8 - n + j, so that every place has its own CRC table and position lane;
    // taken from the first place the frame has on.
    uint64_t placed = bytes != 0 ? bits.data << (8 * (MAX_DATA_BYTES - bytes)) : 0;
    uint64_t placedLanes = 0;
    switch (bytes) {
    case 8:
        takeDataByte<0>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    case 7:
        takeDataByte<1>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    case 6:
        takeDataByte<2>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    case 5:
        takeDataByte<3>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    case 4:
        takeDataByte<4>(walk, steps, placed, crc, placedLanes);
        walk.flushFromFirstWord();
        [[fallthrough]];
    case 3:
        takeDataByte<5>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    case 2:
        takeDataByte<6>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    case 1:
        takeDataByte<7>(walk, steps, placed, crc, placedLanes);
        [[fallthrough]];
    default:
        break;
    }
    uint64_t crcSequence = walk.position();

    // The CRC sequence and the delimiter after it make two chunks: a stuff
    // bit due after the CRC goes in front of the delimiter, one due after
    // the delimiter is never placed.
    uint32_t sent = (crc ^ bits.crcInvert) << 1 | (bits.tail & 1);
    walk.add(steps(walk.row, sent >> 8));
    walk.add(steps(walk.row, sent & 0xFF));
    uint32_t afterDelimiter = walk.position();
    walk.bits |= uint64_t(bits.tail >> 1) << walk.fill;
    walk.flush();
    uint32_t end = afterDelimiter + TAIL_BITS - 1;

    storeBytes(image->bitStream, walk.stream);
    storeBytes(image->stuffMask, walk.mask);
    image->crc = uint16_t(crc);
    image->bitCount = uint8_t(end);

    // Entry 5, the data start, is written even without data.
    uint64_t dataLanes = bytes != 0 ? placedLanes >> (8 * (MAX_DATA_BYTES - bytes)) : crcSequence;
    uint64_t delimiter = afterDelimiter - 1;
    uint64_t positions[2];
    positions[0] = headerPositions | dataLanes << (8 * POS_DATA_FIELD);
    positions[1] =
        dataLanes >> (8 * (8 - POS_DATA_FIELD)) | crcSequence << (8 * (POS_CRC_SEQUENCE - 8)) |
        delimiter << (8 * (POS_CRC_DELIMITER - 8)) | (delimiter + 1) << (8 * (POS_ACK_SLOT - 8));
    const KeptPositions &kept = KEPT_POSITIONS[layout.extended ? 1 : 0][bytes];
    storePositions(image->fieldPos, positions, kept);
    image->fieldPos[POS_END_OF_FRAME] = uint8_t(delimiter + 3);
    image->fieldPos[POS_END] = uint8_t(end);
}

// Error type 2: a left-out stuff bit acts from the target or the next field
// the frame has; the fields after the CRC sequence are never stuffed. Kept
// apart, so that the common renderings carry none of its code.
[[gnu::noinline]] void renderLeavingOut(FrameBitImage *image, const FrameBits &bits,
                                        const Layout &layout, uint32_t target) {
    uint32_t from = NEVER;
    for (uint32_t field = target; field <= CRC_SEQUENCE && from == NEVER; ++field)
        from = fieldStart(layout, field);
    uint32_t padding = layout.extended ? EXTENDED_PADDING : STANDARD_PADDING;
    render(image, bits, layout, LeaveOutSteps{from + padding});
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
    qelva::os::SetLastError(qelva::os::EXCEPTION_ACCESS_VIOLATION);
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

    FrameBits bits;
    bits.header = headerBits(request, layout);
    bits.data = request.data;
    bits.crcStart = errorType == ERROR_TYPE_OTHER ? CRC_CORRUPT_START : 0;
    bits.crcInvert = 0;
    bits.tail = TAIL_ONES;
    // An inverted bit (type 1) is the bit in every respect, CRC included,
    // unless it is the first bit of the CRC sequence or later.
    if (errorType == ERROR_TYPE_FORM)
        invertFirstBit(bits, layout, target);

    if (errorType == ERROR_TYPE_STUFF && target <= CRC_SEQUENCE)
        renderLeavingOut(image, bits, layout, target);
    else
        render(image, bits, layout, TableSteps{});
    return QELVA_SUCCESS;
}

} // namespace qelva::canerror
