// The remote plug-in against a small independent socketcand server: frames
// both ways in the three record formats, each result code of a failed
// connection, hostile server lines, a lost connection reported once and
// re-established, and the handle's own rules (filter, queue, close).
#include "fake_server.h"
#include "remote_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using namespace qelva::test;

// Checks the remote plug-in from both ends of a connection to a fake server in the same process:
// by the lines the server recorded, and by the results, frames and status fields the handle gives.
// A test writes a registry entry for one net, opens it and then pushes server lines or sends
// frames. The order matters, since the entry must exist before the open and pushed text reaches
// only clients already in raw mode. Failures are provoked by further servers with a spoiled mode,
// or by stopping the fixture's server. Much of the work happens in the background, so the tests
// poll the status instead of assuming that a result is there.
constexpr uint32_t NET = 5;

class RemotePlugin : public ::testing::Test {
  protected:
    FakeServer server;
    std::vector<QelvaHandle> opened;

    void SetUp() override { ASSERT_NE(server.start(), 0); }
    // Closes the handles while the fixture's server still runs. A test that closes its handle
    // itself must keep it out of opened, or it would be closed twice.
    void TearDown() override {
        for (QelvaHandle handle : opened)
            canClose(handle);
        server.stop();
    }
    // Writes a registry with this one net, always for the bus can0. Both timeouts are in
    // milliseconds; the failure tests shorten or stretch them to decide which limit is met first.
    void configure(uint16_t port, uint32_t socketTimeoutMs = 1000, uint32_t commandTimeoutMs = 1000,
                   const std::string &host = "127.0.0.1") {
        ASSERT_TRUE(
            writeRemoteRegistry({{NET, host, port, "can0", socketTimeoutMs, commandTimeoutMs}}));
    }
    QelvaHandle open(uint32_t rxQueueSize = 1024, uint32_t rxTimeout = READ_TIMEOUT_MS) {
        configure(server.port());
        QelvaHandle handle = nullptr;
        EXPECT_EQ(openRemote(NET, handle, rxQueueSize, rxTimeout), QELVA_SUCCESS);
        // A failed open leaves nothing to close and must not count as a client to wait for.
        if (handle != nullptr && handle != QELVA_INVALID_HANDLE_VALUE)
            opened.push_back(handle);
        // Text pushed earlier than this would miss the handle, because the server sends it only to
        // clients in raw mode.
        EXPECT_TRUE(server.waitForRawClients(opened.size(), 2000));
        return handle;
    }
};

TEST_F(RemotePlugin, OpensTheConfiguredBusInRawMode) {
    open();
    ASSERT_TRUE(server.waitForLines("< rawmode", 1, 2000));
    // The server may have recorded more than these two lines, such as the question about
    // extensions, so just the first two are compared.
    std::vector<std::string> lines = server.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "< open can0 >");
    EXPECT_EQ(lines[1], "< rawmode >");
}

TEST_F(RemotePlugin, ServerFramesArriveInEveryFormatWithTheServersTimestamps) {
    QelvaHandle handle = open();
    // Data as one run of digits, as one field per byte, no data, a remote
    // request, a 29-bit identifier.
    server.push("< frame 123 12.345678 112233 >< frame 1ABCDEF0 1.5 0A 0B >"
                "< frame 7FF 0.000001  >< rtr 010 2.000000 4 >");
    FrameRecord classic[4];
    int32_t count = 4;
    // Waits until all four frames are queued, so that the single take below can return them
    // together.
    ASSERT_TRUE(eventually([&] { return statusOf(handle).replyWordA == 4; }));
    ASSERT_EQ(canTake(handle, classic, &count), QELVA_SUCCESS);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(classic[0].id, 0x123u);
    EXPECT_EQ(classic[0].len, 3);
    EXPECT_EQ(classic[0].data[2], 0x33);
    // The number of digits decides the identifier's kind: eight digits give a 29-bit one. That is
    // why 00000001 further down also comes back with the extended flag.
    EXPECT_EQ(classic[1].id, EXTENDED_ID_FLAG | 0x1ABCDEF0u);
    EXPECT_EQ(classic[1].len, 2);
    EXPECT_EQ(classic[1].data[1], 0x0B);
    EXPECT_EQ(classic[2].id, 0x7FFu);
    EXPECT_EQ(classic[2].len, 0);
    // The remote request's length is kept together with the flag, although no data comes with it.
    EXPECT_EQ(classic[3].len, REMOTE_FLAG | 4);

    server.push("< frame 321 12.345678 AABB >");
    FrameRecordT timed{};
    count = 1;
    ASSERT_EQ(canReadT(handle, &timed, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(timed.id, 0x321u);
    // 12.345678 seconds become 12345678 microseconds, which still fits the low half.
    EXPECT_EQ(timed.timestampLow, 12345678u);
    EXPECT_EQ(timed.timestampHigh, 0u);

    server.push("< frame 00000001 5000.000001 0102030405060708 >");
    FrameRecordX extended{};
    count = 1;
    ASSERT_EQ(canReadX(handle, &extended, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(extended.id, EXTENDED_ID_FLAG | 1u);
    EXPECT_EQ(extended.len, 8);
    EXPECT_EQ(extended.data[7], 8);
    // 5000.000001 seconds are 5000000001 microseconds, more than 32 bits hold: the high half is 1
    // and the low half 705032705. This checks the carry into the high field.
    uint64_t stamp = static_cast<uint64_t>(extended.timestampHigh) << 32 | extended.timestampLow;
    EXPECT_EQ(stamp, 5000000001ull);
}

TEST_F(RemotePlugin, FramesSentInEveryFormatReachTheServerAndAreConfirmedByItsEcho) {
    // Granted before the open, so that the words are in place when the plug-in asks for the
    // extensions.
    server.grant("rtr fd"); // a server that carries remote requests and FD frames
    QelvaHandle handle = open();
    FrameRecord classic[2] = {classicFrame(0x123, {0x11, 0x22, 0x33}),
                              classicFrame(EXTENDED_ID_FLAG | 0x1AAAAAAA, {0x01, 0xF1})};
    int32_t count = 2;
    ASSERT_EQ(canSend(handle, classic, &count), QELVA_SUCCESS);
    EXPECT_EQ(count, 2);
    FrameRecordT timed{};
    timed.id = 0x7FF;
    timed.len = REMOTE_FLAG | 3;
    count = 1;
    ASSERT_EQ(canWriteT(handle, &timed, &count, nullptr), QELVA_SUCCESS);
    FrameRecordX extended{};
    extended.id = 0x001;
    extended.len = 0;
    count = 1;
    ASSERT_EQ(canSendX(handle, &extended, &count), QELVA_SUCCESS);

    FrameRecordX fd{};
    fd.id = 0x0AB;
    fd.len = 9; // 12 bytes
    fd.flags = FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH;
    // Marks the last of the 12 bytes, so a frame cut to eight bytes would be noticed.
    fd.data[11] = 0xEE;
    count = 1;
    ASSERT_EQ(canSendX(handle, &fd, &count), QELVA_SUCCESS);

    // The prefix also matches "< sendrtr", hence four lines.
    ASSERT_TRUE(server.waitForLines("< send", 4, 2000));
    ASSERT_TRUE(server.waitForLines("< fdsend", 1, 2000));
    std::vector<std::string> sent = server.lines("< send");
    ASSERT_EQ(sent.size(), 4u); // 3 sends and 1 sendrtr
    EXPECT_EQ(sent[0], "< send 123 3 11 22 33 >");
    EXPECT_EQ(sent[1], "< send 1AAAAAAA 2 01 F1 >");
    EXPECT_EQ(sent[2], "< sendrtr 7FF 3 >");
    EXPECT_EQ(sent[3], "< send 001 0 >");
    // The line carries the byte count 12, not the length code 9 of the record.
    EXPECT_EQ(server.lines("< fdsend")[0],
              "< fdsend 0AB 05 12 00 00 00 00 00 00 00 00 00 00 00 EE >");
    // Zero unconfirmed frames means that the last echo has been answered, so the list of lines
    // taken next is complete.
    EXPECT_TRUE(eventually([&] { return statusOf(handle).replyWordB == 0; }));
    // Confirmed by an echo written after the last of them.
    std::vector<std::string> all = server.lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "< echo >");
    // Five frames were sent in four calls, yet at most three echoes are allowed: one echo may
    // confirm several frames.
    EXPECT_LE(server.lines("< echo").size(), 3u);
}

TEST_F(RemotePlugin, AServerWithoutTheExtensionsGetsNoRemoteRequestsOrFdFrames) {
    // As socketcand: "< extensions >" is answered "< error unknown command >".
    QelvaHandle handle = open();
    // The data frame comes first on purpose, to show that the whole call is checked before
    // anything is written.
    FrameRecord frames[2] = {classicFrame(0x100, {1}), classicFrame(0x101, {})};
    frames[1].len = REMOTE_FLAG | 2;
    int32_t count = 2;
    EXPECT_EQ(canSend(handle, frames, &count), QELVA_NOT_SUPPORTED);
    EXPECT_EQ(count, 0); // nothing went, not even the data frame before it
    FrameRecordX fd{};
    fd.id = 0x100;
    fd.len = 2;
    fd.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
    count = 1;
    EXPECT_EQ(canSendX(handle, &fd, &count), QELVA_NOT_SUPPORTED);
    // With a count of 1 just the data frame at the front is offered.
    count = 1;
    ASSERT_EQ(canSend(handle, frames, &count), QELVA_SUCCESS); // data frames go
    ASSERT_TRUE(server.waitForLines("< send", 1, 2000));
    EXPECT_TRUE(eventually([&] { return statusOf(handle).replyWordB == 0; }));
    // One line in all proves that the refused call did not send its data frame either.
    EXPECT_EQ(server.lines("< send").size(), 1u);
    EXPECT_EQ(server.lines("< fdsend").size(), 0u);
    EXPECT_EQ(statusWord(statusOf(handle), 6), 0u); // the probe's error is no server error
}

TEST_F(RemotePlugin, RecordsTheProtocolCannotCarryAreRefusedAndNothingIsSent) {
    QelvaHandle handle = open();
    struct Case {
        const char *what;
        uint32_t id;
        uint8_t len;
    } cases[] = {
        {"an event", EVENT_BUSLOAD, 8},
        {"a data length code above 8", 0x100, 9},
    };
    for (const Case &c : cases) {
        // A valid record stands before the bad one in each case, so a count of 0 shows that the
        // call is refused as a whole.
        FrameRecord records[2] = {classicFrame(0x100, {1}), FrameRecord{}};
        records[1].id = c.id;
        records[1].len = c.len;
        int32_t count = 2;
        EXPECT_EQ(canSend(handle, records, &count), QELVA_NOT_SUPPORTED) << c.what;
        EXPECT_EQ(count, 0) << c.what;
    }
    FrameRecordX wide{};
    wide.id = 0x100;
    // A valid length code for an FD frame, but this server has granted no extensions.
    wide.len = 9;
    wide.flags = FRAMEX_FLAG_EXTENDED_LENGTH;
    int32_t count = 1;
    EXPECT_EQ(canSendX(handle, &wide, &count), QELVA_NOT_SUPPORTED);
    // The echo round trip shows that nothing went before it.
    FrameRecord good = classicFrame(0x55, {});
    count = 1;
    ASSERT_EQ(canSend(handle, &good, &count), QELVA_SUCCESS);
    ASSERT_TRUE(server.waitForLines("< send", 1, 2000));
    // Comparing the whole list also rules out lines of the refused calls. The identifier 0x55 is
    // padded to three digits.
    EXPECT_EQ(server.lines("< send"), std::vector<std::string>{"< send 055 0 >"});
}

TEST_F(RemotePlugin, MalformedServerLinesAreCountedAndSkipped) {
    QelvaHandle handle = open();
    // Each entry breaks one rule of a line. They are pushed in a single text with a good frame at
    // the end.
    const char *bad[] = {
        "< frame 123 >",                             // no timestamp
        "< frame XYZ 1.000000 11 >",                 // identifier not hex
        "< frame 123 1.0000001 11 >",                // seven fraction digits
        "< frame 123 1.000000 112233445566778899 >", // nine bytes
        "< frame 20000000 1.000000 11 >",            // beyond 29 bits
        "< frame 123 1.000000 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 >",
        "< bogus >",
        "< frame 123 1.000000 1\x01 >", // control character
    };
    std::string text;
    for (const char *line : bad)
        text += line;
    text += "garbage between messages";
    text += "< frame 124 " + std::string(300, '1') + " >"; // too long
    text += "< frame 125 1.000000 AA >";
    server.push(text);
    FrameRecord frame{};
    int32_t count = 1;
    // The good frame comes last, so once it has been read the lines before it have been handled
    // and the counters below are final. It also shows that reading finds its place again after
    // text outside a message and an overlong one.
    ASSERT_EQ(canRead(handle, &frame, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(frame.id, 0x125u);
    StatusRecord status = statusOf(handle);
    // Eight entries of the list, the garbage between messages and the overlong message make 10.
    EXPECT_EQ(statusWord(status, 2), sizeof bad / sizeof bad[0] + 2);
    EXPECT_EQ(status.replyWordA, 0);
    server.push("< error 42 >");
    // Errors sent by the server have a counter of their own, apart from malformed lines. No frame
    // follows this time, so the status is polled.
    EXPECT_TRUE(eventually([&] { return statusWord(statusOf(handle), 6) == 1; }));
}

// A listener whose accept queue is full: the kernel answers no further
// connection, so a connect to it times out.
class FullListener {
  public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // With a backlog of 0 Linux still queues one finished connection, which is the place the
        // filler takes.
        listen(listener_, 0);
        socklen_t length = sizeof address;
        // The port was left at 0 for the kernel to choose, so it has to be asked for.
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // This connection is never accepted and stays open as long as the object, which keeps the
        // queue full.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    ~FullListener() {
        ::close(filler_);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

TEST_F(RemotePlugin, EachFailedConnectionGivesItsResultCode) {
    FullListener full;
    FakeServer silent(ServerMode::Silent);
    FakeServer mute(ServerMode::Mute);
    FakeServer refusing(ServerMode::RefuseBus);
    uint16_t closedPort = 0;
    {
        // Starting and stopping a server yields a port number that was just free and that nobody
        // listens on any more.
        FakeServer gone;
        closedPort = gone.start();
        gone.stop();
    }
    // The servers are started while this table is filled, so they all listen before the first
    // open.
    struct Case {
        const char *what;
        std::string host;
        uint16_t port;
        QelvaResult expected;
    } cases[] = {
        {"a host name that cannot be resolved", "no such host!", 1, QELVA_SOCK_HOST_NOT_FOUND},
        {"a port nobody listens on", "127.0.0.1", closedPort, QELVA_SOCK_HOST_NOT_FOUND},
        {"a connection nobody answers", "127.0.0.1", full.port(), QELVA_SOCK_CONN_TIMEOUT},
        {"a server that never greets", "127.0.0.1", silent.start(), QELVA_SOCK_CONN_TIMEOUT},
        {"a server that never answers open", "127.0.0.1", mute.start(), QELVA_SOCK_CMD_TIMEOUT},
        {"a server without the bus", "127.0.0.1", refusing.start(), QELVA_NET_NOT_FOUND},
    };
    for (const Case &c : cases) {
        // Short limits of 200 ms each, as three of the cases end by running into one of them.
        configure(c.port, 200, 200, c.host);
        QelvaHandle handle = nullptr;
        EXPECT_EQ(canOpen(NET, 0, 64, 64, 0, 100, &handle), c.expected) << c.what;
        // The handle was null before the call, so this value must have been written by the failing
        // open.
        EXPECT_EQ(handle, QELVA_INVALID_HANDLE_VALUE) << c.what;
    }
}

TEST_F(RemotePlugin, ANetWithoutConfigurationIsNotFound) {
    ASSERT_TRUE(writeRemoteRegistry({}));
    QelvaHandle handle = nullptr;
    // An empty registry gives the same code as a server that refuses the bus.
    EXPECT_EQ(canOpen(NET, 0, 64, 64, 0, 100, &handle), QELVA_NET_NOT_FOUND);
}

TEST_F(RemotePlugin, ALostConnectionIsReportedOnceFramesReceivedStayAndItComesBack) {
    QelvaHandle handle = open();
    for (int i = 0; i < 20; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "< frame %03X 1.000000 %02X >", 0x100 + i, i);
        server.push(line);
    }
    // All 20 frames must be in the handle's queue before the server stops; otherwise the test
    // could not tell a dropped frame from one that never arrived.
    ASSERT_TRUE(eventually([&] { return statusOf(handle).replyWordA == 20; }));
    uint16_t port = server.port();
    server.stop();
    ASSERT_TRUE(eventually([&] { return !connected(handle); }));

    FrameRecord frame = classicFrame(0x42, {1});
    int32_t count = 1;
    // This call uses up the report of the loss, so the reads that follow return frames at once.
    EXPECT_EQ(canSend(handle, &frame, &count), QELVA_SOCK_HOST_NOT_FOUND); // the report
    // readFrames stops at any result other than a frame or a timeout, so a second report would
    // leave the list short.
    std::vector<FrameRecord> kept = readFrames(handle, 20);
    ASSERT_EQ(kept.size(), 20u); // every frame the server delivered
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(kept[i].id, 0x100u + i);
    FrameRecord none{};
    count = 1;
    EXPECT_EQ(canTake(handle, &none, &count), QELVA_SUCCESS); // reported once only
    EXPECT_EQ(count, 0);

    // The same port again, because the handle connects to the address it was configured with.
    ASSERT_EQ(server.start(port), port);
    ASSERT_TRUE(eventually([&] { return connected(handle); }));
    EXPECT_EQ(statusOf(handle).replyWordC, 1); // one reconnection
    // Being connected is not enough for the push below; the new connection must have reached raw
    // mode as well.
    ASSERT_TRUE(server.waitForRawClients(1, 2000));
    count = 1;
    EXPECT_EQ(canSend(handle, &frame, &count), QELVA_SUCCESS);
    EXPECT_TRUE(server.waitForLines("< send 042", 1, 2000));
    server.push("< frame 099 3.000000 99 >");
    std::vector<FrameRecord> after = readFrames(handle, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, 0x99u);
}

TEST_F(RemotePlugin, AnUnansweredEchoGivesTheCommandTimeoutOnce) {
    FakeServer noEcho(ServerMode::NoEcho);
    // The command timeout of 150 ms is the one that an echo without an answer runs into.
    configure(noEcho.start(), 500, 150);
    QelvaHandle handle = nullptr;
    ASSERT_EQ(openRemote(NET, handle), QELVA_SUCCESS);
    opened.push_back(handle);
    FrameRecord frame = classicFrame(0x10, {1, 2});
    int32_t count = 1;
    ASSERT_EQ(canSend(handle, &frame, &count), QELVA_SUCCESS);
    // Has to be read right after the send, while the echo is still being waited for.
    EXPECT_EQ(statusOf(handle).replyWordB, 1); // in flight
    ASSERT_TRUE(eventually([&] { return !connected(handle); }));
    StatusRecord status = statusOf(handle);
    // With the connection gone the frame no longer counts as in flight; it moves to the counter of
    // lost confirmations.
    EXPECT_EQ(status.replyWordB, 0);
    EXPECT_EQ(statusWord(status, 10), 1u); // its confirmation was lost
    FrameRecord none{};
    count = 1;
    EXPECT_EQ(canTake(handle, &none, &count), QELVA_SOCK_CMD_TIMEOUT);
    count = 1;
    // Any other result passes, since this server still accepts connections and the plug-in may be
    // connected again. The same code once more would be a repeated report.
    EXPECT_NE(canTake(handle, &none, &count), QELVA_SOCK_CMD_TIMEOUT);
    noEcho.stop();
}

TEST_F(RemotePlugin, CloseRightAfterABurstWaitsUntilASlowServerHasEveryFrame) {
    // The server reads slower than the frames are written: a close that
    // reset the connection would throw away what it has not read yet.
    FakeServer slow(ServerMode::Slow);
    // The limits are generous, 5 s here for an answer and 10 s below for sending, so that slowness
    // alone does not end the connection.
    configure(slow.start(), 1000, 5000);
    QelvaHandle handle = nullptr;
    ASSERT_EQ(canOpen(NET, 0, 64, 64, 10000, 100, &handle), QELVA_SUCCESS);
    constexpr int BURST = 10000;
    for (int n = 0; n < BURST; ++n) {
        FrameRecord frame = classicFrame(0x100, {uint8_t(n >> 8), uint8_t(n)});
        int32_t count = 1;
        ASSERT_EQ(canSend(handle, &frame, &count), QELVA_SUCCESS);
    }
    EXPECT_EQ(canClose(handle), QELVA_SUCCESS);
    // Read without waiting: the lines must already be with the server when close returns. The
    // blank at the end of the prefix leaves out "< sendrtr" lines.
    EXPECT_EQ(slow.lines("< send ").size(), size_t(BURST)); // all there when close returns
    slow.stop();
}

TEST_F(RemotePlugin, CloseReportsFramesTheServerNeverConfirmedWithinTxTimeout) {
    FakeServer noEcho(ServerMode::NoEcho);
    // The command timeout of 10 s lies far above the 200 ms given to canOpen for sending, so it is
    // the latter that ends the close.
    configure(noEcho.start(), 1000, 10000);
    QelvaHandle handle = nullptr;
    ASSERT_EQ(canOpen(NET, 0, 64, 64, 200, 100, &handle), QELVA_SUCCESS);
    FrameRecord frame = classicFrame(0x10, {1});
    int32_t count = 1;
    ASSERT_EQ(canSend(handle, &frame, &count), QELVA_SUCCESS);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(canClose(handle), QELVA_TX_TIMEOUT);
    // The bound sits between the two limits: a close that waited for the echo's 10 s would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    noEcho.stop();
}

TEST_F(RemotePlugin, TheFilterQueueAndTimeoutFollowTheLibrarysRules) {
    configure(server.port());
    QelvaHandle handle = nullptr;
    // Opened with canOpen because openRemote would admit all identifiers. The receive queue has 4
    // places and a read waits 50 ms.
    ASSERT_EQ(canOpen(NET, 0, 64, 4, 0, 50, &handle), QELVA_SUCCESS);
    opened.push_back(handle);
    ASSERT_TRUE(server.waitForRawClients(1, 2000));
    FrameRecord frames[8];
    int32_t count = 8;
    EXPECT_EQ(canTake(handle, frames, &count), QELVA_NO_ID_ENABLED);
    ASSERT_EQ(canIdAdd(handle, 0x200), QELVA_SUCCESS);
    count = 8;
    // With an identifier admitted, an empty queue is an ordinary timeout and no longer
    // QELVA_NO_ID_ENABLED.
    EXPECT_EQ(canRead(handle, frames, &count, nullptr), QELVA_RX_TIMEOUT);
    std::string text = "< frame 201 1.000000 01 >"; // not admitted
    for (int i = 0; i < 6; ++i)
        text += "< frame 200 1.000000 0" + std::to_string(i) + " >";
    server.push(text);
    // Six admitted frames for four places leave 2 lost. The frame 0x201 is not counted, as the
    // filter drops it before the queue.
    ASSERT_TRUE(eventually([&] { return statusOf(handle).replyComposite == 2; }));
    count = 8;
    // The loss is reported before the frames, which remain for the next call.
    EXPECT_EQ(canTake(handle, frames, &count), QELVA_MESSAGE_LOST);
    count = 8;
    ASSERT_EQ(canTake(handle, frames, &count), QELVA_SUCCESS);
    ASSERT_EQ(count, 4);
    // The data 0 to 3 shows that the oldest frames are kept and those that find the queue full are
    // dropped.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(frames[i].data[0], i);
}

TEST_F(RemotePlugin, CloseReleasesAReaderThatWaits) {
    // The largest timeout value, so the reader does not come back by itself during the test.
    QelvaHandle handle = open(64, 0xFFFFFFFFu);
    QelvaResult result = QELVA_SUCCESS;
    std::thread reader([&] {
        FrameRecord frame{};
        int32_t count = 1;
        result = canRead(handle, &frame, &count, nullptr);
    });
    // Gives the thread time to be inside canRead when the handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(canClose(handle), QELVA_SUCCESS);
    // The handle is closed already, so TearDown must not close it again.
    opened.clear();
    // result is written by the reader without a lock and may be looked at after the join.
    reader.join();
    EXPECT_EQ(result, QELVA_HANDLE_FORCED_CLOSE);
}

} // namespace

namespace {

using namespace qelva::test;

TEST_F(RemotePlugin, AProcessThatEndsWithAHandleStillOpenEndsCleanly) {
    // In this style the child process runs the test binary anew up to this point, instead of going
    // on from a bare fork. A fork would copy only the calling thread and leave the fixture's
    // server without its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handle is opened in the child and left open there on purpose. A crash or a signal during
    // exit would not give exit code 0 and so fails the test.
    EXPECT_EXIT(
        {
            open();
            std::exit(0); // static destructors and the library's unload, worker running
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
