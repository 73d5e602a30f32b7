// The socketcand protocol module: every message it reads, every way a
// message can be wrong, the stream splitter's bounds, and what it writes.
#include "formatter.h"
#include "frame_view.h"
#include "parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qelva::socketcand;

// One accepted message and the fields it must produce. The size of `data` decides how many payload
// bytes are compared, so a remote request such as `< sendrtr 123 4 >` has dlc 4 with empty `data`:
// its length is checked and no bytes are.
struct Good {
    const char *text;
    Command command;
    uint32_t id;
    bool extended;
    bool remote;
    uint8_t dlc;
    std::vector<uint8_t> data;
    uint64_t timestampUs;
};

class ParsesGood : public ::testing::TestWithParam<Good> {};

TEST_P(ParsesGood, Message) {
    const Good &c = GetParam();
    Message message;
    // A fatal check, because after a refusal the fields read below would say nothing about the
    // message.
    ASSERT_EQ(parseMessage(c.text, message), ParseError::None) << c.text;
    EXPECT_EQ(message.command, c.command);
    EXPECT_EQ(identifierOf(message.frame), c.id);
    EXPECT_EQ(isExtended(message.frame), c.extended);
    EXPECT_EQ(isRemote(message.frame), c.remote);
    EXPECT_EQ(dataLengthOf(message.frame), c.dlc);
    // Compares as many bytes as the case lists. The message's own length is the separate dlc check
    // above, so a wrong length cannot hide behind matching bytes.
    EXPECT_EQ(std::vector<uint8_t>(message.frame.data, message.frame.data + c.data.size()), c.data);
    EXPECT_EQ(message.frame.timestamp, c.timestampUs);
}

// Times turn into whole microseconds: 23.424242 becomes 23 * 1000000 + 424242 = 23424242. A short
// fraction is filled up on the right, so 0.5 is 500000 and not 5. The longest time here has twelve
// digits of seconds and six of fraction; the refused cases further down go one digit past each of
// these limits.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ParsesGood,
    ::testing::Values(
        // one field per byte, as a client sends them (and one-digit bytes)
        Good{"< send 123 2 1 F1 >", Command::Send, 0x123, false, false, 2, {0x01, 0xF1}, 0},
        Good{"< send 1AAAAAAA 2 01 f1 >", Command::Send, 0x1AAAAAAA, true, false, 2, {1, 0xF1}, 0},
        Good{"< send 123 0  >", Command::Send, 0x123, false, false, 0, {}, 0},
        // eight digits, or a value beyond 11 bits, make a 29-bit identifier
        Good{"< send 00000123 0 >", Command::Send, 0x123, true, false, 0, {}, 0},
        Good{"< send 800 0 >", Command::Send, 0x800, true, false, 0, {}, 0},
        Good{"<send 7FF 1 AA>", Command::Send, 0x7FF, false, false, 1, {0xAA}, 0},
        Good{"< sendrtr 123 4 >", Command::SendRtr, 0x123, false, true, 4, {}, 0},
        // a server's frames: data as one run, as fields, or none
        Good{"< frame 123 23.424242 11223344 >",
             Command::Frame,
             0x123,
             false,
             false,
             4,
             {0x11, 0x22, 0x33, 0x44},
             23424242},
        Good{"< frame 123 23.424242 11 22 33 44 >",
             Command::Frame,
             0x123,
             false,
             false,
             4,
             {0x11, 0x22, 0x33, 0x44},
             23424242},
        Good{"< frame 1FFFFFFF 0.5  >", Command::Frame, 0x1FFFFFFF, true, false, 0, {}, 500000},
        Good{"< frame 001 999999999999.999999 0102030405060708 >",
             Command::Frame,
             1,
             false,
             false,
             8,
             {1, 2, 3, 4, 5, 6, 7, 8},
             999999999999999999ull},
        Good{"< rtr 123 1.000001 8 >", Command::Rtr, 0x123, false, true, 8, {}, 1000001},
        Good{"< hi >", Command::Hi, 0, false, false, 0, {}, 0},
        Good{"< ok >", Command::Ok, 0, false, false, 0, {}, 0},
        Good{"< echo >", Command::Echo, 0, false, false, 0, {}, 0},
        Good{"< rawmode >", Command::RawMode, 0, false, false, 0, {}, 0},
        Good{"< bcmmode >", Command::BcmMode, 0, false, false, 0, {}, 0}));

// One refused message with the exact error expected. Where a text breaks a rule, the rest of it is
// kept valid up to that point, since a different fault found earlier would change the error.
struct Bad {
    const char *text;
    ParseError error;
};

class RefusesBad : public ::testing::TestWithParam<Bad> {};

TEST_P(RefusesBad, Message) {
    Message message;
    EXPECT_EQ(parseMessage(GetParam().text, message), GetParam().error) << GetParam().text;
}

// One field more than a message may have.
const std::string TOO_MANY_FIELDS = [] {
    // The loop runs through i == MAX_FIELDS, which gives MAX_FIELDS + 1 fields. The string has
    // namespace scope and is defined before the suite below because a `Bad` keeps just the pointer
    // from c_str(): the characters must already exist there and outlive the tests.
    std::string text = "<";
    for (size_t i = 0; i <= MAX_FIELDS; ++i)
        text += " a";
    return text + " >";
}();

// Several cases sit one step past a limit. 20000000 has the permitted eight digits, but 0x20000000
// is one more than 0x1FFFFFFF, the largest 29-bit identifier. The refused bus name has 17 letters,
// and the run 112233445566778899 is nine bytes where a classic frame holds eight. A length field
// that disagrees with valid bytes is LengthMismatch, while a length above 8 is BadLength whatever
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Protocol, RefusesBad,
    ::testing::Values(Bad{"send 123 0", ParseError::NotBracketed},
                      Bad{"< send 123 0", ParseError::NotBracketed}, Bad{"<>", ParseError::Empty},
                      Bad{"<   >", ParseError::Empty},
                      Bad{"< send\x01 >", ParseError::BadCharacter},
                      Bad{"< s\xC3\xA9nd >", ParseError::BadCharacter},
                      Bad{"< Send 123 0 >", ParseError::UnknownCommand}, // words are lower case
                      Bad{"< isotpmode >", ParseError::UnknownCommand},
                      Bad{"< send 123 >", ParseError::WrongFieldCount},
                      Bad{"< send >", ParseError::WrongFieldCount},
                      Bad{"< hi there >", ParseError::WrongFieldCount},
                      Bad{"< rtr 123 1.000000 >", ParseError::WrongFieldCount},
                      Bad{"< sendrtr 123 1 11 >", ParseError::WrongFieldCount},
                      Bad{"< open >", ParseError::WrongFieldCount},
                      Bad{"< open a b >", ParseError::WrongFieldCount},
                      Bad{"< send G23 0 >", ParseError::BadIdentifier},
                      Bad{"< send 123456789 0 >", ParseError::BadIdentifier},
                      Bad{"< send 20000000 0 >", ParseError::BadIdentifier},
                      Bad{"< send -12 0 >", ParseError::BadIdentifier},
                      Bad{"< send 123 9 >", ParseError::BadLength},
                      Bad{"< send 123 10 >", ParseError::BadLength},
                      Bad{"< send 123 1 G1 >", ParseError::BadData},
                      Bad{"< send 123 1 123 >", ParseError::BadData}, // odd run
                      Bad{"< send 123 2 11 >", ParseError::LengthMismatch},
                      Bad{"< send 123 1 11 22 >", ParseError::LengthMismatch},
                      Bad{"< frame 123 1.0 112233445566778899 >", ParseError::BadLength},
                      Bad{"< frame 123 1.0 11 22 33 44 55 66 77 88 99 >", ParseError::BadLength},
                      Bad{"< frame 123 1 11 >", ParseError::BadTimestamp},
                      Bad{"< frame 123 .5 11 >", ParseError::BadTimestamp},
                      Bad{"< frame 123 1. 11 >", ParseError::BadTimestamp},
                      Bad{"< frame 123 1.1234567 11 >", ParseError::BadTimestamp},
                      Bad{"< frame 123 1000000000000.0 11 >", ParseError::BadTimestamp},
                      Bad{"< frame 123 1.-5 11 >", ParseError::BadTimestamp},
                      Bad{"< frame 123 +1.5 11 >", ParseError::BadTimestamp},
                      Bad{"< open abcdefghijklmnopq >", ParseError::BadBusName},
                      Bad{TOO_MANY_FIELDS.c_str(), ParseError::TooManyFields}));

TEST(Protocol, OverlongMessageIsRefusedBeforeAnythingElse) {
    // Brackets, command and characters are valid here, and the length is MAX_MESSAGE_LENGTH + 10.
    // A long error text within the message limit is shortened instead, as the next test shows, so
    // TooLong has to come from the size of the whole message.
    std::string text = "< error " + std::string(MAX_MESSAGE_LENGTH, 'x') + " >";
    Message message;
    EXPECT_EQ(parseMessage(text, message), ParseError::TooLong);
}

TEST(Protocol, ErrorAndOpenKeepTheirTextWithinBounds) {
    // One Message serves the three parses, so each parse must replace the text that the one before
    // it left.
    Message message;
    ASSERT_EQ(parseMessage("< open qelva12 >", message), ParseError::None);
    EXPECT_STREQ(message.text, "qelva12");
    // The double space comes back as a single one: the text is the message's fields joined again,
    // not a copy of the characters between the brackets.
    ASSERT_EQ(parseMessage("< error could  not open >", message), ParseError::None);
    EXPECT_STREQ(message.text, "could not open");
    std::string longError = "< error";
    // Twelve words of 11 letters, joined by single spaces, make 143 characters for the parser to
    // fit into MAX_ERROR_TEXT.
    for (int i = 0; i < 12; ++i)
        longError += " abcdefghijk";
    longError += " >";
    ASSERT_EQ(parseMessage(longError, message), ParseError::None);
    std::string kept = message.text; // whole words, no trailing space
    EXPECT_LE(kept.size(), MAX_ERROR_TEXT);
    // Another word costs 12 characters, 11 letters and a space. Had the kept text been
    // MAX_ERROR_TEXT - 12 or shorter, one more word would still have fitted, so this bound shows
    // that no more was dropped than necessary.
    EXPECT_GT(kept.size(), MAX_ERROR_TEXT - 12);
    EXPECT_EQ(kept.substr(kept.size() - 11), "abcdefghijk");
}

// Collects what the splitter finds.
struct Collected : MessageSplitter::Sink {
    std::vector<std::string> messages;
    std::vector<ParseError> faults;
    // Builds an owned string from the view, so the collected messages stay valid after the
    // splitter moves on or is destroyed.
    void message(std::string_view text) override { messages.emplace_back(text); }
    void fault(ParseError error) override { faults.push_back(error); }
};

TEST(Splitter, FindsMessagesAcrossChunksAndBetweenWhiteSpace) {
    const std::string stream = "< hi >\r\n< frame 123 1.000000 11 >  < echo >";
    // Splits the stream at each position, both ends included, so the cuts at 0 and at
    // stream.size() also feed an empty chunk. The splitter is new for each cut, which makes the
    // two feeds the whole history it has to join up.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        MessageSplitter splitter;
        Collected collected;
        splitter.feed(stream.data(), cut, collected);
        splitter.feed(stream.data() + cut, stream.size() - cut, collected);
        ASSERT_EQ(collected.messages.size(), 3u) << cut;
        EXPECT_EQ(collected.messages[1], "< frame 123 1.000000 11 >");
        // The line break and the spaces between messages raise no fault, unlike other bytes
        // outside brackets, which are Garbage.
        EXPECT_TRUE(collected.faults.empty());
        EXPECT_EQ(splitter.pending(), 0u);
    }
}

TEST(Splitter, ReportsGarbageOverlongAndBrokenMessagesAndRecovers) {
    MessageSplitter splitter;
    Collected collected;
    // The faults expected below follow this text in order. `junk` is one Garbage for the whole
    // run, not one per byte. `< frame 12` is broken off by the next `<`, and that lone `<` by the
    // one that opens the echo, which gives two NotBracketed. The 2000 letters give TooLong, and
    // the tail gives Garbage although no further `<` arrives to end it.
    std::string stream = "junk< ok >< frame 12<" + std::string("< echo >") + "< " +
                         std::string(2000, 'y') + " >< hi >more junk";
    splitter.feed(stream.data(), stream.size(), collected);
    EXPECT_EQ(collected.messages, (std::vector<std::string>{"< ok >", "< echo >", "< hi >"}));
    EXPECT_EQ(collected.faults,
              (std::vector<ParseError>{ParseError::Garbage, ParseError::NotBracketed,
                                       ParseError::NotBracketed, ParseError::TooLong,
                                       ParseError::Garbage}));
    // Bytes outside a message are not held back: after the trailing garbage nothing is pending.
    EXPECT_EQ(splitter.pending(), 0u);
}

TEST(Splitter, HoldsAtMostOneMessageOfBytes) {
    MessageSplitter splitter;
    Collected collected;
    // 10001 bytes that open a message and do not close it. The fault must come once, while the
    // input is still running, and without waiting for a `>`.
    std::string open = "<" + std::string(10000, 'z');
    splitter.feed(open.data(), open.size(), collected);
    EXPECT_LE(splitter.pending(), MAX_MESSAGE_LENGTH);
    EXPECT_EQ(collected.faults, std::vector<ParseError>{ParseError::TooLong});
}

// A formatter case. The expected text is compared with the first `length` characters written, so
// "" demands a returned length of 0.
struct Written {
    Message message;
    const char *text; // "" when the message cannot be written
};

// Builds a frame message without checking it, so that cases can hold what the formatter must
// refuse or mask: the identifier is not cut to 11 bits, and nine data bytes give length code 9.
// `dlc` counts for remote frames alone; otherwise the length comes from `data`.
Message frameMessage(Command command, uint32_t id, bool extended, std::vector<uint8_t> data,
                     uint64_t timestamp = 0, bool remote = false, uint8_t dlc = 0) {
    Message message;
    message.command = command;
    message.frame.id = extended ? EXTENDED_ID_FLAG | id : id;
    message.frame.len =
        remote ? static_cast<uint8_t>(dlc | REMOTE_FLAG) : static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        message.frame.data[i] = data[i];
    message.frame.timestamp = timestamp;
    return message;
}

Message textMessage(Command command, const char *text) {
    Message message;
    message.command = command;
    // Copies at most what the text buffer holds and always ends it with a NUL; longer text would
    // be cut silently. The 17-letter bus name below has to fit, or the refusal would not be tested
    // with that name.
    std::snprintf(message.text, sizeof message.text, "%s", text);
    return message;
}

TEST(Formatter, WritesEachMessageAndRefusesWhatItCannotRepresent) {
    // The width of the identifier carries its kind: 0x5 as an 11-bit one is written 005, and 0x10
    // as a 29-bit one 00000010, which the parser reads as extended because of its eight digits.
    // Five microseconds become 0.000005. A frame without data keeps an empty data field, hence the
    // two spaces before its `>`. A remote flag under Command::Send is refused, since that
    // command's text has no way to say it.
    const Written cases[] = {
        {frameMessage(Command::Send, 0x123, false, {0x11, 0xF1}), "< send 123 2 11 F1 >"},
        {frameMessage(Command::Send, 0x1AAAAAAA, true, {}), "< send 1AAAAAAA 0 >"},
        {frameMessage(Command::SendRtr, 0x5, false, {}, 0, true, 8), "< sendrtr 005 8 >"},
        {frameMessage(Command::Frame, 0x123, false, {0x11, 0x22}, 23424242),
         "< frame 123 23.424242 1122 >"},
        {frameMessage(Command::Frame, 0x7FF, false, {}, 5), "< frame 7FF 0.000005  >"},
        {frameMessage(Command::Rtr, 0x10, true, {}, 1000000, true, 3),
         "< rtr 00000010 1.000000 3 >"},
        {textMessage(Command::Open, "qelva0"), "< open qelva0 >"},
        {textMessage(Command::Error, "no such bus"), "< error no such bus >"},
        {textMessage(Command::Ok, ""), "< ok >"},
        {textMessage(Command::Echo, ""), "< echo >"},
        // an 11-bit frame is named by bits 10..0 of its word
        {frameMessage(Command::Send, 0xFFF, false, {7}), "< send 7FF 1 07 >"},
        // not representable
        {frameMessage(Command::Send, EVENT_ID_FIRST, false, {}), ""},
        {frameMessage(Command::Send, 0x1, false, {}, 0, true, 1), ""},
        {frameMessage(Command::Send, 0x1, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}), ""}, // code 9
        {textMessage(Command::Open, "two words"), ""},
        {textMessage(Command::Open, ""), ""},
        {textMessage(Command::Open, "abcdefghijklmnopq"), ""},
        {textMessage(Command::Error, "a <b>"), ""},
    };
    for (const Written &c : cases) {
        char out[MESSAGE_BUFFER_SIZE];
        size_t length = formatMessage(c.message, out);
        EXPECT_EQ(std::string(out, length), c.text);
    }
}

TEST(Formatter, WhatItWritesReadsBackTheSame) {
    // Zero, the largest 11-bit identifier and the largest 29-bit one. Below, id > 0x7FF decides
    // which of them are sent as extended.
    for (uint32_t id : {0u, 0x7FFu, 0x1FFFFFFFu}) {
        for (uint8_t length = 0; length <= 8; ++length) {
            std::vector<uint8_t> data(length);
            for (uint8_t i = 0; i < length; ++i)
                data[i] = static_cast<uint8_t>(0xF0 + i);
            for (Command command : {Command::Send, Command::Frame}) {
                // This time is written 123456789.012345. Its fraction begins with a zero, so a
                // writer that does not pad to six digits, or a reader that drops the zero, would
                // change the value.
                Message out = frameMessage(command, id, id > 0x7FF, data, 123456789012345ull);
                char text[MESSAGE_BUFFER_SIZE];
                ASSERT_GT(formatMessage(out, text), 0u);
                Message in;
                // Passes the buffer without the returned length, so this also depends on
                // formatMessage ending its text with a NUL.
                ASSERT_EQ(parseMessage(text, in), ParseError::None) << text;
                EXPECT_EQ(identifierOf(in.frame), id);
                EXPECT_EQ(isExtended(in.frame), id > 0x7FF);
                EXPECT_EQ(dataLengthOf(in.frame), length);
                EXPECT_EQ(std::vector<uint8_t>(in.frame.data, in.frame.data + length), data);
                // A send message has no time field, so the timestamp given above can come back
                // through `frame` alone.
                if (command == Command::Frame) {
                    EXPECT_EQ(in.frame.timestamp, 123456789012345ull);
                }
            }
        }
    }
}

// The kit's frame as the protocol sees it, from the records the plug-in
// sends and into the records of what the server sent.
TEST(FrameView, RecordsAsTheProtocolCarriesThemAndBack) {
    using qelva::kit::frameOf;
    using qelva::kit::storeFrame;
    FrameRecord classic{};
    classic.id = EXTENDED_ID_FLAG | 0x1234567;
    // 0xE3 is 1110 0011. The length read below must be 3, and the set high bits must not be taken
    // for the remote flag.
    classic.len = 0xE3; // bits 7..5 mean nothing
    classic.data[0] = 9;
    Frame frame = frameOf(classic);
    EXPECT_TRUE(carries(frame));
    EXPECT_TRUE(isExtended(frame));
    EXPECT_FALSE(isRemote(frame));
    EXPECT_EQ(identifierOf(frame), 0x1234567u);
    EXPECT_EQ(dataLengthOf(frame), 3);
    classic.id = 0xFFF; // an 11-bit frame is bits 10..0
    frame = frameOf(classic);
    EXPECT_EQ(identifierOf(frame), 0x7FFu);
    EXPECT_EQ(idWordOf(frame), 0x7FFu);
    EXPECT_FALSE(isExtended(frame));
    classic.id = EVENT_ID_FIRST;
    EXPECT_FALSE(carries(frameOf(classic)));
    classic.id = 1;
    // Without the FD flag a length code above 8 has no meaning here, so the frame is refused; the
    // same code 9 in an FD record stands for 12 bytes.
    classic.len = 9;
    EXPECT_FALSE(carries(frameOf(classic)));
    FrameRecordX wide{};
    wide.len = 8;
    wide.flags = FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH;
    frame = frameOf(wide);
    EXPECT_TRUE(carries(frame)); // an FD frame of 8 bytes stays one
    EXPECT_TRUE(isFd(frame));
    // The record's flags and the protocol's FD flags are separate sets of constants; this checks
    // the translation from one to the other.
    EXPECT_EQ(protocolFdFlags(frame), FD_FLAG_FD | FD_FLAG_BITRATE_SWITCH);
    EXPECT_EQ(dataLengthOf(frame), 8);
    // `wide` still has its FD flags from above, and so code 15 means 64 bytes.
    wide.len = 15;
    EXPECT_EQ(dataLengthOf(frameOf(wide)), 64);
    wide.len = REMOTE_FLAG | 1;
    EXPECT_FALSE(carries(frameOf(wide))); // FD has no remote requests

    Message message;
    ASSERT_EQ(parseMessage("< frame 055 4886.718345 0102 >", message), ParseError::None);
    // Declared without an initial value, like `x` and `narrow` below: what the checks read has to
    // be written by storeFrame.
    FrameRecordT t;
    storeFrame(message.frame, t);
    EXPECT_EQ(t.id, 0x55u);
    EXPECT_EQ(t.len, 2);
    // 4886.718345 seconds are 4886718345 microseconds, or 0x123456789. That needs 33 bits, so the
    // high word must be 1 and the low word 0x23456789.
    EXPECT_EQ(t.timestampLow, 0x23456789u); // 0x123456789 microseconds
    EXPECT_EQ(t.timestampHigh, 1u);
    FrameRecordX x;
    ASSERT_EQ(parseMessage("< rtr 055 4886.718345 2 >", message), ParseError::None);
    storeFrame(message.frame, x);
    EXPECT_EQ(x.len, REMOTE_FLAG | 2);
    // A classic frame must store zero flags explicitly, or the record would keep whatever it held
    // before.
    EXPECT_EQ(x.flags, 0);
    EXPECT_EQ(x.timestampHigh, 1u);
    // Twelve bytes numbered 00 to 0B, so a byte's value is its index. The length is stored as code
    // 9, and the first byte beyond the data must read zero.
    ASSERT_EQ(parseMessage("< fdframe 1ABCDEF0 05 1.000000 000102030405060708090A0B >", message),
              ParseError::None);
    storeFrame(message.frame, x);
    EXPECT_EQ(x.id, EXTENDED_ID_FLAG | 0x1ABCDEF0);
    EXPECT_EQ(x.len, 9); // 12 bytes
    EXPECT_EQ(x.flags, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH);
    EXPECT_EQ(x.data[11], 0x0B);
    EXPECT_EQ(x.data[12], 0);
    // A classic record has room for 8 of the 12 bytes. The length code stays 9 and is not lowered
    // to 8, so a reader of `narrow` must not take it as the number of bytes present.
    FrameRecord narrow;
    storeFrame(message.frame, narrow); // its length code and first 8 bytes
    EXPECT_EQ(narrow.len, 9);
    EXPECT_EQ(narrow.data[7], 7);
}

} // namespace
