// The extcap program's command line: what Wireshark gives it, read into one
// request, and what it refuses.
#include "extcap_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qelva::test {

using namespace qelva::extcap;

namespace {

// One command line and what must come of it. Rows that are refused stop after the reason; their
// remaining fields are zero and are not compared.
struct RequestCase {
    std::vector<const char *> words;
    const char *why; // nullptr: accepted
    ExtcapAction action;
    uint32_t net;
    bool events;
    bool listenOnly;
    const char *filter;
    uint32_t bitrate;
};

TEST(ExtcapRequest, WiresharksCommandLinesAreRead) {
    // Options left out show the defaults: events on, listen-only off, an empty filter and bit rate
    // 0, which "leave" gives as well. Values are taken both as the next word and after an equals
    // sign. In the fifth row --events is followed by another option, so it counts as true, while
    // "--events false" in the fourth takes the next word.
    const RequestCase cases[] = {
        {{"--extcap-interfaces", "--extcap-version=4.0"},
         nullptr,
         ExtcapAction::INTERFACES,
         0,
         true,
         false,
         "",
         0},
        {{"--extcap-dlts", "--extcap-interface", "qelva3"},
         nullptr,
         ExtcapAction::DLTS,
         3,
         true,
         false,
         "",
         0},
        {{"--extcap-config", "--extcap-interface=qelva12"},
         nullptr,
         ExtcapAction::CONFIG,
         12,
         true,
         false,
         "",
         0},
        {{"--capture", "--extcap-interface", "qelva0", "--fifo", "/tmp/f", "--events", "false",
          "--listen-only", "--filter", "123:7FF,j", "--bitrate", "500000"},
         nullptr,
         ExtcapAction::CAPTURE,
         0,
         false,
         true,
         "123:7FF,j",
         500000},
        // A bare --events, "leave", and the options Wireshark adds.
        {{"--capture", "--events", "--extcap-interface", "qelva1", "--fifo", "f", "--bitrate",
          "leave", "--extcap-capture-filter", "x", "--extcap-control-in", "c"},
         nullptr,
         ExtcapAction::CAPTURE,
         1,
         true,
         false,
         "",
         0},
        {{"--capture", "--extcap-interface", "qelva1"}, "--capture needs --fifo PATH"},
        {{"--extcap-dlts"}, "--extcap-interface qelvaN is needed"},
        {{"--extcap-config", "--capture"},
         "--capture: more than one of --extcap-interfaces, --extcap-dlts, --extcap-config, "
         "--capture"},
        {{"--bitrate", "fast"}, "--bitrate: expected leave or the bit rate in bit/s"},
        {{"--events=maybe"}, "--events: expected true or false"},
        {{"--extcap-interface", "qelva256"}, "*"}, // any reason: no such net
        {{"--wipe"}, "unknown option --wipe"},
        {{"--fifo"}, "--fifo needs a value"},
    };
    for (const RequestCase &c : cases) {
        // The reader gets its words as main would, with the program's name first, so the row's own
        // words start at index 1.
        std::vector<char *> argv{const_cast<char *>("qelva-extcap")};
        for (const char *word : c.words)
            argv.push_back(const_cast<char *>(word));
        // A new request for each row, so that the defaults are tested and not values left by the
        // row before.
        ExtcapRequest request;
        const char *why = readExtcapRequest(int(argv.size()), argv.data(), request);
        // The first word labels the row in failure messages.
        std::string line = c.words.empty() ? "" : c.words.front();
        // Has to come before the exact comparison, which would otherwise look for a reason that
        // reads "*".
        if (c.why != nullptr && std::strcmp(c.why, "*") == 0) {
            EXPECT_NE(why, nullptr) << line;
            continue;
        }
        if (c.why != nullptr) {
            EXPECT_STREQ(why ? why : "(accepted)", c.why) << line;
            continue;
        }
        // Stops the whole test when a good line is refused, since the fields below mean something
        // only for an accepted request.
        ASSERT_EQ(why, nullptr) << line << ": " << why;
        EXPECT_EQ(request.action, c.action) << line;
        EXPECT_EQ(request.net, c.net) << line;
        EXPECT_EQ(request.events, c.events) << line;
        EXPECT_EQ(request.listenOnly, c.listenOnly) << line;
        EXPECT_EQ(request.filter, c.filter) << line;
        EXPECT_EQ(request.bitrate, c.bitrate) << line;
    }
}

} // namespace

} // namespace qelva::test
