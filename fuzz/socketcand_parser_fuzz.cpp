// Fuzz target of the socketcand protocol parser: any bytes go through the
// stream splitter and the message parser; every message that parses is
// written again and must read back as the same message, and every bound
// (pending bytes, text lengths) must hold. A broken rule aborts.
#include "formatter.h"
#include "parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace qelva::socketcand;

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool sameFrame(const Frame &a, const Frame &b) {
    return a.id == b.id && a.len == b.len && a.flags == b.flags && a.timestamp == b.timestamp &&
           (isRemote(a) || std::memcmp(a.data, b.data, dataLengthOf(a)) == 0);
}

void checkMessage(std::string_view text) {
    require(text.size() <= MAX_MESSAGE_LENGTH);
    Message message;
    if (parseMessage(text, message) != ParseError::None)
        return;
    require(carries(message.frame)); // what is read can be written
    require(dataLengthOf(message.frame) <= (isFd(message.frame) ? MAX_FD_DATA : MAX_FRAME_DATA));
    require(!isFd(message.frame) || validFdLength(dataLengthOf(message.frame)));
    require(message.muxCount <= MAX_MUX_FRAMES);
    require(std::strlen(message.text) <= MAX_ERROR_TEXT);
    char out[MESSAGE_BUFFER_SIZE];
    size_t length = formatMessage(message, out);
    require(length <= MAX_MESSAGE_LENGTH && std::strlen(out) == length);
    if (length == 0)
        return; // e.g. a send of a remote frame: parsed, but written as sendrtr
    Message again;
    require(parseMessage(std::string_view(out, length), again) == ParseError::None);
    require(again.command == message.command);
    require(sameFrame(again.frame, message.frame));
    require(std::strcmp(again.text, message.text) == 0);
    require(again.extensions == message.extensions);
    require(std::memcmp(again.stat, message.stat, sizeof again.stat) == 0);
}

struct CheckingSink : MessageSplitter::Sink {
    void message(std::string_view text) override { checkMessage(text); }
    void fault(ParseError error) override { require(error != ParseError::None); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    // The whole input as one message, as a parser alone would see it.
    Message message;
    parseMessage(std::string_view(bytes, size), message);
    // The input as a stream, in two reads cut where its first byte says.
    MessageSplitter splitter;
    CheckingSink sink;
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    splitter.feed(bytes, cut, sink);
    require(splitter.pending() <= MAX_MESSAGE_LENGTH);
    splitter.feed(bytes + cut, size - cut, sink);
    require(splitter.pending() <= MAX_MESSAGE_LENGTH);
    return 0;
}
