/*
 * Turns a message into one line of text, "< word fields >", in a caller's fixed buffer. The
 * command picks which fields follow and in what order, and small helpers append them through a
 * Writer that notes when a piece does not fit. A frame or text that does not suit its command is
 * refused, and both refusal and overflow come back as length 0 with an empty buffer. Broadcast
 * manager frames have a spacing of their own and a separate function.
 */
#include "formatter.h"

#include "number_text.h"

#include <cstdio>
#include <cstring>

namespace qelva::socketcand {

namespace {

// Appends to a fixed buffer; remembers when something did not fit.
class Writer {
  public:
    explicit Writer(char (&out)[MESSAGE_BUFFER_SIZE]) : out_(out) { out_[0] = '\0'; }

    void text(const char *s) { bytes(s, std::strlen(s)); }
    void bytes(const char *s, size_t count) {
        // Compares with the room left rather than adding to length_, so a huge count cannot wrap.
        // The limit leaves out the NUL, for which the buffer needs one byte more. A piece is added
        // whole or not at all.
        if (count > MAX_MESSAGE_LENGTH - length_) {
            full_ = true;
            return;
        }
        std::memcpy(out_ + length_, s, count);
        length_ += count;
        out_[length_] = '\0';
    }
    void hexByte(uint8_t value) {
        char digits[2];
        qelva::kit::writeHexByte(value, digits);
        bytes(digits, 2);
    }
    // For short pieces only: 64 characters or more count as overflow instead of being cut. The
    // longest use here, four 32-bit counters with their spaces, takes 44.
    template <typename... Args> void printf(const char *format, Args... args) {
        char piece[64];
        int count = std::snprintf(piece, sizeof piece, format, args...);
        if (count < 0 || static_cast<size_t>(count) >= sizeof piece) {
            full_ = true;
            return;
        }
        bytes(piece, static_cast<size_t>(count));
    }
    // The overflow flag is never reset, so a shorter piece that still fitted after a lost one
    // cannot make a message with a gap look complete.
    size_t finish() {
        if (full_) {
            out_[0] = '\0';
            return 0;
        }
        return length_;
    }

  private:
    char (&out_)[MESSAGE_BUFFER_SIZE];
    size_t length_ = 0;
    bool full_ = false;
};

// Classic commands carry classic frames only, FD commands FD frames only.
bool fitsCommand(const Frame &frame, bool fdCommand) {
    return carries(frame) && isFd(frame) == fdCommand;
}

void fdFlags(Writer &writer, const Frame &frame) {
    writer.text(" ");
    writer.hexByte(protocolFdFlags(frame));
}

void identifier(Writer &writer, const Frame &frame) {
    // The width tells the two formats apart: 0x1A3 is written as 1A3 in a standard frame and as
    // 000001A3 in an extended one.
    writer.printf(isExtended(frame) ? " %08X" : " %03X",
                  static_cast<unsigned>(identifierOf(frame)));
}

void lengthField(Writer &writer, const Frame &frame) {
    writer.printf(" %u", static_cast<unsigned>(dataLengthOf(frame)));
}

// The data bytes, each a field of its own (a client's send).
void dataFields(Writer &writer, const Frame &frame) {
    for (uint8_t i = 0, count = dataLengthOf(frame); i < count; ++i) {
        writer.text(" ");
        writer.hexByte(frame.data[i]);
    }
}

// The data bytes as one run of digits (a server's frame).
void dataRun(Writer &writer, const Frame &frame) {
    writer.text(" ");
    for (uint8_t i = 0, count = dataLengthOf(frame); i < count; ++i)
        writer.hexByte(frame.data[i]);
}

// Timestamps beyond MAX_TIMESTAMP_SECONDS wrap, so that the reader takes them.
void timestamp(Writer &writer, uint64_t micros) {
    // Wraps at whole seconds: one second past the maximum becomes 0.000000. The fraction is padded
    // to six digits, so 5000042 microseconds give 5.000042 and not 5.42.
    micros %= (MAX_TIMESTAMP_SECONDS + 1) * 1000000u;
    writer.printf(" %llu.%06u", static_cast<unsigned long long>(micros / 1000000u),
                  static_cast<unsigned>(micros % 1000000u));
}

// Printable text without brackets, as a field or the fields of an error.
bool plainText(const char *text, size_t maxLength, bool spaces) {
    size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        char c = text[length];
        // Reached only for a character before the NUL, so with maxLength 3 "abc" passes and "abcd"
        // is refused at the d. Bytes from 0x80 fail whether char is signed (below the space) or
        // unsigned (above 0x7F). Brackets are refused because they delimit messages. An empty text
        // passes.
        if (length == maxLength || c < ' ' || c >= 0x7F || c == '<' || c == '>' ||
            (c == ' ' && !spaces))
            return false;
    }
    return true;
}

size_t formatInto(const Message &message, char (&out)[MESSAGE_BUFFER_SIZE]);

} // namespace

// Returns the length without the NUL, or 0 for a message that cannot be written.
size_t formatMessage(const Message &message, char (&out)[MESSAGE_BUFFER_SIZE]) {
    size_t length = formatInto(message, out);
    if (length == 0)
        out[0] = '\0'; // nothing half-written
    return length;
}

namespace {

// A refusal returns after the opening bracket and command word are already in the buffer;
// formatMessage clears them, so call this through it.
size_t formatInto(const Message &message, char (&out)[MESSAGE_BUFFER_SIZE]) {
    Writer writer(out);
    const Frame &frame = message.frame;
    writer.text("< ");
    writer.text(commandWord(message.command));
    switch (message.command) {
    case Command::Send:
        if (!fitsCommand(frame, false) || isRemote(frame))
            return 0;
        identifier(writer, frame);
        lengthField(writer, frame);
        dataFields(writer, frame);
        break;
    case Command::SendRtr:
        if (!fitsCommand(frame, false))
            return 0;
        identifier(writer, frame);
        lengthField(writer, frame);
        break;
    case Command::FdSend:
        if (!fitsCommand(frame, true))
            return 0;
        identifier(writer, frame);
        fdFlags(writer, frame);
        lengthField(writer, frame);
        dataFields(writer, frame);
        break;
    case Command::FdFrame:
        if (!fitsCommand(frame, true))
            return 0;
        identifier(writer, frame);
        fdFlags(writer, frame);
        timestamp(writer, frame.timestamp);
        // No length field is written here: the run of digits, two per byte, carries the length
        // itself.
        dataRun(writer, frame);
        break;
    case Command::Extensions:
        // Goes from the lowest bit up and ends when the shift past 128 is cut to 0. With
        // extensions 5, bits 1 and 4 are looked up in that order; a bit without a word is left
        // out.
        for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
            const char *word = extensionWord(static_cast<Extension>(bit));
            if ((message.extensions & bit) != 0 && word[0] != '\0') {
                writer.text(" ");
                writer.text(word);
            }
        }
        break;
    case Command::Add:
    case Command::Update:
    case Command::Delete:
    case Command::Filter:
    case Command::Subscribe:
    case Command::Unsubscribe:
    case Command::MuxFilter:
    case Command::Statistics:
        return 0; // a client's broadcast manager and control commands: never written here
    case Command::Stat:
        writer.printf(" %u %u %u %u", static_cast<unsigned>(message.stat[0]),
                      static_cast<unsigned>(message.stat[1]),
                      static_cast<unsigned>(message.stat[2]),
                      static_cast<unsigned>(message.stat[3]));
        break;
    case Command::Frame:
        if (!fitsCommand(frame, false) || isRemote(frame))
            return 0;
        identifier(writer, frame);
        timestamp(writer, frame.timestamp);
        dataRun(writer, frame);
        break;
    case Command::Rtr:
        if (!fitsCommand(frame, false))
            return 0;
        identifier(writer, frame);
        timestamp(writer, frame.timestamp);
        lengthField(writer, frame);
        break;
    case Command::Open:
        // An empty name is refused here because plainText accepts it; a space would split the name
        // into two fields.
        if (message.text[0] == '\0' || !plainText(message.text, MAX_BUS_NAME, false))
            return 0;
        writer.text(" ");
        writer.text(message.text);
        break;
    case Command::Error:
        if (!plainText(message.text, MAX_ERROR_TEXT, true))
            return 0;
        // An error without text is valid and gets no extra space before the closing bracket.
        if (message.text[0] != '\0') {
            writer.text(" ");
            writer.text(message.text);
        }
        break;
    default:
        break;
    }
    writer.text(" >");
    return writer.finish();
}

} // namespace

// Writes a classic data frame with each byte followed by a space, so two spaces stand before the
// bracket: identifier 0x123 at 5000042 microseconds with bytes 11 and 22 gives "< frame 123
// 5.000042 11 22  >". A refused frame leaves the buffer empty, as the Writer clears it first.
size_t formatBcmFrame(const Frame &frame, char (&out)[MESSAGE_BUFFER_SIZE]) {
    Writer writer(out);
    if (!fitsCommand(frame, false) || isRemote(frame))
        return 0;
    writer.text("< frame");
    identifier(writer, frame);
    timestamp(writer, frame.timestamp);
    writer.text(" ");
    for (uint8_t i = 0, count = dataLengthOf(frame); i < count; ++i) {
        writer.hexByte(frame.data[i]);
        writer.text(" ");
    }
    writer.text(" >");
    return writer.finish();
}

} // namespace qelva::socketcand
