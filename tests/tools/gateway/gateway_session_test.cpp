// The gateway's sessions as a client sees them, over a raw TCP client: its
// answers to a client that speaks the protocol badly, the modes' words,
// what reaches a client of each extension, the limits on clients, who may
// connect, and the beacon. The gateway runs in another process and serves
// loopback nets and a virtual net of this machine.
#include "gateway_fixture.h"
#include "gateway_process.h"
#include "line_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qelva::test;

constexpr uint32_t VIRTUAL_NET = 16; // the gateway's qelva16, opened here

// Set before any virtual net is opened; the gateway modes' tests rely on it too.
[[maybe_unused]] const bool virtualNamespaceSet = useOwnVirtualNamespace();

using GatewaySession = GatewayFixture;

TEST_F(GatewaySession, MalformedLinesAreAnsweredWithAnErrorAndTheSessionGoesOn) {
    LineClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.next(), "< hi >");
    // Sending needs an open bus, so a well-formed message is refused here too. Only the start of
    // the answer is compared, which leaves its wording free.
    client.send("< send 123 1 11 >");
    EXPECT_EQ(client.next().rfind("< error", 0), 0u); // no bus open yet
    client.send("< open qelva1 >");
    EXPECT_EQ(client.next(), "< ok >");
    client.send("< rawmode >");
    EXPECT_EQ(client.next(), "< ok >");
    const char *bad[] = {
        "< send 123 2 11 >",    // fewer bytes than the length says
        "< send 123 9 >",       // length above 8
        "< send FFFFFFFFF 0 >", // nine digits
        "< send 123 1 1G >",    // not hex
        "< frobnicate >",       // unknown
        "junk outside",         // not a message
    };
    // Each bad line must bring exactly one error. next() takes messages in the order they arrive,
    // so a missing answer shows up as an empty string and an extra one shifts the answers that
    // follow.
    for (const char *line : bad) {
        client.send(line);
        EXPECT_EQ(client.next().rfind("< error ", 0), 0u) << line;
    }
    // A message of 404 characters, brackets and spaces included, has to end in an error as well
    // and not in a closed connection.
    client.send("< " + std::string(400, 'x') + " >");
    EXPECT_EQ(client.next().rfind("< error ", 0), 0u);
    // The echo also shows that no error is left over from the lines above, since it would be read
    // here first.
    client.send("< echo >");
    EXPECT_EQ(client.next(), "< echo >"); // still served
}

TEST_F(GatewaySession, AnUnknownBusIsRefusedAndTheConnectionEnds) {
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva3 >"); // not served
    EXPECT_EQ(client.next().rfind("< error ", 0), 0u);
    // Unlike the malformed lines of the test above, a refused open is final: after the error the
    // client reads the end of the connection.
    EXPECT_EQ(client.next(), "EOF");
}

// A raw-mode client of qelva16 (the virtual bus), asking for extensions.
void openRaw(LineClient &client, const std::string &extensions = "") {
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva16 >");
    EXPECT_EQ(client.next(), "< ok >");
    client.send("< rawmode >");
    EXPECT_EQ(client.next(), "< ok >");
    // Without extensions nothing is asked for, and the client stays a plain one. With them the
    // gateway repeats the words it grants, so equal text means that all were granted.
    if (!extensions.empty()) {
        client.send("< extensions " + extensions + " >");
        EXPECT_EQ(client.next(), "< extensions " + extensions + " >");
    }
}

TEST_F(GatewaySession, RemoteRequestsAndFdFramesReachOnlyAClientThatAskedForThem) {
    LineClient plain(port);
    LineClient extended(port);
    // Both clients are in raw mode before a frame is sent; one that switched later could miss
    // frames and the test would prove nothing.
    openRaw(plain);
    openRaw(extended, "rtr fd");
    // What socketcand says to a command it does not know.
    plain.send("< sendrtr 123 2 >");
    EXPECT_EQ(plain.next(), "< error unknown command >");

    QelvaHandle local = nullptr;
    ASSERT_EQ(openNet(VIRTUAL_NET, local, 64), QELVA_SUCCESS);
    opened.push_back(local);
    FrameRecordX frames[3] = {};
    frames[0].id = 0x111;
    // The length byte carries two things here: the flag for a remote request and the requested
    // length of 2.
    frames[0].len = REMOTE_FLAG | 2;
    frames[1].id = 0x222;
    frames[1].len = 1;
    frames[1].flags = FRAMEX_FLAG_EXTENDED_LENGTH; // FD, 1 byte
    frames[1].data[0] = 0x5A;
    frames[2].id = 0x333;
    frames[2].len = 1;
    frames[2].data[0] = 0x33;
    int32_t count = 3;
    // All three frames go out in one call and in this order. The plain client's first message is
    // therefore telling: had the remote request or the FD frame been passed on to it, 111 or 222
    // would come before 333.
    ASSERT_EQ(canSendX(local, frames, &count), QELVA_SUCCESS);
    // The plain client sees the classic data frame only.
    EXPECT_EQ(plain.next().rfind("< frame 333 ", 0), 0u) << "no rtr, no FD frame as classic";
    std::string rtr = extended.next();
    std::string fd = extended.next();
    std::string data = extended.next();
    EXPECT_EQ(rtr.rfind("< rtr 111 ", 0), 0u) << rtr;
    // The second field is the flags byte, 04 for an FD frame without the bit-rate switch. The
    // prefix leaves out the time, and the data byte is looked for separately at the end of the
    // message.
    EXPECT_EQ(fd.rfind("< fdframe 222 04 ", 0), 0u) << fd;
    EXPECT_NE(fd.find(" 5A >"), std::string::npos) << fd;
    EXPECT_EQ(data.rfind("< frame 333 ", 0), 0u) << data;

    // An FD frame from the client reaches the net as one.
    extended.send("< fdsend 444 01 12 00 01 02 03 04 05 06 07 08 09 0A 0B >");
    FrameRecordX received{};
    count = 1;
    ASSERT_EQ(canReadX(local, &received, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(received.id, 0x444u);
    // The record holds a length code and not a byte count: 12 bytes are code 9, and the last byte
    // sent, 0B, lands at index 11. The flags field 01 in the client's message comes out as the
    // bit-rate switch.
    EXPECT_EQ(received.len, 9); // 12 bytes
    EXPECT_EQ(received.flags, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH);
    EXPECT_EQ(received.data[11], 0x0B);
}

TEST_F(GatewaySession, RawModeStartsAtTheSwitch) {
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva16 >");
    EXPECT_EQ(client.next(), "< ok >");
    QelvaHandle local = nullptr;
    ASSERT_EQ(openNet(VIRTUAL_NET, local, 64), QELVA_SUCCESS);
    opened.push_back(local);
    FrameRecord before = classicFrame(0x100, {1});
    int32_t count = 1;
    ASSERT_EQ(canSend(local, &before, &count), QELVA_SUCCESS); // crosses the bus in BCM mode
    // The echo serves as a marker: a frame 100 passed on before it would be read here in its
    // place.
    client.send("< echo >");
    EXPECT_EQ(client.next(), "< echo >");
    client.send("< rawmode >");
    EXPECT_EQ(client.next(), "< ok >");
    FrameRecord after = classicFrame(0x200, {2});
    count = 1;
    ASSERT_EQ(canSend(local, &after, &count), QELVA_SUCCESS);
    // The first frame after the switch has to be 200, so frame 100 was not kept back and delivered
    // late either.
    EXPECT_EQ(client.next().rfind("< frame 200 ", 0), 0u);
}

TEST_F(GatewaySession, RepliesFollowSocketcandsWords) {
    // One connection runs through the whole table, so the order of the rows matters: the second
    // open fails only because the first succeeded, and the unknown command is tried both before a
    // bus is open and in raw mode.
    struct Case {
        const char *line;
        const char *reply;
    } cases[] = {
        {"< frobnicate >", "< error unknown command >"},
        {"< extensions >", "< extensions >"},
        {"< extensions rtr future >", "< extensions rtr >"}, // unknown words are not granted
        {"< echo >", "< echo >"},
        {"< open qelva16 >", "< ok >"},
        {"< open qelva16 >", "< error a bus is already open >"},
        {"< rawmode >", "< ok >"},
        {"< frobnicate >", "< error unknown command >"},
        {"< bcmmode >", "< ok >"},
    };
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    for (const Case &c : cases) {
        client.send(c.line);
        EXPECT_EQ(client.next(), c.reply) << c.line;
    }
    // A failed open ends the connection, which is why it gets a client of its own and is not a row
    // of the table.
    LineClient unknown(port);
    EXPECT_EQ(unknown.next(), "< hi >");
    unknown.send("< open can0 >");
    EXPECT_EQ(unknown.next(), "< error could not open bus >");
    EXPECT_EQ(unknown.next(), "EOF");
}

TEST(GatewayLimits, AClientBeyondTheLimitIsTurnedAway) {
    GatewayProcess gateway;
    // The options come first and the net last: at most one client, serving net 0.
    uint16_t port = gateway.start({"--max-clients", "1", "0"});
    ASSERT_NE(port, 0);
    LineClient first(port);
    EXPECT_EQ(first.next(), "< hi >");
    LineClient second(port);
    EXPECT_EQ(second.next(), "< error too many clients >");
    EXPECT_EQ(second.next(), "EOF");
    // Turning the second client away must not disturb the first, which still holds the only slot.
    first.send("< echo >");
    EXPECT_EQ(first.next(), "< echo >");
    // stop() sends SIGTERM and returns the exit status, so 0 means that the gateway ended by
    // itself in an orderly way; a death by signal would give -1.
    EXPECT_EQ(gateway.stop(), 0);
}

TEST(GatewayLimits, AClosedClientsSlotIsFreeAtOnce) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--max-clients", "1", "0"});
    ASSERT_NE(port, 0);
    int refused = 0;
    // The client is destroyed at the end of each round, which closes its socket, and the next
    // round connects at once. With a single slot, a gateway that freed it late would refuse some
    // of the 200 sessions.
    for (int session = 0; session < 200; ++session) {
        LineClient client(port);
        std::string greeting = client.next();
        refused += greeting == "< hi >" ? 0 : 1;
        // A refused client is only counted; talking on would add failures that say nothing new.
        if (greeting == "< hi >") {
            client.send("< open qelva0 >");
            EXPECT_EQ(client.next(), "< ok >");
            client.send("< rawmode >");
            EXPECT_EQ(client.next(), "< ok >");
        }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(gateway.stop(), 0);
}

TEST(GatewayLimits, SilentClientsAreSentAwayAfterTheGreetingTimeout) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--greeting-timeout", "300", "0"});
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<LineClient>> silent;
    // All 16 clients are connected before the first is checked, so their timeouts run side by side
    // and must each fire without any input from the client.
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<LineClient>(port));
        EXPECT_EQ(silent.back()->next(), "< hi >");
    }
    for (auto &client : silent) {
        EXPECT_EQ(client->next(3000), "< error no bus opened in time >");
        EXPECT_EQ(client->next(3000), "EOF");
    }
    LineClient late(port);
    EXPECT_EQ(late.next(), "< hi >");
    late.send("< open qelva0 >");
    EXPECT_EQ(late.next(), "< ok >");
    // The pause of 500 ms is longer than the greeting timeout of 300 ms, so a timer still running
    // after the open would end this session before the echo.
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // an open bus has no limit
    late.send("< echo >");
    EXPECT_EQ(late.next(), "< echo >");
    EXPECT_EQ(gateway.stop(), 0);
}

TEST(GatewayLimits, TheIdleTimeoutEndsASessionThatSaysNothing) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--idle-timeout", "300", "0"});
    ASSERT_NE(port, 0);
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva0 >");
    EXPECT_EQ(client.next(), "< ok >");
    // Each pause of 150 ms is below the limit of 300 ms, but the three add up to 450 ms. The
    // session survives only if every message starts the count afresh.
    for (int i = 0; i < 3; ++i) { // speaking keeps it
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        client.send("< echo >");
        EXPECT_EQ(client.next(), "< echo >");
    }
    // From here on the client is silent, and the wait of 3000 ms leaves ample room for the 300 ms
    // to pass.
    EXPECT_EQ(client.next(3000), "< error idle for too long >");
    EXPECT_EQ(client.next(3000), "EOF");
    EXPECT_EQ(gateway.stop(), 0);
}

// The first message another user gets from the gateway at `port`: a child
// process that takes the user `nobody` connects and reports it through a pipe.
std::string greetingForAnotherUser(uint16_t port) {
    int channel[2];
    if (pipe(channel) != 0)
        return "pipe failed";
    // The change of user cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t child = fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string seen = "setuid failed";
        // The group has to change first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            LineClient client(port);
            seen = client.next();
            // A refusal counts in full only if the connection is closed after it; otherwise the
            // added words make the caller's comparison fail.
            if (seen == "< error access denied >" && client.next() != "EOF")
                seen += " (not closed)";
        }
        ssize_t written = ::write(channel[1], seen.data(), seen.size());
        // _exit leaves without running the exit handlers and destructors the child inherited from
        // the test process.
        _exit(written == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string seen;
    char chunk[256];
    ssize_t got = 0;
    // Reads until end of file, which comes once the child has exited; this relies on the parent
    // having closed its own write end above.
    while ((got = ::read(channel[0], chunk, sizeof chunk)) > 0)
        seen.append(chunk, static_cast<size_t>(got));
    ::close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return seen;
}

TEST(GatewayAccess, AnotherUserIsRefusedUnlessInTheNamedGroup) {
    // Only root may switch to another user, so without it the child could report nothing but a
    // failed setuid.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user (nobody)";
    GatewayProcess gateway;
    uint16_t port = gateway.start({"0"});
    ASSERT_NE(port, 0);
    EXPECT_EQ(greetingForAnotherUser(port), "< error access denied >");
    LineClient own(port); // the gateway's own user
    EXPECT_EQ(own.next(), "< hi >");
    EXPECT_EQ(gateway.stop(), 0);

    GatewayProcess shared;
    port = shared.start({"--group", "nogroup", "0"}); // nobody's group
    ASSERT_NE(port, 0);
    EXPECT_EQ(greetingForAnotherUser(port), "< hi >");
    EXPECT_EQ(shared.stop(), 0);
}

TEST(GatewayAccess, ListeningBeyondThisMachineIsRefused) {
    // The wildcard addresses of IPv4 and IPv6, each with port 0, so that a port already in use
    // cannot be the cause of the failure.
    for (const char *address : {"0.0.0.0:0", "[::]:0"}) {
        std::string command = std::string(QELVA_TOOL_FILE) + " gateway --listen " + address +
                              " 0 2>/dev/null </dev/null >/dev/null";
        int status = std::system(command.c_str());
        // std::system returns a wait status and not the exit code, so it has to be a normal exit
        // before WEXITSTATUS means anything.
        ASSERT_TRUE(WIFEXITED(status)) << address;
        EXPECT_EQ(WEXITSTATUS(status), 1) << address; // refused before listening
    }
}

TEST(GatewayBeacon, AnnouncesItsBusesToTheLoopbackAddress) {
    // The receiver is bound before the gateway starts, so the first datagram already finds a
    // socket. The port is left at 0 for the system to choose.
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // Reads back the port the system chose, which the gateway then gets as its beacon port.
    getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length);
    GatewayProcess gateway;
    uint16_t port = gateway.start(
        {"--beacon", "--beacon-port", std::to_string(ntohs(address.sin_port)), "0", "3"});
    ASSERT_NE(port, 0);
    pollfd entry{receiver, POLLIN, 0};
    ASSERT_GT(poll(&entry, 1, 5000), 0);
    char datagram[2048] = {};
    // One byte less than the buffer is read, so the zeroed last byte always ends the text.
    ssize_t got = ::recv(receiver, datagram, sizeof datagram - 1, 0);
    ::close(receiver);
    ASSERT_GT(got, 0);
    std::string text(datagram, static_cast<size_t>(got));
    EXPECT_EQ(text.rfind("<CANBeacon name=\"", 0), 0u) << text;
    // The URL must name the TCP port that clients connect to, not the UDP port the beacon is sent
    // to.
    EXPECT_NE(text.find("<URL>can://127.0.0.1:" + std::to_string(port) + "</URL>"),
              std::string::npos)
        << text;
    // Both nets given on the command line are listed, side by side and in the order given.
    EXPECT_NE(text.find("<Bus name=\"qelva0\"/><Bus name=\"qelva3\"/>"), std::string::npos) << text;
    EXPECT_EQ(gateway.stop(), 0);
}

} // namespace
