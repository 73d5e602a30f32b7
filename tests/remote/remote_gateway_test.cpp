// The remote plug-in against the project's gateway running in another
// process (serving loopback nets), and the gateway's answers to a client
// that speaks the protocol badly.
#include "gateway_process.h"
#include "line_client.h"
#include "remote_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace qelva::test;

// The fixture's registry points NET_A and NET_B at the same gateway bus, qelva1. Two handles on
// these nets are two clients of one bus, and what one sends the other receives.
constexpr uint32_t NET_A = 1;
constexpr uint32_t NET_B = 2;
constexpr uint32_t REMOTE_VIRTUAL = 3; // the gateway's qelva16
constexpr uint32_t VIRTUAL_NET = 16;   // the same bus, opened here

// This process and its gateways share a virtual-bus namespace of their own,
// so that tests running in parallel never meet on a bus.
// The segments go to a runtime directory of this run's own.
std::string runtimeDirectory = [] {
    // mkdtemp replaces the X's in place and creates the directory. On failure the string stays
    // empty, in which case XDG_RUNTIME_DIR is left alone and the removal below does nothing.
    char path[] = "/tmp/qelva-remote-test.XXXXXX";
    return std::string(mkdtemp(path) ? path : "");
}();

// Runs before main and after runtimeDirectory, which is defined above it in the same file. The
// environment is therefore in place before a test starts a gateway process or opens a virtual net.
// SetUp checks the result.
const bool virtualNamespaceSet = [] {
    std::string name = "remote-test-" + std::to_string(getpid());
    if (!runtimeDirectory.empty())
        setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
    return setenv("QELVA_VIRTUAL_NAMESPACE", name.c_str(), 1) == 0;
}();

// The bus keeps a net's segment after its last handle: this run's go with it.
struct VirtualSegmentsRemoval {
    ~VirtualSegmentsRemoval() {
        if (runtimeDirectory.empty())
            return;
        // Must spell the same namespace as the one set above, including this process's id, or the
        // segments would stay behind.
        std::string prefix =
            runtimeDirectory + "/qelva-virtual.remote-test-" + std::to_string(getpid()) + ".";
        // Tries each net number from 0 to 255; unlink simply fails for nets that were not used.
        // The directory has to be empty before rmdir can remove it, so the order matters.
        for (int net = 0; net < 256; ++net)
            unlink((prefix + std::to_string(net)).c_str());
        rmdir(runtimeDirectory.c_str());
    }
} virtualSegmentsRemoval;

// Gives each test a gateway of its own that serves nets 1, 2 and 16, a registry that leads to it,
// and a list of handles to close at the end. A test that opens a handle some other way than
// through open() adds it to `opened` itself or closes it.
class RemoteGateway : public ::testing::Test {
  protected:
    GatewayProcess gateway;
    uint16_t port = 0;
    std::vector<QelvaHandle> opened;

    void SetUp() override {
        ASSERT_TRUE(virtualNamespaceSet);
        // start returns the port the gateway listens on, with 0 for failure. The registry entries
        // contain that port, so they are written after the start and before the first open.
        port = gateway.start({"1", "2", "16"});
        ASSERT_NE(port, 0);
        ASSERT_TRUE(writeRemoteRegistry({{NET_A, "127.0.0.1", port, "qelva1"},
                                         {NET_B, "127.0.0.1", port, "qelva1"},
                                         {REMOTE_VIRTUAL, "127.0.0.1", port, "qelva16"}}));
    }
    void TearDown() override {
        // Handles are closed before the gateway stops, so they end while their server is still
        // there.
        for (QelvaHandle handle : opened)
            canClose(handle);
        // A test may have stopped the gateway itself; its exit status was then that test's to
        // check.
        if (gateway.running()) {
            EXPECT_EQ(gateway.stop(), 0); // a clean exit, leak checks included
        }
    }
    QelvaHandle open(uint32_t net) {
        QelvaHandle handle = nullptr;
        // EXPECT and not ASSERT, because GoogleTest's fatal checks work only in functions that
        // return void.
        EXPECT_EQ(openRemote(net, handle), QELVA_SUCCESS);
        opened.push_back(handle);
        return handle;
    }
};

TEST_F(RemoteGateway, FramesCrossTheGatewayBothWaysInEveryFormat) {
    // Two nets of this process reach one loopback bus behind the gateway.
    QelvaHandle a = open(NET_A);
    QelvaHandle b = open(NET_B);
    // An 11-bit frame, a 29-bit one without data, and one with all 8 bytes at the largest 11-bit
    // identifier.
    FrameRecord classic[3] = {classicFrame(0x123, {1, 2, 3}),
                              classicFrame(EXTENDED_ID_FLAG | 0x1ABCDEF0, {}),
                              classicFrame(0x7FF, {8, 7, 6, 5, 4, 3, 2, 1})};
    int32_t count = 3;
    ASSERT_EQ(canSend(a, classic, &count), QELVA_SUCCESS);
    FrameRecordT timed[3];
    count = 0;
    // Frames may arrive in several portions. Each read offers the room that is left and appends
    // behind what is there: after a first read of 2, the next one offers 1 slot at timed + 2. A
    // timeout adds nothing but uses up one of the 20 attempts, which bounds the loop.
    for (int attempt = 0; attempt < 20 && count < 3; ++attempt) {
        int32_t got = 3 - count;
        QelvaResult result = canReadT(b, timed + count, &got, nullptr);
        ASSERT_TRUE(result == QELVA_SUCCESS || result == QELVA_RX_TIMEOUT) << result;
        count += result == QELVA_SUCCESS ? got : 0;
    }
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(timed[i].id, classic[i].id);
        EXPECT_EQ(timed[i].len, classic[i].len);
        // `len` can serve as the byte count because these frames carry no remote flag and are
        // classic, with lengths from 0 to 8.
        EXPECT_EQ(std::memcmp(timed[i].data, classic[i].data, classic[i].len), 0);
    }
    // The gateway's timestamps: the loopback's send times, in order.
    uint64_t first = static_cast<uint64_t>(timed[0].timestampHigh) << 32 | timed[0].timestampLow;
    uint64_t last = static_cast<uint64_t>(timed[2].timestampHigh) << 32 | timed[2].timestampLow;
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, last);

    // The other direction, from b to a, using the wide record and a remote request, whose length
    // is a code without data behind it.
    FrameRecordX extended{};
    extended.id = 0x321;
    extended.len = REMOTE_FLAG | 2;
    count = 1;
    ASSERT_EQ(canWriteX(b, &extended, &count, nullptr), QELVA_SUCCESS);
    FrameRecordX received{};
    count = 1;
    ASSERT_EQ(canReadX(a, &received, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(received.id, 0x321u);
    EXPECT_EQ(received.len, REMOTE_FLAG | 2);
    EXPECT_TRUE(eventually([&] { return statusOf(a).replyWordB == 0; })); // all confirmed
}

TEST_F(RemoteGateway, AVirtualNetOfThisMachineIsReachedThroughTheGatewayWithItsTimestamps) {
    QelvaHandle remote = open(REMOTE_VIRTUAL);
    QelvaHandle local = nullptr;
    // A second local handle on the virtual bus. It sees what `local` sends with the bus's own
    // timestamp, which is the reference for the stamp that arrives through the gateway.
    QelvaHandle witness = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 1024), QELVA_SUCCESS);
    opened.push_back(local);
    ASSERT_EQ(openRemote(VIRTUAL_NET, witness, 1024), QELVA_SUCCESS);
    opened.push_back(witness);

    FrameRecord outbound = classicFrame(EXTENDED_ID_FLAG | 0x18DAF110, {0x02, 0x10, 0x03});
    int32_t count = 1;
    ASSERT_EQ(canSend(remote, &outbound, &count), QELVA_SUCCESS);
    std::vector<FrameRecord> arrived = readFrames(local, 1);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].id, outbound.id);
    EXPECT_EQ(std::memcmp(arrived[0].data, outbound.data, 3), 0);

    // A frame of the virtual bus reaches the remote handle with the bus's
    // timestamp, not one of the plug-in's own.
    FrameRecord inbound = classicFrame(0x7E8, {0x06, 0x50, 0x03});
    count = 1;
    ASSERT_EQ(canSend(local, &inbound, &count), QELVA_SUCCESS);
    FrameRecordT seenHere{};
    FrameRecordT seenRemotely{};
    count = 1;
    // The witness has queued the outbound frame as well, so its first read takes that one away and
    // the second gives the 0x7E8 frame.
    ASSERT_EQ(canReadT(witness, &seenHere, &count, nullptr), QELVA_SUCCESS); // outbound
    count = 1;
    ASSERT_EQ(canReadT(witness, &seenHere, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(seenHere.id, 0x7E8u);
    count = 1;
    ASSERT_EQ(canReadT(remote, &seenRemotely, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(seenRemotely.id, 0x7E8u);
    // Joins the two halves of the timestamp into a signed number, so that differences between
    // stamps may be negative before llabs.
    auto stamp = [](const FrameRecordT &record) {
        return static_cast<int64_t>(static_cast<uint64_t>(record.timestampHigh) << 32 |
                                    record.timestampLow);
    };
    // The gateway sends wall-clock time, as socketcand does: the bus's
    // timestamp plus one fixed offset.
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_LT(std::llabs(stamp(seenRemotely) - now), 2000000);
    FrameRecord later = classicFrame(0x7E8, {0x07});
    count = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(canSend(local, &later, &count), QELVA_SUCCESS);
    FrameRecordT laterHere{};
    FrameRecordT laterRemotely{};
    count = 1;
    ASSERT_EQ(canReadT(witness, &laterHere, &count, nullptr), QELVA_SUCCESS);
    count = 1;
    ASSERT_EQ(canReadT(remote, &laterRemotely, &count, nullptr), QELVA_SUCCESS);
    // The two sides count from different zero points, so their stamps cannot be compared directly.
    // The difference between two stamps of one side removes its fixed offset, and the intervals
    // can be compared: at least 50000 microseconds because of the sleep, and less than 2000 apart
    // from each other.
    int64_t stepHere = stamp(laterHere) - stamp(seenHere);
    int64_t stepRemotely = stamp(laterRemotely) - stamp(seenRemotely);
    EXPECT_GE(stepHere, 50000);
    EXPECT_LT(std::llabs(stepRemotely - stepHere), 2000); // the bus's own intervals
}

TEST_F(RemoteGateway, SeveralClientsSendAtOnceAndEachReceivesTheOthersFramesInOrder) {
    // Four handles of this process, four clients of the gateway, one bus.
    constexpr int CLIENTS = 4;
    constexpr int FRAMES = 400;
    std::vector<RemoteNet> nets;
    // Nets 8 to 11, each a separate connection to the one bus qelva1. This replaces the fixture's
    // registry for the rest of the test.
    for (uint32_t i = 0; i < CLIENTS; ++i)
        nets.push_back({8 + i, "127.0.0.1", port, "qelva1"});
    ASSERT_TRUE(writeRemoteRegistry(nets));
    QelvaHandle handles[CLIENTS];
    for (int i = 0; i < CLIENTS; ++i) {
        // Each receiver gets 3 * 400 = 1200 frames, well within a queue of 4096 even if its reader
        // is slow to start.
        ASSERT_EQ(openRemote(8 + static_cast<uint32_t>(i), handles[i], 4096), QELVA_SUCCESS);
        opened.push_back(handles[i]);
    }
    std::vector<std::vector<FrameRecord>> received(CLIENTS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; ++i) {
        threads.emplace_back([&, i] {
            // 400 frames in 50 batches of 8. The identifier names the sender, 0x100 to 0x400, and
            // the first two bytes its running number, high byte first: frame 399 is 01 8F.
            for (int n = 0; n < FRAMES; n += 8) {
                FrameRecord batch[8];
                for (int k = 0; k < 8; ++k)
                    batch[k] = classicFrame(0x100 * (i + 1), {static_cast<uint8_t>((n + k) >> 8),
                                                              static_cast<uint8_t>(n + k)});
                int32_t count = 8;
                EXPECT_EQ(canSend(handles[i], batch, &count), QELVA_SUCCESS);
            }
        });
        // Reading goes on while the others send. `received` already has its final size, so each
        // thread assigns to an element of its own and the vector does not move.
        threads.emplace_back(
            [&, i] { received[i] = readFrames(handles[i], (CLIENTS - 1) * FRAMES); });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < CLIENTS; ++i) {
        ASSERT_EQ(received[i].size(), size_t((CLIENTS - 1) * FRAMES)) << i;
        // Indexed by sender number, which starts at 1, hence the extra entry.
        int next[CLIENTS + 1] = {};
        for (const FrameRecord &frame : received[i]) {
            int sender = static_cast<int>(frame.id / 0x100);
            // A client must not get its own frames back, so sender i + 1 is an error in list i.
            ASSERT_TRUE(sender >= 1 && sender <= CLIENTS && sender != i + 1) << frame.id;
            // The expected number advances with each frame from that sender, so a lost, repeated
            // or swapped frame shows up as a mismatch. Frames of different senders may mix freely.
            EXPECT_EQ(frame.data[0] << 8 | frame.data[1], next[sender]++) << "from " << sender;
        }
    }
}

TEST_F(RemoteGateway, AGatewayKilledMidStreamIsReportedOnceAndReachedAgainAfterItsRestart) {
    QelvaHandle a = open(NET_A);
    QelvaHandle b = open(NET_B);
    FrameRecord frame = classicFrame(0x100, {1});
    int32_t count = 1;
    ASSERT_EQ(canSend(a, &frame, &count), QELVA_SUCCESS);
    // Proves that both connections work before the gateway is killed; otherwise the loss below
    // might be a connection that was not up in the first place.
    ASSERT_EQ(readFrames(b, 1).size(), 1u);

    gateway.stop(true);
    // Both handles must have noticed the loss before the result codes are checked, since a send
    // before that could still be accepted.
    ASSERT_TRUE(eventually([&] { return !connected(a) && !connected(b); }));
    count = 1;
    EXPECT_EQ(canSend(a, &frame, &count), QELVA_SOCK_HOST_NOT_FOUND);
    FrameRecord none{};
    count = 1;
    // The receiving handle reports the broken connection through one read. The next read is an
    // ordinary one again, although the gateway is still down.
    EXPECT_EQ(canTake(b, &none, &count), QELVA_SOCK_HOST_NOT_FOUND);
    count = 1;
    EXPECT_EQ(canTake(b, &none, &count), QELVA_SUCCESS); // once

    // The same port again, because the registry and the open handles refer to it. The handles are
    // not reopened: they have to connect again by themselves.
    ASSERT_EQ(gateway.start({"1", "2", "16"}, port), port);
    ASSERT_TRUE(eventually([&] { return connected(a) && connected(b); }));
    frame = classicFrame(0x101, {2});
    count = 1;
    ASSERT_EQ(canSend(a, &frame, &count), QELVA_SUCCESS);
    std::vector<FrameRecord> after = readFrames(b, 1);
    ASSERT_EQ(after.size(), 1u);
    // The first frame to arrive is the new one, so the 0x100 whose send was refused during the
    // outage was not kept and delivered late.
    EXPECT_EQ(after[0].id, 0x101u);
}

// ---- nothing lost on close: 10,000 frames, then the sending side closes at once

constexpr int BURST = 10000;

FrameRecord numberedFrame(int n) {
    // Two bytes, high one first, can number up to 65535 frames, enough for BURST: 9999 is 27 0F.
    return classicFrame(0x100, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// Every frame 0..count-1 once, in order.
void expectNumbered(const std::vector<FrameRecord> &frames, int count) {
    // The size check comes first and returns on failure, so the loop does not index past the end.
    // As a fatal check in a helper it leaves only the helper, and the calling test runs on.
    ASSERT_EQ(frames.size(), size_t(count));
    for (int n = 0; n < count; ++n)
        ASSERT_EQ(frames[n].data[0] << 8 | frames[n].data[1], n) << "frame " << n;
}

// Reads numbered frames on a thread, saying how many arrived so far, so
// that a sender can stay within the receiver's queue (the virtual bus drops
// what a slow receiver has no room for, which is not what these tests test).
class NumberedReader {
  public:
    explicit NumberedReader(QelvaHandle handle)
        : thread_([this, handle] {
              std::vector<FrameRecord> frames;
              // Bounds the reading, so that missing frames end in a failed size check and not in
              // an endless loop.
              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (frames.size() < size_t(BURST) && std::chrono::steady_clock::now() < deadline) {
                  FrameRecord buffer[64];
                  int32_t count = 64;
                  QelvaResult result = canRead(handle, buffer, &count, nullptr);
                  // An overrun is remembered and reading goes on; finish() then reports it as the
                  // receiver's fault, apart from frames missing for another reason.
                  if (result == QELVA_MESSAGE_LOST)
                      lost_ = true;
                  if (result != QELVA_SUCCESS)
                      continue;
                  frames.insert(frames.end(), buffer, buffer + count);
                  // Published after each portion because keepUp reads it from the sending thread.
                  // The frames themselves are handed over once, at the end.
                  arrived_ = static_cast<int>(frames.size());
              }
              frames_ = std::move(frames);
          }) {}
    // Waits (bounded) until the receiver is at most `ahead` frames behind `sent`.
    void keepUp(int sent, int ahead) {
        // The result is ignored: when the wait runs out the sender goes on, and any loss shows up
        // in finish().
        eventually([&] { return arrived_ >= sent - ahead; }, 10000);
    }
    // Has to be called before the object is destroyed, since destroying a std::thread that has not
    // been joined ends the program. The join also makes frames_ readable here without a lock.
    void finish() {
        thread_.join();
        EXPECT_FALSE(lost_) << "the test's own receiver overran";
        expectNumbered(frames_, BURST);
    }

  private:
    std::atomic<int> arrived_{0};
    std::atomic<bool> lost_{false};
    std::vector<FrameRecord> frames_;
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread starts using the atomics and frames_ as soon as it is created.
    std::thread thread_;
};

TEST_F(RemoteGateway, APluginHandleClosedRightAfterABurstDeliversEveryFrame) {
    QelvaHandle local = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 4096), QELVA_SUCCESS);
    opened.push_back(local);
    // Single frames and batches of 64. The numbering starts again for each size, so each round has
    // its own reader and its own remote handle.
    for (int32_t batch : {1, 64}) {
        QelvaHandle remote = nullptr;
        // Not added to `opened`, because closing this handle is what the test is about and it
        // happens below.
        ASSERT_EQ(openRemote(REMOTE_VIRTUAL, remote), QELVA_SUCCESS);
        NumberedReader reader(local);
        for (int n = 0; n < BURST; n += batch) {
            FrameRecord frames[64];
            // The last batch may be short: with 64 per batch, 156 full ones carry 9984 frames and
            // 16 remain.
            int32_t count = std::min(batch, BURST - n);
            for (int k = 0; k < count; ++k)
                frames[k] = numberedFrame(n + k);
            ASSERT_EQ(canSend(remote, frames, &count), QELVA_SUCCESS);
            // Keeps the receiver's queue of 4096 from overrunning. After a wait at most 2048 + 64
            // frames are outstanding, since n is the first frame of the batch just sent; 16 more
            // batches add 1024, which makes 3136 before the next wait.
            if ((n / batch) % 16 == 15)
                reader.keepUp(n, 2048);
        }
        EXPECT_EQ(canClose(remote), QELVA_SUCCESS); // at once: every frame confirmed
        reader.finish();
    }
}

TEST_F(RemoteGateway, ThreadsSendingOnOneHandleKeepEachThreadsOrder) {
    // Sends from several threads meet in the plug-in's queue and its writer;
    // pauses now and then make some of them write directly.
    constexpr int THREADS = 4;
    constexpr int EACH = 1000; // all of them fit the receiver's queue
    QelvaHandle local = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 4096), QELVA_SUCCESS);
    opened.push_back(local);
    QelvaHandle remote = open(REMOTE_VIRTUAL);
    std::vector<FrameRecord> arrived;
    // Starts before the senders and is joined after them; `arrived` is read only after that join.
    std::thread reader([&] { arrived = readFrames(local, THREADS * EACH); });
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < EACH; ++n) {
                // The identifier tells the thread, from 0x200 up, and the data its running number.
                FrameRecord frame =
                    classicFrame(0x200 + static_cast<uint32_t>(t), {uint8_t(n >> 8), uint8_t(n)});
                int32_t count = 1;
                EXPECT_EQ(canSend(remote, &frame, &count), QELVA_SUCCESS);
                if (n % 100 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    reader.join();
    ASSERT_EQ(arrived.size(), size_t(THREADS * EACH));
    // One counter per thread. The frames of different threads may interleave in any way, but each
    // thread's numbers must rise by one without a gap.
    int next[THREADS] = {};
    for (const FrameRecord &frame : arrived) {
        int t = static_cast<int>(frame.id - 0x200);
        ASSERT_TRUE(t >= 0 && t < THREADS) << frame.id;
        ASSERT_EQ(frame.data[0] << 8 | frame.data[1], next[t]++) << "thread " << t;
    }
    EXPECT_TRUE(eventually([&] { return statusOf(remote).replyWordB == 0; })); // all confirmed
}

TEST_F(RemoteGateway, AClientThatClosesRightAfterABurstHasEveryFrameOnTheNet) {
    QelvaHandle local = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 4096), QELVA_SUCCESS);
    opened.push_back(local);
    NumberedReader reader(local);
    {
        // The order a session needs: the greeting arrives unasked, then a bus is opened, then raw
        // mode is chosen, each step confirmed before the next. The inner scope matters too, since
        // its end closes the connection.
        LineClient client(port);
        EXPECT_EQ(client.next(), "< hi >");
        client.send("< open qelva16 >");
        EXPECT_EQ(client.next(), "< ok >");
        client.send("< rawmode >");
        EXPECT_EQ(client.next(), "< ok >");
        std::string burst;
        char line[48];
        for (int n = 0; n < BURST; ++n) {
            // Frame 300, for example, becomes `< send 100 2 01 2C >`. The messages follow each
            // other without separators, as their brackets are enough to tell them apart.
            std::snprintf(line, sizeof line, "< send 100 2 %02X %02X >", (n >> 8) & 0xFF, n & 0xFF);
            burst += line;
            if ((n + 1) % 1024 == 0) {
                client.send(burst);
                burst.clear();
                // At most 2048 frames are outstanding after the wait and the next chunk adds 1024,
                // so 3072 stay below the queue's 4096.
                reader.keepUp(n + 1, 2048);
            }
        }
        // The remaining 784 messages, 10000 - 9 * 1024, go out directly before the close, with no
        // wait in between.
        client.send(burst);
    } // closed at once
    reader.finish();
}

TEST_F(RemoteGateway, AGatewayAskedToStopFirstSendsWhatItsClientsAreOwed) {
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva16 >");
    EXPECT_EQ(client.next(), "< ok >");
    client.send("< rawmode >");
    EXPECT_EQ(client.next(), "< ok >");
    QelvaHandle local = nullptr;
    // Opened after the client is in raw mode, so the client is listening before the first numbered
    // frame is on the bus.
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 1024), QELVA_SUCCESS);
    opened.push_back(local);
    int next = 0;
    std::string stray;
    // Counts frames until the connection ends, nothing arrives for the waiting time, or a message
    // is not the expected next frame; that message is kept in `stray`. The main thread reads
    // `next` and `stray` only after the join.
    std::thread reader([&] {
        while (true) {
            std::string message = client.next(5000);
            if (message == "EOF" || message.empty())
                return;
            unsigned a = 0, b = 0;
            // Skips the two parts of the timestamp and reads the data run as two hex bytes.
            // Skipped fields do not count, so a full match returns 2.
            if (std::sscanf(message.c_str(), "< frame 100 %*u.%*u %2x%2x >", &a, &b) != 2 ||
                int(a << 8 | b) != next) {
                stray = message;
                return;
            }
            ++next;
        }
    });
    // Paced so that the gateway's queue never overruns; the last frames are
    // still queued in the gateway when it is told to stop.
    for (int n = 0; n < BURST; n += 50) {
        FrameRecord frames[50];
        for (int k = 0; k < 50; ++k)
            frames[k] = numberedFrame(n + k);
        int32_t count = 50;
        ASSERT_EQ(canSend(local, frames, &count), QELVA_SUCCESS);
        if (n % 1000 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // stop() comes without waiting for the reader, and the frames still queued must reach the
    // client before the end of the connection does. TearDown then finds the gateway no longer
    // running and leaves it alone.
    EXPECT_EQ(gateway.stop(), 0); // at once
    reader.join();
    EXPECT_EQ(stray, "");
    EXPECT_EQ(next, BURST);
}

TEST_F(RemoteGateway, MalformedLinesAreAnsweredWithAnErrorAndTheSessionGoesOn) {
    LineClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< send 123 1 11 >");
    // rfind with position 0 can match only at the start, so a result of 0 means that the reply
    // begins with this text. The wording after it is left open.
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
    // One reply is read per line sent. A line answered twice, or not at all, would shift the
    // replies that follow, and the echo at the end would no longer match.
    for (const char *line : bad) {
        client.send(line);
        EXPECT_EQ(client.next().rfind("< error ", 0), 0u) << line;
    }
    client.send("< " + std::string(400, 'x') + " >");
    EXPECT_EQ(client.next().rfind("< error ", 0), 0u);
    client.send("< echo >");
    EXPECT_EQ(client.next(), "< echo >"); // still served
}

TEST_F(RemoteGateway, AnUnknownBusIsRefusedAndTheConnectionEnds) {
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva3 >"); // not served
    EXPECT_EQ(client.next().rfind("< error ", 0), 0u);
    // Unlike a malformed line, a failed open ends the session after its error reply.
    EXPECT_EQ(client.next(), "EOF");
}

// A raw-mode client of qelva16 (the virtual bus), asking for extensions.
void openRaw(LineClient &client, const std::string &extensions = "") {
    // Takes a fresh connection through greeting, open and raw mode. A failed step is reported but
    // does not stop the calling test.
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva16 >");
    EXPECT_EQ(client.next(), "< ok >");
    client.send("< rawmode >");
    EXPECT_EQ(client.next(), "< ok >");
    if (!extensions.empty()) {
        client.send("< extensions " + extensions + " >");
        // The gateway answers with the words it grants, so this helper fits only extensions that
        // it knows, in the order in which it repeats them.
        EXPECT_EQ(client.next(), "< extensions " + extensions + " >");
    }
}

TEST_F(RemoteGateway, RemoteRequestsAndFdFramesReachOnlyAClientThatAskedForThem) {
    LineClient plain(port);
    LineClient extended(port);
    openRaw(plain);
    openRaw(extended, "rtr fd");
    // What socketcand says to a command it does not know.
    plain.send("< sendrtr 123 2 >");
    EXPECT_EQ(plain.next(), "< error unknown command >");

    QelvaHandle local = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 64), QELVA_SUCCESS);
    opened.push_back(local);
    // Three kinds of frame in one send: a remote request, an FD frame and a classic data frame.
    // The one that both clients may see comes last, so when it is the plain client's first message
    // the other two were left out and not merely late.
    FrameRecordX frames[3] = {};
    frames[0].id = 0x111;
    frames[0].len = REMOTE_FLAG | 2;
    frames[1].id = 0x222;
    frames[1].len = 1;
    frames[1].flags = FRAMEX_FLAG_EXTENDED_LENGTH; // FD, 1 byte
    frames[1].data[0] = 0x5A;
    frames[2].id = 0x333;
    frames[2].len = 1;
    frames[2].data[0] = 0x33;
    int32_t count = 3;
    ASSERT_EQ(canSendX(local, frames, &count), QELVA_SUCCESS);
    // The plain client sees the classic data frame only.
    EXPECT_EQ(plain.next().rfind("< frame 333 ", 0), 0u) << "no rtr, no FD frame as classic";
    std::string rtr = extended.next();
    std::string fd = extended.next();
    std::string data = extended.next();
    EXPECT_EQ(rtr.rfind("< rtr 111 ", 0), 0u) << rtr;
    // Field 04 marks the FD frame without a bitrate switch, matching the single flag set above.
    EXPECT_EQ(fd.rfind("< fdframe 222 04 ", 0), 0u) << fd;
    EXPECT_NE(fd.find(" 5A >"), std::string::npos) << fd;
    EXPECT_EQ(data.rfind("< frame 333 ", 0), 0u) << data;

    // An FD frame from the client reaches the net as one.
    extended.send("< fdsend 444 01 12 00 01 02 03 04 05 06 07 08 09 0A 0B >");
    FrameRecordX received{};
    count = 1;
    ASSERT_EQ(canReadX(local, &received, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(received.id, 0x444u);
    EXPECT_EQ(received.len, 9); // 12 bytes
    EXPECT_EQ(received.flags, FRAMEX_FLAG_EXTENDED_LENGTH | FRAMEX_FLAG_BITRATE_SWITCH);
    EXPECT_EQ(received.data[11], 0x0B);
}

TEST_F(RemoteGateway, RawModeStartsAtTheSwitch) {
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva16 >");
    EXPECT_EQ(client.next(), "< ok >");
    QelvaHandle local = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 64), QELVA_SUCCESS);
    opened.push_back(local);
    FrameRecord before = classicFrame(0x100, {1});
    int32_t count = 1;
    ASSERT_EQ(canSend(local, &before, &count), QELVA_SUCCESS); // crosses the bus in BCM mode
    client.send("< echo >");
    // The echo is the next message, so the frame sent before it was not passed on to a client that
    // has not chosen raw mode.
    EXPECT_EQ(client.next(), "< echo >");
    client.send("< rawmode >");
    EXPECT_EQ(client.next(), "< ok >");
    FrameRecord after = classicFrame(0x200, {2});
    count = 1;
    ASSERT_EQ(canSend(local, &after, &count), QELVA_SUCCESS);
    // The first frame after the switch is 0x200: the earlier 0x100 was dropped and not saved up
    // for later.
    EXPECT_EQ(client.next().rfind("< frame 200 ", 0), 0u);
}

TEST_F(RemoteGateway, RepliesFollowSocketcandsWords) {
    // The lines run in this order on one connection, and later replies depend on earlier ones: the
    // second open is refused because the first succeeded, and that refusal leaves the session
    // usable.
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
    // Needs its own connection, since the failed open ends it.
    LineClient unknown(port);
    EXPECT_EQ(unknown.next(), "< hi >");
    unknown.send("< open can0 >");
    EXPECT_EQ(unknown.next(), "< error could not open bus >");
    EXPECT_EQ(unknown.next(), "EOF");
}

TEST(RemoteGatewayLimits, AClientBeyondTheLimitIsTurnedAway) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--max-clients", "1", "0"});
    ASSERT_NE(port, 0);
    LineClient first(port);
    EXPECT_EQ(first.next(), "< hi >");
    // The first client is still connected, so this one exceeds the limit of one. It gets a reason
    // in place of the greeting, and the first session must go on undisturbed.
    LineClient second(port);
    EXPECT_EQ(second.next(), "< error too many clients >");
    EXPECT_EQ(second.next(), "EOF");
    first.send("< echo >");
    EXPECT_EQ(first.next(), "< echo >");
    EXPECT_EQ(gateway.stop(), 0);
}

TEST(RemoteGatewayLimits, AClosedClientsSlotIsFreeAtOnce) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--max-clients", "1", "0"});
    ASSERT_NE(port, 0);
    int refused = 0;
    for (int session = 0; session < 200; ++session) {
        // Each client is destroyed at the end of its round and the next one connects immediately.
        // With room for one client, a slot released late would make the next greeting a refusal.
        LineClient client(port);
        std::string greeting = client.next();
        refused += greeting == "< hi >" ? 0 : 1;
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

TEST(RemoteGatewayLimits, SilentClientsAreSentAwayAfterTheGreetingTimeout) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--greeting-timeout", "300", "0"});
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<LineClient>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<LineClient>(port));
        EXPECT_EQ(silent.back()->next(), "< hi >");
    }
    for (auto &client : silent) {
        // Waits well beyond the timeout of 300, so a slow machine delays the answer without
        // failing the test.
        EXPECT_EQ(client->next(3000), "< error no bus opened in time >");
        EXPECT_EQ(client->next(3000), "EOF");
    }
    LineClient late(port);
    EXPECT_EQ(late.next(), "< hi >");
    late.send("< open qelva0 >");
    EXPECT_EQ(late.next(), "< ok >");
    // Longer than the greeting timeout, counted from after the open: the limit applies until a bus
    // is open and not to the session as a whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // an open bus has no limit
    late.send("< echo >");
    EXPECT_EQ(late.next(), "< echo >");
    EXPECT_EQ(gateway.stop(), 0);
}

TEST(RemoteGatewayLimits, TheIdleTimeoutEndsASessionThatSaysNothing) {
    GatewayProcess gateway;
    uint16_t port = gateway.start({"--idle-timeout", "300", "0"});
    ASSERT_NE(port, 0);
    LineClient client(port);
    EXPECT_EQ(client.next(), "< hi >");
    client.send("< open qelva0 >");
    EXPECT_EQ(client.next(), "< ok >");
    // Three pauses of 150 ms make 450, more than the timeout of 300, while each one stays below
    // it. The session lasts only if each message starts the time anew.
    for (int i = 0; i < 3; ++i) { // speaking keeps it
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        client.send("< echo >");
        EXPECT_EQ(client.next(), "< echo >");
    }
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
    // The change of user happens in a child because it cannot be undone; the test process has to
    // stay root for what follows.
    pid_t child = fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string seen = "setuid failed";
        // The group is changed first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            LineClient client(port);
            seen = client.next();
            // After a refusal the connection must also end. The second read happens only in that
            // case, since a greeted client would wait for a message in vain.
            if (seen == "< error access denied >" && client.next() != "EOF")
                seen += " (not closed)";
        }
        ssize_t written = ::write(channel[1], seen.data(), seen.size());
        // _exit skips the static destructors and the rest of the test program, which belong to the
        // parent; the child must not clean up the shared runtime directory or report tests.
        _exit(written == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string seen;
    char chunk[256];
    ssize_t got = 0;
    // read returns 0 once no write end is open, so the parent's copy had to be closed above;
    // otherwise this loop would wait on itself.
    while ((got = ::read(channel[0], chunk, sizeof chunk)) > 0)
        seen.append(chunk, static_cast<size_t>(got));
    ::close(channel[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie. Its status is not judged, since
    // the text it sent tells the outcome.
    waitpid(child, &status, 0);
    return seen;
}

TEST(RemoteGatewayAccess, AnotherUserIsRefusedUnlessInTheNamedGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user (nobody)";
    GatewayProcess gateway;
    uint16_t port = gateway.start({"0"});
    ASSERT_NE(port, 0);
    EXPECT_EQ(greetingForAnotherUser(port), "< error access denied >");
    LineClient own(port); // the gateway's own user
    EXPECT_EQ(own.next(), "< hi >");
    EXPECT_EQ(gateway.stop(), 0);

    // A second gateway with the same served net but a permitted group, so the changed answer comes
    // from the option alone.
    GatewayProcess shared;
    port = shared.start({"--group", "nogroup", "0"}); // nobody's group
    ASSERT_NE(port, 0);
    EXPECT_EQ(greetingForAnotherUser(port), "< hi >");
    EXPECT_EQ(shared.stop(), 0);
}

TEST(RemoteGatewayAccess, ListeningBeyondThisMachineIsRefused) {
    for (const char *address : {"0.0.0.0:0", "[::]:0"}) {
        std::string command = std::string(QELVA_TOOL_FILE) + " gateway --listen " + address +
                              " 0 2>/dev/null </dev/null >/dev/null";
        int status = std::system(command.c_str());
        // std::system returns a wait status, and the exit code may be taken from it only after a
        // normal exit.
        ASSERT_TRUE(WIFEXITED(status)) << address;
        EXPECT_EQ(WEXITSTATUS(status), 1) << address; // refused before listening
    }
}

TEST(RemoteGatewayBeacon, AnnouncesItsBusesToTheLoopbackAddress) {
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is zero, so the system picks a free one, and getsockname reads back
    // which. Binding before the gateway starts means that the first announcement already has a
    // receiver.
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length);
    GatewayProcess gateway;
    uint16_t port = gateway.start(
        {"--beacon", "--beacon-port", std::to_string(ntohs(address.sin_port)), "0", "3"});
    ASSERT_NE(port, 0);
    pollfd entry{receiver, POLLIN, 0};
    ASSERT_GT(poll(&entry, 1, 5000), 0);
    // One byte less than the buffer is received, which keeps a NUL behind the text; the string
    // below is built from the received length anyway.
    char datagram[2048] = {};
    ssize_t got = ::recv(receiver, datagram, sizeof datagram - 1, 0);
    ::close(receiver);
    ASSERT_GT(got, 0);
    std::string text(datagram, static_cast<size_t>(got));
    EXPECT_EQ(text.rfind("<CANBeacon name=\"", 0), 0u) << text;
    // The announced port must be the one the gateway accepts clients on, as returned by start, and
    // not the port the beacon is sent to.
    EXPECT_NE(text.find("<URL>can://127.0.0.1:" + std::to_string(port) + "</URL>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<Bus name=\"qelva0\"/><Bus name=\"qelva3\"/>"), std::string::npos) << text;
    EXPECT_EQ(gateway.stop(), 0);
}

} // namespace
