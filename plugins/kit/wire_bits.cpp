#include "wire_bits.h"

#include <array>

namespace qelva::kit {

namespace {

// Generator polynomials without their top term.
constexpr uint32_t CRC15_POLYNOMIAL = 0x4599;
constexpr uint32_t CRC17_POLYNOMIAL = 0x1685B;
constexpr uint32_t CRC21_POLYNOMIAL = 0x102899;
constexpr uint32_t CRC17_MAX_BYTES = 16; // FD frames up to 16 data bytes use CRC-17
constexpr uint32_t STUFF_RUN = 5;        // equal bits after which a stuff bit follows
constexpr uint32_t FIXED_STUFF_EVERY = 4;
constexpr uint32_t STUFF_COUNT_BITS = 4;
constexpr uint32_t TAIL_BITS = 10; // CRC delimiter, ACK slot, ACK delimiter, end of frame
constexpr uint32_t DOMINANT = 0;
constexpr uint32_t RECESSIVE = 1;

class Crc {
  public:
    Crc(uint32_t width, uint32_t polynomial, uint32_t initial)
        : width_(width), polynomial_(polynomial), mask_((1u << width) - 1), value_(initial) {}
    void take(uint32_t bit) {
        uint32_t feedback = bit ^ (value_ >> (width_ - 1) & 1u);
        value_ = (value_ << 1) & mask_;
        if (feedback)
            value_ ^= polynomial_;
    }
    uint32_t value() const { return value_; }
    uint32_t width() const { return width_; }

  private:
    uint32_t width_, polynomial_, mask_, value_;
};

// Writes a frame's bits into the image, inserting the stuff bits.
class WireWriter {
  public:
    // FD frames' CRC covers the dynamic stuff bits too; the classic CRC does not.
    WireWriter(WireImage &image, Crc &crc, bool stuffBitsIntoCrc)
        : image_(image), crc_(crc), stuffBitsIntoCrc_(stuffBitsIntoCrc) {}

    // Bits of the dynamically stuffed part, most significant first; those
    // that the CRC covers go into it.
    void stuffed(uint32_t value, uint32_t width, bool intoCrc) {
        for (uint32_t k = width; k-- > 0;) {
            insertDueStuffBit(intoCrc);
            uint32_t bit = value >> k & 1u;
            if (intoCrc)
                crc_.take(bit);
            run_ = bit == last_ ? run_ + 1 : 1;
            emit(bit);
        }
    }
    void stuffedBytes(const uint8_t *bytes, uint32_t count, bool intoCrc) {
        for (uint32_t index = 0; index < count; ++index)
            stuffed(bytes[index], 8, intoCrc);
    }
    // The stuff bit due after the last bit of the stuffed part.
    void finishStuffing() { insertDueStuffBit(false); }

    // Bits with a fixed stuff bit (the complement of the bit before it)
    // before every fourth one, counted across calls.
    void fixedStuffed(uint32_t value, uint32_t width, bool intoCrc) {
        for (uint32_t k = width; k-- > 0;) {
            if (fixedCount_++ % FIXED_STUFF_EVERY == 0) {
                emit(last_ ^ 1u);
                ++image_.fixedStuffBits;
            }
            uint32_t bit = value >> k & 1u;
            if (intoCrc)
                crc_.take(bit);
            emit(bit);
        }
    }
    void plain(uint32_t value, uint32_t width) {
        for (uint32_t k = width; k-- > 0;)
            emit(value >> k & 1u);
    }
    uint32_t count() const { return image_.count; }

  private:
    WireImage &image_;
    Crc &crc_;
    bool stuffBitsIntoCrc_;
    uint32_t last_ = 2; // none yet
    uint32_t run_ = 0;
    uint32_t fixedCount_ = 0;

    void insertDueStuffBit(bool intoCrc) {
        if (run_ < STUFF_RUN)
            return;
        uint32_t stuff = last_ ^ 1u;
        if (intoCrc && stuffBitsIntoCrc_)
            crc_.take(stuff);
        emit(stuff);
        ++image_.stuffBits;
        run_ = 1;
    }
    void emit(uint32_t bit) {
        uint32_t k = image_.count++;
        image_.bits[k / 8] = static_cast<uint8_t>(image_.bits[k / 8] | bit << (k % 8));
        last_ = bit;
    }
};

// The arbitration and control fields up to the data length code.
template <typename Writer>
void writeHeader(Writer &out, const Frame &frame, bool fd, bool remote, uint32_t &dataStart) {
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    uint32_t id = frame.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    out.stuffed(DOMINANT, 1, true); // start of frame
    if (extended) {
        out.stuffed(id >> 18, 11, true);
        out.stuffed(RECESSIVE, 1, true); // SRR
        out.stuffed(RECESSIVE, 1, true); // IDE
        out.stuffed(id & 0x3FFFF, 18, true);
    } else {
        out.stuffed(id, 11, true);
    }
    if (fd) {
        if (!extended) {
            out.stuffed(DOMINANT, 1, true); // RRS
            out.stuffed(DOMINANT, 1, true); // IDE
        } else {
            out.stuffed(DOMINANT, 1, true); // RRS
        }
        out.stuffed(RECESSIVE, 1, true); // FDF
        out.stuffed(DOMINANT, 1, true);  // res
        bool switched = (frame.flags & FRAMEX_FLAG_BITRATE_SWITCH) != 0;
        out.stuffed(switched ? RECESSIVE : DOMINANT, 1, true);
        if (switched)
            dataStart = out.count();
        out.stuffed((frame.flags & FRAMEX_FLAG_ERROR_PASSIVE) ? RECESSIVE : DOMINANT, 1, true);
    } else {
        out.stuffed(remote ? RECESSIVE : DOMINANT, 1, true); // RTR
        if (extended)
            out.stuffed(DOMINANT, 1, true); // r1
        else
            out.stuffed(DOMINANT, 1, true); // IDE
        out.stuffed(DOMINANT, 1, true);     // r0
    }
    out.stuffed(frame.len & DLC_MASK, 4, true);
}

uint32_t grayStuffCount(uint32_t stuffBits) {
    uint32_t count = stuffBits % 8;
    uint32_t gray = count ^ (count >> 1);
    uint32_t parity = (gray ^ gray >> 1 ^ gray >> 2) & 1u;
    return gray << 1 | parity; // even parity over the four bits
}

// ---- counting only ------------------------------------------------------
// The count needs no image: header bits are counted one at a time, data
// bytes and the classic CRC a byte at a time through tables. An FD frame's
// CRC does not change its length (its bits have fixed stuff bits only).

// The stuffing state between bits: the last bit and how many equal bits end
// the stream (1 to 5), as one index 0..9.
constexpr uint32_t STUFF_STATES = 10;
constexpr uint8_t stateOf(uint32_t last, uint32_t run) {
    return uint8_t(last * 5 + run - 1);
}

struct StuffStep {
    uint8_t inserted; // stuff bits inserted before and between the byte's bits
    uint8_t state;    // the state after the byte
};
using StuffTable = std::array<std::array<StuffStep, 256>, STUFF_STATES>;

constexpr StuffTable makeStuffTable() {
    StuffTable table{};
    for (uint32_t state = 0; state < STUFF_STATES; ++state) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t last = state / 5, run = state % 5 + 1, inserted = 0;
            for (uint32_t k = 8; k-- > 0;) {
                if (run == STUFF_RUN) {
                    last ^= 1u;
                    run = 1;
                    ++inserted;
                }
                uint32_t bit = byte >> k & 1u;
                run = bit == last ? run + 1 : 1;
                last = bit;
            }
            table[state][byte] = StuffStep{uint8_t(inserted), stateOf(last, run)};
        }
    }
    return table;
}
constexpr StuffTable STUFF_TABLE = makeStuffTable();

// CRC-15 a byte at a time: entry i is i * x^15 mod P, taken in 8 bits.
using Crc15Table = std::array<uint16_t, 256>;
constexpr Crc15Table makeCrc15Table() {
    Crc15Table table{};
    for (uint32_t value = 0; value < 256; ++value) {
        uint32_t crc = value << 7;
        for (int k = 0; k < 8; ++k)
            crc = (crc << 1 ^ ((crc & 0x4000u) ? CRC15_POLYNOMIAL : 0)) & 0x7FFFu;
        table[value] = uint16_t(crc);
    }
    return table;
}
constexpr Crc15Table CRC15_TABLE = makeCrc15Table();

// Counts a frame's bits as WireWriter writes them, without writing them.
class StuffCounter {
  public:
    explicit StuffCounter(Crc &crc) : crc_(crc) {}
    void stuffed(uint32_t value, uint32_t width, bool intoCrc) {
        for (uint32_t k = width; k-- > 0;) {
            insertDueStuffBit();
            uint32_t bit = value >> k & 1u;
            if (intoCrc)
                crc_.take(bit);
            run_ = bit == last_ ? run_ + 1 : 1;
            last_ = bit;
            ++count_;
        }
    }
    // Data bytes, a byte at a time through the stuffing table.
    void stuffedBytes(const uint8_t *data, uint32_t count) {
        uint8_t state = stateOf(last_, run_);
        for (uint32_t index = 0; index < count; ++index) {
            const StuffStep &step = STUFF_TABLE[state][data[index]];
            stuffBits_ += step.inserted;
            count_ += 8u + step.inserted;
            state = step.state;
        }
        last_ = state / 5u;
        run_ = state % 5u + 1u;
    }
    void finishStuffing() { insertDueStuffBit(); }
    uint32_t count() const { return count_; }
    uint32_t stuffBits() const { return stuffBits_; }

  private:
    Crc &crc_;
    uint32_t last_ = 2; // none yet
    uint32_t run_ = 0;
    uint32_t stuffBits_ = 0;
    uint32_t count_ = 0;

    void insertDueStuffBit() {
        if (run_ < STUFF_RUN)
            return;
        last_ ^= 1u;
        run_ = 1;
        ++stuffBits_;
        ++count_;
    }
};

uint32_t crc15OfBytes(uint32_t crc, const uint8_t *data, uint32_t count) {
    for (uint32_t index = 0; index < count; ++index)
        crc = ((crc << 8) ^ CRC15_TABLE[((crc >> 7) ^ data[index]) & 0xFFu]) & 0x7FFFu;
    return crc;
}

} // namespace

bool wireImageOf(const Frame &frame, WireImage &image) {
    image = WireImage{};
    if (QELVA_IS_EVENT_ID(frame.id))
        return false;
    bool remote = (frame.len & REMOTE_FLAG) != 0;
    bool fd = !remote && isExtendedLength(frame);
    uint32_t bytes = dataBytesOf(frame);
    Crc crc = !fd                        ? Crc(15, CRC15_POLYNOMIAL, 0)
              : bytes <= CRC17_MAX_BYTES ? Crc(17, CRC17_POLYNOMIAL, 1u << 16)
                                         : Crc(21, CRC21_POLYNOMIAL, 1u << 20);
    WireWriter out(image, crc, fd);
    uint32_t dataStart = 0;
    writeHeader(out, frame, fd, remote, dataStart);
    if (fd) {
        // The CRC of FD frames covers the dynamic stuff bits and the stuff count.
        out.stuffedBytes(frame.data, bytes, true);
        out.fixedStuffed(grayStuffCount(image.stuffBits), STUFF_COUNT_BITS, true);
        image.crc = crc.value();
        out.fixedStuffed(image.crc, crc.width(), false);
    } else {
        out.stuffedBytes(frame.data, bytes, true);
        image.crc = crc.value();
        out.stuffed(image.crc, crc.width(), false);
        out.finishStuffing();
    }
    if (dataStart != 0)
        image.rates.data = out.count() - dataStart;
    out.plain((1u << TAIL_BITS) - 1, TAIL_BITS);
    image.rates.nominal = image.count - image.rates.data;
    return true;
}

WireBits wireBitsOf(const Frame &frame) {
    WireBits bits;
    if (QELVA_IS_EVENT_ID(frame.id))
        return bits;
    bool remote = (frame.len & REMOTE_FLAG) != 0;
    bool fd = !remote && isExtendedLength(frame);
    uint32_t bytes = dataBytesOf(frame);
    uint32_t crcWidth = !fd ? 15 : bytes <= CRC17_MAX_BYTES ? 17 : 21;
    Crc crc(15, CRC15_POLYNOMIAL, 0); // the classic CRC; an FD CRC's value takes no stuff bits
    StuffCounter out(crc);
    uint32_t dataStart = 0;
    writeHeader(out, frame, fd, remote, dataStart);
    uint32_t crcEnd = 0;
    if (fd) {
        out.stuffedBytes(frame.data, bytes);
        uint32_t fixedField = STUFF_COUNT_BITS + crcWidth;
        crcEnd =
            out.count() + fixedField + (fixedField + FIXED_STUFF_EVERY - 1) / FIXED_STUFF_EVERY;
    } else {
        out.stuffedBytes(frame.data, bytes);
        out.stuffed(crc15OfBytes(crc.value(), frame.data, bytes), crcWidth, false);
        out.finishStuffing();
        crcEnd = out.count();
    }
    if (dataStart != 0)
        bits.data = crcEnd - dataStart;
    bits.nominal = crcEnd + TAIL_BITS - bits.data;
    return bits;
}

uint64_t wireTimeNs(const WireBits &bits, uint32_t nominalRate, uint32_t dataRate) {
    constexpr uint64_t NS_PER_SECOND = 1000000000u;
    return (bits.nominal * NS_PER_SECOND + nominalRate - 1) / nominalRate +
           (bits.data * NS_PER_SECOND + dataRate - 1) / dataRate;
}

} // namespace qelva::kit
