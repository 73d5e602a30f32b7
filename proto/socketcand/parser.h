// Parsing of one protocol message, and the splitting of a byte stream into
// messages. Everything that comes from the network is checked here: lengths,
// field counts, every digit and every range. Nothing here allocates.
#pragma once

#include "message.h"

#include <cstddef>
#include <string_view>

namespace qelva::socketcand {

#define SOCKETCAND_PARSE_ERRORS(X)                                                                 \
    X(None, "no error")                                                                            \
    X(TooLong, "message too long")                                                                 \
    X(NotBracketed, "message not enclosed in < >")                                                 \
    X(BadCharacter, "unexpected character")                                                        \
    X(Empty, "empty message")                                                                      \
    X(TooManyFields, "too many fields")                                                            \
    X(UnknownCommand, "unknown command")                                                           \
    X(WrongFieldCount, "wrong number of fields")                                                   \
    X(BadIdentifier, "bad CAN identifier")                                                         \
    X(BadLength, "bad data length")                                                                \
    X(BadData, "bad data byte")                                                                    \
    X(LengthMismatch, "data does not match the length")                                            \
    X(BadTimestamp, "bad timestamp")                                                               \
    X(BadBusName, "bad bus name")                                                                  \
    X(Garbage, "text outside a message")

enum class ParseError : uint8_t {
#define SOCKETCAND_PARSE_ERROR_ENUM(name, text) name,
    SOCKETCAND_PARSE_ERRORS(SOCKETCAND_PARSE_ERROR_ENUM)
#undef SOCKETCAND_PARSE_ERROR_ENUM
};

const char *parseErrorText(ParseError error);

// Parses one whole message, brackets included ("< ok >"). On an error the
// message is left in an unspecified state.
ParseError parseMessage(std::string_view text, Message &message);

// Cuts a byte stream into messages. Bytes between messages may only be white
// space; anything else is reported once per run as Garbage. A message longer
// than MAX_MESSAGE_LENGTH is reported once as TooLong and skipped up to its
// closing '>'. A '<' inside a message abandons it (NotBracketed) and starts
// a new one, so one broken message never swallows the next.
class MessageSplitter {
  public:
    // Called for every message found and every fault, in stream order.
    struct Sink {
        virtual void message(std::string_view text) = 0;
        virtual void fault(ParseError error) = 0;

      protected:
        ~Sink() = default;
    };

    void feed(const char *bytes, size_t count, Sink &sink);
    void reset();
    // Bytes of an unfinished message held back for the next feed.
    size_t pending() const { return length_; }

  private:
    char buffer_[MAX_MESSAGE_LENGTH];
    size_t length_ = 0;
    bool inMessage_ = false;
    bool overlong_ = false;
    bool inGarbage_ = false;
};

} // namespace qelva::socketcand
