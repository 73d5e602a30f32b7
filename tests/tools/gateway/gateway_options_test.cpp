// The gateway's command line: what it accepts and what it refuses.
#include "arguments.h"
#include "beacon.h"
#include "gateway.h"
#include "peer_user.h"
#include "scratch_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace qelva::tool;

using namespace qelva::gateway;

// The verb's verdict: "" when it would run, else what it printed.
std::string parse(std::vector<std::string> arguments, Options &options) {
    // The pointers lead into the strings of the by-value parameter, which must not be resized
    // while argv is in use. The closing null follows the convention of main and is not counted in
    // the size passed on.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    FILE *err = qelva::test::scratchFile();
    Tool tool{stdout, err, "gateway"};
    int status =
        parseGatewayArguments(tool, static_cast<int>(arguments.size()), argv.data(), options);
    std::string text;
    std::rewind(err);
    for (int c = std::fgetc(err); c != EOF; c = std::fgetc(err))
        text += static_cast<char>(c);
    std::fclose(err);
    // A negative status means the arguments were accepted and the gateway would run; zero or more
    // is a status to end with.
    if (status < 0)
        return "";
    // An end without a message still yields text, such as "status 0", so it cannot be mistaken for
    // acceptance, which is the empty string.
    return text.empty() ? "status " + std::to_string(status) : text;
}

TEST(GatewayOptions, DefaultsToLoopbackAndTakesWhatIsGiven) {
    Options options;
    ASSERT_EQ(parse({"3", "qelva0", "3"}, options), "");
    EXPECT_EQ(options.listenHost, "127.0.0.1");
    EXPECT_EQ(options.listenPort, DEFAULT_PORT);
    EXPECT_FALSE(options.beacon);
    EXPECT_EQ(options.nets, (std::vector<uint32_t>{3, 0})); // in order, once each

    // The options are reset within the call, so nothing from the first parse can satisfy the
    // checks below. The brackets keep the colons of the address apart from the one before the
    // port. Port 0 is accepted for listening, and 255 is the last net before the refused 256.
    ASSERT_EQ(parse({"--listen", "[::1]:0", "--beacon", "--beacon-port", "4200", "--max-clients",
                     "2", "255"},
                    options = Options{}),
              "");
    EXPECT_EQ(options.listenHost, "::1");
    EXPECT_EQ(options.listenPort, 0);
    EXPECT_TRUE(options.beacon);
    EXPECT_EQ(options.beaconPort, 4200);
    EXPECT_EQ(options.maxClients, 2u);
}

TEST(GatewayOptions, RefusesBadArguments) {
    // Where an option is under test, a valid net 0 usually follows, so that the refusal comes from
    // the option and not from a missing net.
    const std::vector<std::vector<std::string>> cases = {
        {},                                   // no net
        {"256"},                              // net out of range
        {"-1"},                               // not a net, not an option
        {"1x"},                               // not a number
        {"--listen"},                         // value missing
        {"--listen", "127.0.0.1", "0"},       // no port
        {"--listen", "127.0.0.1:65536", "0"}, // port out of range
        {"--listen", ":29536", "0"},          // no address
        {"--beacon-port", "0", "0"},          // port 0
        {"--max-clients", "0", "0"},          // no clients
        {"--max-clients", "257", "0"},        // too many
        {"--frobnicate", "0"},                // unknown option
        {"--idle-timeout", "x", "0"},         // not milliseconds
        {"--group", "", "0"},                 // no group name
    };
    for (const auto &arguments : cases) {
        Options options;
        EXPECT_NE(parse(arguments, options), "") << ::testing::PrintToString(arguments);
    }
}

TEST(GatewayPeerUser, ReadsTheUserOfAConnectionFromTheKernelsTable) {
    // A row in the form of Linux's /proc/net/tcp: local end, remote end, and further on the user
    // id, here 1000. Ports are in hexadecimal, AB31 being 43825, and the loopback address appears
    // with its bytes reversed.
    const char *line = "   1: 0100007F:AB31 0100007F:EA1C 01 00000000:00000000 00:00000000 "
                       "00000000  1000        0 4711 1 0000000000000000 20 4 30 10 -1";
    uint32_t user = 0;
    EXPECT_TRUE(peerUserOfTableLine(line, "0100007F:AB31", "0100007F:EA1C", user));
    EXPECT_EQ(user, 1000u);
    EXPECT_FALSE(
        peerUserOfTableLine(line, "0100007F:EA1C", "0100007F:AB31", user)); // the other end
    EXPECT_FALSE(peerUserOfTableLine("  sl  local_address rem_address   st", "a", "b", user));
}

TEST(GatewayBeacon, AnnouncesEveryBusWithSafeNames) {
    // The angle brackets and the quote would break the XML attribute, so each becomes an
    // underscore: rig<7>" turns into rig_7__.
    EXPECT_EQ(beaconText("rig<7>\"", "127.0.0.1", 29536, {0, 12}),
              "<CANBeacon name=\"rig_7__\" type=\"SocketCAN\" description=\"qelva gateway\">"
              "<URL>can://127.0.0.1:29536</URL><Bus name=\"qelva0\"/><Bus name=\"qelva12\"/>"
              "</CANBeacon>");
    // An IPv6 host needs brackets in the URL to set its colons apart from the port's. An empty
    // name and an empty net list still give a URL.
    EXPECT_NE(beaconText("", "::1", 1, {}).find("<URL>can://[::1]:1</URL>"), std::string::npos);
}

} // namespace
