// The capture formats without a net: frames in SocketCAN's record layout,
// events as error frames, pcap and pcapng written and read back, the inputs
// replay tells apart.
#include "../scratch_file.h"
#include "event_error_frame.h"
#include "pcap_reader.h"
#include "pcap_writer.h"
#include "socketcan_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qelva::test {

using namespace qelva::tool;

namespace {

// Checks SocketCAN records, error frames and capture files by building inputs from short texts and
// comparing what comes back. Frames and events start as text, become Frame values through the
// helpers, pass through the record encoder or a pcap or pcapng writer, and are compared after
// decoding as text or hex bytes. The file tests share one list of frames that a helper writes out;
// foreign and damaged captures are assembled or altered byte by byte instead. A helper that
// returns a stream hands it over rewound, and the test that receives it must close it.
qelva::kit::Frame frameOf(const char *text) {
    qelva::kit::Frame frame;
    const char *why = parseCanFrame(text, frame);
    EXPECT_EQ(why, nullptr) << text;
    return frame;
}

// An event as a net hands it over: "40000002#0083000800000000", the
// identifier word and up to 8 payload bytes.
qelva::kit::Frame eventOf(const char *text) {
    // Zeroed first, because a text may give fewer than 8 bytes and the error-frame mapping looks
    // at later ones: "40000000#0040" sets two bytes and leaves the rest as zero counts.
    qelva::kit::Frame event{};
    std::string whole = text;
    size_t hash = whole.find('#');
    event.id = uint32_t(std::stoul(whole.substr(0, hash), nullptr, 16));
    std::string payload = whole.substr(hash + 1);
    // Takes whole pairs of digits and stops at 8 bytes, so a longer text cannot write past an
    // event's payload. Here len counts bytes and doubles as the write index.
    for (size_t at = 0; at + 1 < payload.size() && event.len < 8; at += 2)
        event.data[event.len++] = uint8_t(std::stoul(payload.substr(at, 2), nullptr, 16));
    // Catches a mistyped table entry here, before it shows up as a puzzling mapping failure.
    EXPECT_TRUE(isEvent(event)) << text;
    return event;
}

// Two lower-case digits per byte, high half first, so the expected strings in the tables compared
// with it must be lower case too.
std::string hexOf(const uint8_t *bytes, size_t size) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t index = 0; index < size; ++index) {
        text += DIGITS[bytes[index] >> 4];
        text += DIGITS[bytes[index] & 0xF];
    }
    return text;
}

// Frames are compared through their text, which covers identifier, kind, length and data while
// ignoring buffer bytes beyond the frame's length. It relies on formatCanFrame ending the text
// with a NUL.
std::string textOf(const qelva::kit::Frame &frame) {
    char text[MAX_FRAME_TEXT];
    formatCanFrame(frame, text);
    return text;
}

// The record's first 16 bytes (FD: the size says the rest) and its size.
struct RecordCase {
    const char *frame;
    // 16 for a classic record and 72 for an FD one, whatever the number of data bytes: "123##2"
    // carries none and still takes 72.
    size_t size;
    // Identifier word big-endian with the flags on top, then the length in bytes, the FD flags, a
    // reserved byte and the raw length code, then data. "12345678#R" gives d2345678, which is
    // 12345678 with 80000000 (29-bit) and 40000000 (remote) added. "123##1AABB" gives length 02
    // and flags 05, the FD bit 04 plus the 1 from the text.
    const char *head;
};

// The odd cases are the remote frames, which keep a length but no data, the "_C" frame, whose
// length stays 8 while the code 0c goes into byte 7, and the last one, whose 9 data bytes are
// padded to the next FD length, 12 (0c).
const RecordCase RECORD_CASES[] = {
    {"123#AA55", 16, "0000012302000000aa55000000000000"},
    {"1F334455#1122", 16, "9f334455020000001122000000000000"},
    {"123#R5", 16,
     "4000012305000000"
     "0000000000000000"},
    {"12345678#R", 16,
     "d234567800000000"
     "0000000000000000"},
    {"123#R8", 16,
     "4000012308000000"
     "0000000000000000"},
    {"7FF#", 16,
     "000007ff00000000"
     "0000000000000000"},
    {"123#1122334455667788_C", 16,
     "000001230800000c"
     "1122334455667788"},
    {"123##1AABB", 72,
     "0000012302050000"
     "aabb000000000000"},
    {"123##2", 72,
     "0000012300060000"
     "0000000000000000"},
    {"1ABCDEF0##3001122334455667788", 72,
     "9abcdef00c070000"
     "0011223344556677"},
};

TEST(SocketCanRecord, FramesTakeTheKernelLayoutAndReadBackTheSame) {
    for (const RecordCase &c : RECORD_CASES) {
        qelva::kit::Frame frame = frameOf(c.frame);
        // Sized for the larger FD record, so either kind fits; the returned size tells how much of
        // it counts.
        uint8_t record[SOCKETCAN_FD_SIZE];
        size_t size = encodeSocketCan(frame, record);
        EXPECT_EQ(size, c.size) << c.frame;
        // This compares a classic record whole but an FD record just up to its eighth data byte.
        // The comparison after decoding covers the rest.
        EXPECT_EQ(hexOf(record, 16), c.head) << c.frame;
        qelva::kit::Frame back;
        ASSERT_EQ(decodeSocketCan(record, size, back), nullptr) << c.frame;
        EXPECT_EQ(textOf(back), textOf(frame)) << c.frame;
    }
}

// The data bytes are 1, 4, 7 and so on up to 190, all different, so a byte that is lost, repeated
// or moved changes the comparison.
TEST(SocketCanRecord, AnFdFrameOf64BytesKeepsEveryByte) {
    qelva::kit::Frame frame = frameOf("123##1");
    frame.len = 15; // 64 bytes
    for (uint8_t index = 0; index < 64; ++index)
        frame.data[index] = uint8_t(index * 3 + 1);
    uint8_t record[SOCKETCAN_FD_SIZE];
    ASSERT_EQ(encodeSocketCan(frame, record), SOCKETCAN_FD_SIZE);
    // The frame holds a length code and the record a byte count, so 15 in len has to come out as
    // 64.
    EXPECT_EQ(record[4], 64);
    EXPECT_EQ(std::memcmp(record + 8, frame.data, 64), 0);
    qelva::kit::Frame back;
    ASSERT_EQ(decodeSocketCan(record, sizeof record, back), nullptr);
    EXPECT_EQ(textOf(back), textOf(frame));
}

// Each case breaks one rule of the layout. The two FD cases are just 8 bytes long and are still
// refused for their length or remote flag, so the 04 in the sixth byte marks them as FD and those
// checks come before the one on missing data.
TEST(SocketCanRecord, RecordsNoFrameCanHaveAreRefused) {
    const struct {
        const char *hex;
        const char *why;
    } cases[] = {
        {"00000123090000000000000000000000", "a classic record with more than 8 data bytes"},
        {"0000012304000000aabb", "a classic record shorter than its data"},
        {"000001230d040000", "an FD record with a length no FD frame has"},
        {"4000012302040000", "an FD record with the remote flag"},
        {"000001", "a record shorter than a CAN frame's header"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes;
        // Reads two digits per step until the NUL, so a hex text in the table needs an even number
        // of digits; with an odd one the step would jump over the end.
        for (size_t at = 0; c.hex[at] != '\0'; at += 2)
            bytes.push_back(uint8_t(std::stoi(std::string(c.hex + at, 2), nullptr, 16)));
        qelva::kit::Frame frame;
        const char *why = decodeSocketCan(bytes.data(), bytes.size(), frame);
        // A null reason means the record was accepted; the substitute text makes such a failure
        // readable.
        EXPECT_STREQ(why ? why : "(accepted)", c.why) << c.hex;
    }
}

// Events (payload as the library's records carry it) and their error frames
// in captures: the logs' mapping (docs/error-frames.md) as capture records.
const struct {
    const char *event;
    // 0x20000000 marks an error frame and the low bits are its classes: 0x84 is bus error (80)
    // with controller problem (04), 0xC0 is bus error with bus-off (40), and 0x88 is bus error
    // with protocol violation (08).
    uint32_t idWord; // error flag and classes
    // For a bus error the capture byte is split up. 0x83 is binary 10 0 00011: stuff error,
    // transmitting, segment 3. That gives 84 in byte 2 (04 stuff, 80 transmit) and 03 in byte 3.
    // The counters change places: an event has receive then transmit in bytes 2 and 3, the error
    // frame has transmit then receive in bytes 6 and 7. Overrun counts of a state event stay where
    // they are, and bit 01 in byte 1 announces them.
    const char *data;
} ERROR_FRAME_CASES[] = {
    {"40000000#0000", 0x20000084, "0040000000000000"},             // back to error active
    {"40000000#0040", 0x20000084, "000c000000000000"},             // warning
    {"40000000#0080", 0x20000084, "0030000000000000"},             // error passive
    {"40000000#00C0", 0x200000C0, "0000000000000000"},             // bus-off
    {"40000000#00C0000300000000", 0x200000C4, "0001000300000000"}, // bus-off, overruns
    {"40000000#0000000000010000", 0x20000084, "0041000000010000"}, // FIFO overrun
    // Stuff error on transmit at start of frame, counters rx 0, tx 8.
    {"40000002#0083000800000000", 0x20000088, "0000840300000800"},
    // Bit error while receiving in the data field, rx 130 tx 2.
    {"40000002#002A820200000000", 0x20000088, "0000010a00000282"},
    // Other error in the acknowledge slot on transmit.
    {"40000002#00D9006000000000", 0x20000088, "0000801900006000"},
};

// Goes one step beyond the mapping and encodes the result, since an error frame in a capture is an
// ordinary classic record with 8 data bytes.
TEST(EventErrorFrames, EachEventGivesTheErrorFrameOfTheSameCondition) {
    for (const auto &c : ERROR_FRAME_CASES) {
        qelva::kit::Frame errorFrame;
        ASSERT_TRUE(captureErrorFrame(eventOf(c.event), errorFrame)) << c.event;
        EXPECT_TRUE(isErrorFrame(errorFrame));
        EXPECT_EQ(errorFrame.id, c.idWord) << c.event;
        EXPECT_EQ(qelva::kit::carriedBytesOf(errorFrame), 8);
        EXPECT_EQ(hexOf(errorFrame.data, 8), c.data) << c.event;
        uint8_t record[SOCKETCAN_FD_SIZE];
        ASSERT_EQ(encodeSocketCan(errorFrame, record), SOCKETCAN_CLASSIC_SIZE);
        // Eight digits of identifier word, the "08" for the length, and the NUL make 11. For
        // bus-off the text is "200000c008", the first five bytes of the record.
        char head[11];
        std::snprintf(head, sizeof head, "%08x08", unsigned(c.idWord));
        EXPECT_EQ(hexOf(record, 5), head) << c.event;
    }
}

// These are valid events, as eventOf checks, but no error class describes them. The false return
// is what tells a caller that there is nothing to write into a capture.
TEST(EventErrorFrames, BitRateBusLoadAndUserEventsHaveNone) {
    for (const char *event : {"40000001#20A10700", "40000003#0000000000001000", "40000080#01"}) {
        qelva::kit::Frame errorFrame;
        EXPECT_FALSE(captureErrorFrame(eventOf(event), errorFrame)) << event;
    }
}

struct Written {
    const char *interface;
    // Microseconds since the epoch. The values need more than 32 bits, and the first two differ by
    // one microsecond, so a format that lost precision would show it.
    uint64_t timeUs;
    const char *frame;
};

// One frame of each kind that is stored differently: classic, 29-bit remote, FD with padding, and
// a length code above 8. The nets alternate, so a frame put on the wrong one is noticed.
const Written WRITTEN[] = {
    {"qelva0", 1703412345123456ull, "123#AA55"},
    {"qelva1", 1703412345123457ull, "1F334455#R3"},
    {"qelva0", 1703412345200000ull, "123##3001122334455667788"},
    {"qelva1", 1703412346000001ull, "7FF#1122334455667788_F"},
};

// Writes the shared list plus one bus-off error frame, so a reader has to find one frame more than
// WRITTEN holds. The caller closes the stream.
FILE *writtenFile(CaptureFormat format) {
    FILE *file = qelva::test::scratchFile();
    PcapWriter writer(file, format);
    // Both nets are registered before the first frame, because addFrame refers to a net by the
    // number returned here.
    uint32_t first = writer.addInterface("qelva0");
    uint32_t second = writer.addInterface("qelva1");
    for (const Written &w : WRITTEN)
        writer.addFrame(std::strcmp(w.interface, "qelva0") == 0 ? first : second, w.timeUs,
                        frameOf(w.frame));
    qelva::kit::Frame errorFrame;
    captureErrorFrame(eventOf("40000000#00C0"), errorFrame);
    writer.addFrame(first, 1703412347000000ull, errorFrame);
    // Must come before the rewind, so that everything written has reached the stream before it is
    // read from the start.
    EXPECT_TRUE(writer.flush());
    std::rewind(file);
    return file;
}

// Reads to the end or to the first refusal and returns one line per frame: time, net, frame text.
// With no expectedWhy the read must succeed. Frames met before a refusal are still in the result.
std::vector<std::string> readBack(FILE *file, const char *expectedWhy = nullptr) {
    std::vector<std::string> lines;
    uint64_t position = 0;
    const char *why = readCapture(
        file,
        [&](const CapturedFrame &captured) -> const char * {
            // The name is reached through a pointer, so it is copied into the line while the
            // callback runs.
            lines.push_back(std::to_string(captured.timeUs) + " " + *captured.interface + " " +
                            textOf(captured.frame));
            // A null return lets the reading go on to the next frame.
            return nullptr;
        },
        position);
    EXPECT_STREQ(why ? why : "(read)", expectedWhy ? expectedWhy : "(read)");
    return lines;
}

// A pcap file has no place for interface names, so its frames come back on "if0", whichever net
// they were written for.
TEST(CaptureFiles, PcapngKeepsNetsTimesAndFramesAndPcapTheFramesAndTimes) {
    for (CaptureFormat format : {CaptureFormat::PCAPNG, CaptureFormat::PCAP}) {
        bool ng = format == CaptureFormat::PCAPNG;
        FILE *file = writtenFile(format);
        // detectInputKind can replace the stream it is given, so it gets a second pointer and
        // `file` stays valid for the comparison and the close.
        FILE *seen = file;
        EXPECT_EQ(detectInputKind(seen), ng ? InputKind::PCAPNG : InputKind::PCAP);
        EXPECT_EQ(seen, file); // a file is rewound, not copied
        std::vector<std::string> expected;
        for (const Written &w : WRITTEN)
            expected.push_back(std::to_string(w.timeUs) + " " + (ng ? w.interface : "if0") + " " +
                               textOf(frameOf(w.frame)));
        // The error frame appended by writtenFile: bus-off has classes 80 and 40 and eight zero
        // bytes of data.
        expected.push_back(std::string("1703412347000000 ") + (ng ? "qelva0" : "if0") +
                           " 200000C0#0000000000000000");
        // Also shows that detection left the stream at its start; otherwise the first bytes would
        // be missing here.
        EXPECT_EQ(readBack(file), expected);
        std::fclose(file);
    }
}

// The pull interface, as opposed to the callback used by readBack. The net's name is part of the
// comparison, so a second pass that resolved interfaces differently would fail.
TEST(CaptureFiles, TheReaderGivesOneFrameAtATimeAndPlaysAgainAfterRewind) {
    for (CaptureFormat format : {CaptureFormat::PCAPNG, CaptureFormat::PCAP}) {
        FILE *file = writtenFile(format);
        CaptureReader reader(file);
        std::vector<std::string> loops[2];
        for (std::vector<std::string> &loop : loops) {
            CapturedFrame frame{};
            while (reader.next(frame))
                loop.push_back(*frame.interface + " " + textOf(frame.frame));
            // next returns false at the end and on a refusal alike; this check tells the two
            // apart.
            EXPECT_EQ(reader.refusal(), nullptr);
            ASSERT_TRUE(reader.rewind());
        }
        // Without the count, two empty passes would compare as equal. The extra one is the error
        // frame.
        EXPECT_EQ(loops[0].size(), std::size(WRITTEN) + 1);
        EXPECT_EQ(loops[0], loops[1]);
        std::fclose(file);
    }
}

std::vector<uint8_t> bytesOf(FILE *file) {
    std::vector<uint8_t> bytes;
    // An int holds EOF apart from the byte 0xFF, which would end the loop early if it were stored
    // in a char.
    for (int c; (c = std::fgetc(file)) != EOF;)
        bytes.push_back(uint8_t(c));
    return bytes;
}

FILE *fileOf(const std::vector<uint8_t> &bytes) {
    FILE *file = qelva::test::scratchFile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

// The nanoseconds are cut, not rounded: 123456789 ns becomes 123456 µs, where rounding would give
// 123457.
TEST(CaptureFiles, BigEndianNanosecondPcapReads) {
    // File header and one record, every field big-endian, nanoseconds.
    const uint8_t header[] = {0xA1, 0xB2, 0x3C, 0x4D, 0, 2, 0, 4,  0, 0, 0, 0,
                              0,    0,    0,    0,    0, 0, 0, 72, 0, 0, 0, 227};
    // Seconds, nanoseconds, bytes captured and bytes on the wire.
    const uint8_t record[] = {0x65, 0x87, 0xA3, 0x79, 0x07, 0x5B, 0xCD, 0x15,
                              0,    0,    0,    16,   0,    0,    0,    16};
    const uint8_t frame[] = {0, 0, 1, 0x23, 2, 0, 0, 0, 0xAA, 0x55, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), record, record + sizeof record);
    bytes.insert(bytes.end(), frame, frame + sizeof frame);
    FILE *file = fileOf(bytes);
    // 0x6587A379 (1703388025) s and 123456789 ns.
    EXPECT_EQ(readBack(file), std::vector<std::string>{"1703388025123456 if0 123#AA55"});
    std::fclose(file);
}

// A pcapng file as another writer makes it, in either byte order.
struct Blocks {
    bool big;
    std::vector<uint8_t> bytes;
    void u8(uint8_t value) { bytes.push_back(value); }
    // With big set, 0x1A2B becomes 1A 2B, otherwise 2B 1A. u32 orders its two halves in the same
    // way, so 0x1A2B3C4D becomes 4D 3C 2B 1A in a little-endian file.
    void u16(uint16_t value) {
        u8(uint8_t(big ? value >> 8 : value));
        u8(uint8_t(big ? value : value >> 8));
    }
    void u32(uint32_t value) {
        u16(uint16_t(big ? value >> 16 : value));
        u16(uint16_t(big ? value : value >> 16));
    }
    // The length counts the whole block: type, both length fields (12 bytes together) and body,
    // and it is repeated after the body. No padding is added, so a body must already be a multiple
    // of 4 bytes.
    void block(uint32_t type, const std::vector<uint8_t> &body) {
        u32(type);
        u32(uint32_t(12 + body.size()));
        bytes.insert(bytes.end(), body.begin(), body.end());
        u32(uint32_t(12 + body.size()));
    }
};

std::vector<uint8_t> foreignPcapng(bool big) {
    Blocks file{big, {}};
    Blocks section{big, {}};
    // The byte-order mark. The block type 0x0A0D0D0A reads the same in both orders, so this word
    // is what reveals the order of the section.
    section.u32(0x1A2B3C4D);
    section.u16(1);
    section.u16(0);
    // Both halves all ones: the section's length is not given, and a reader has to go on block by
    // block.
    section.u32(0xFFFFFFFF);
    section.u32(0xFFFFFFFF);
    file.block(0x0A0D0D0A, section.bytes);
    Blocks interface {
        big, {}
    };
    interface.u16(227);
    interface.u16(0);
    interface.u32(0);
    // An option is a code, a length and a value padded to 4 bytes. The 4 letters of "can0" need no
    // padding.
    interface.u16(2); // name "can0"
    interface.u16(4);
    for (char c : std::string("can0"))
        interface.u8(uint8_t(c));
    interface.u16(9); // nanoseconds
    interface.u16(1);
    // The value is a single byte followed by three bytes of padding, so 09 has to come first in
    // either order; hence the two constants.
    interface.u32(big ? 0x09000000 : 0x00000009);
    interface.u32(0);
    file.block(1, interface.bytes);
    Blocks packet{big, {}};
    uint64_t ns = 1703412345123456789ull;
    packet.u32(0);
    // The 64-bit time is stored as two words, high half first in both byte orders.
    packet.u32(uint32_t(ns >> 32));
    packet.u32(uint32_t(ns));
    packet.u32(16);
    packet.u32(16);
    // The identifier word inside a frame is big-endian whatever the file's order. 80 marks a
    // 29-bit identifier, which is why 0x1234 reads back with eight digits.
    const uint8_t frame[] = {0x80, 0, 0x12, 0x34, 1, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0, 0};
    packet.bytes.insert(packet.bytes.end(), frame, frame + sizeof frame);
    file.block(6, packet.bytes);
    return file.bytes;
}

TEST(CaptureFiles, PcapngOfEitherByteOrderWithNamesAndNanosecondsReads) {
    for (bool big : {false, true}) {
        FILE *file = fileOf(foreignPcapng(big));
        EXPECT_EQ(readBack(file), std::vector<std::string>{"1703412345123456 can0 00001234#5A"})
            << (big ? "big-endian" : "little-endian");
        std::fclose(file);
    }
}

// Takes intact files from the writer and spoils one spot in each case, so the refusal can be
// traced to that spot. Byte 8 of the pcapng file follows the first block's type and length, and
// the last 4 bytes repeat the last block's length. Byte 20 of the pcap file lies in the link type.
TEST(CaptureFiles, DamagedOrForeignFilesAreRefusedWithWhere) {
    FILE *good = writtenFile(CaptureFormat::PCAPNG);
    const std::vector<uint8_t> pcapng = bytesOf(good);
    std::fclose(good);
    good = writtenFile(CaptureFormat::PCAP);
    const std::vector<uint8_t> pcap = bytesOf(good);
    std::fclose(good);
    const struct {
        const std::vector<uint8_t> *from;
        size_t offset; // byte changed, or the length kept when `value` < 0
        // An int and not a byte, so that a negative value is free to mean "cut the file here".
        int value;
        const char *why;
    } cases[] = {
        {&pcapng, pcapng.size() - 5, -1, "the file ends inside a block"},
        {&pcapng, 8, 0x00, "a section header without its byte-order mark"},
        {&pcapng, pcapng.size() - 4, 0x99, "a block whose two lengths differ"},
        {&pcap, 20, 1, "the capture's link type is not 227 (SocketCAN)"},
        {&pcap, pcap.size() - 3, -1, "the file ends inside a record"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = *c.from;
        if (c.value < 0)
            bytes.resize(c.offset);
        else
            bytes[c.offset] = uint8_t(c.value);
        FILE *file = fileOf(bytes);
        // Frames ahead of the damage may still be read; just the reason for stopping is compared.
        readBack(file, c.why);
        std::fclose(file);
    }
}

TEST(CaptureFiles, ALogIsNoCapture) {
    FILE *file = fileOf(std::vector<uint8_t>{'(', '1', ')', ' ', 'q'});
    FILE *seen = file;
    EXPECT_EQ(detectInputKind(seen), InputKind::LOG);
    // Detection had to look at the first bytes, and this shows that the log's reader still gets
    // them.
    EXPECT_EQ(std::fgetc(seen), '(');
    std::fclose(file);
}

} // namespace

} // namespace qelva::test
