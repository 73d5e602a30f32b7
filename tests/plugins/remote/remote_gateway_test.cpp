// The remote plug-in against the project's gateway running in another
// process (serving loopback nets and a virtual net of this machine). The
// gateway's own answers to a client are in tests/tools/gateway.
#include "gateway_process.h"
#include "line_client.h"
#include "remote_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace qelva::test;

// Drives remote handles, and raw line clients, through a gateway in another process and checks
// delivery, order, timestamps, recovery and closing. The fixture first starts the gateway and then
// writes a registry that points this process's remote nets at its port, so the registry has to be
// in place before a net is opened. Frames travel from a handle through the gateway to a bus and
// are read on another remote handle, on a virtual net opened directly here, or on a raw client.
// The burst tests put a running number into two data bytes, high byte first, so a lost, doubled or
// swapped frame shows as a wrong number.
constexpr uint32_t NET_A = 1;
constexpr uint32_t NET_B = 2;
constexpr uint32_t REMOTE_VIRTUAL = 3; // the gateway's qelva16
constexpr uint32_t VIRTUAL_NET = 16;   // the same bus, opened here

// Set before any virtual net is opened (gateway_fixture.h).
const bool virtualNamespaceSet = useOwnVirtualNamespace();

// The gateway's fixture, with this process's remote nets pointing at it.
class RemoteGateway : public GatewayFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(virtualNamespaceSet);
        GatewayFixture::SetUp();
        // An ASSERT failing in the base SetUp returns from that function alone. Without this check
        // the registry would be written even though the gateway had not come up.
        if (HasFatalFailure())
            return;
        // NET_A and NET_B name the same bus, qelva1, so what one handle sends the other receives.
        ASSERT_TRUE(writeRemoteRegistry({{NET_A, "127.0.0.1", port, "qelva1"},
                                         {NET_B, "127.0.0.1", port, "qelva1"},
                                         {REMOTE_VIRTUAL, "127.0.0.1", port, "qelva16"}}));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // open the test therefore goes on with the handle as openRemote left it.
    QelvaHandle open(uint32_t net) {
        QelvaHandle handle = nullptr;
        EXPECT_EQ(openRemote(net, handle), QELVA_SUCCESS);
        opened.push_back(handle);
        return handle;
    }
};

TEST_F(RemoteGateway, FramesCrossTheGatewayBothWaysInEveryFormat) {
    // Two nets of this process reach one loopback bus behind the gateway.
    QelvaHandle a = open(NET_A);
    QelvaHandle b = open(NET_B);
    // The three records cover an 11-bit identifier with data, a 29-bit one without data, and the
    // highest 11-bit identifier with all eight bytes.
    FrameRecord classic[3] = {classicFrame(0x123, {1, 2, 3}),
                              classicFrame(EXTENDED_ID_FLAG | 0x1ABCDEF0, {}),
                              classicFrame(0x7FF, {8, 7, 6, 5, 4, 3, 2, 1})};
    int32_t count = 3;
    ASSERT_EQ(canSend(a, classic, &count), QELVA_SUCCESS);
    FrameRecordT timed[3];
    count = 0;
    // One read may return fewer frames than asked for, so the loop appends at timed + count until
    // three are there. If the first read gives 2, the next asks for 1 and writes to timed[2]. A
    // timeout adds nothing and uses up one of the 20 attempts.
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
        EXPECT_EQ(std::memcmp(timed[i].data, classic[i].data, classic[i].len), 0);
    }
    // The gateway's timestamps: the loopback's send times, in order.
    uint64_t first = static_cast<uint64_t>(timed[0].timestampHigh) << 32 | timed[0].timestampLow;
    // The 64-bit timestamp is split over two 32-bit fields; the high half must be widened before
    // the shift.
    uint64_t last = static_cast<uint64_t>(timed[2].timestampHigh) << 32 | timed[2].timestampLow;
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, last);

    FrameRecordX extended{};
    extended.id = 0x321;
    // A remote request carries its flag in the length field, next to the requested length of 2.
    extended.len = REMOTE_FLAG | 2;
    count = 1;
    ASSERT_EQ(canWriteX(b, &extended, &count, nullptr), QELVA_SUCCESS);
    FrameRecordX received{};
    count = 1;
    // This is the first read on a, so getting 0x321 here also shows that a's own three frames did
    // not come back to it.
    ASSERT_EQ(canReadX(a, &received, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(received.id, 0x321u);
    EXPECT_EQ(received.len, REMOTE_FLAG | 2);
    EXPECT_TRUE(eventually([&] { return statusOf(a).replyWordB == 0; })); // all confirmed
}

TEST_F(RemoteGateway, AVirtualNetOfThisMachineIsReachedThroughTheGatewayWithItsTimestamps) {
    QelvaHandle remote = open(REMOTE_VIRTUAL);
    QelvaHandle local = nullptr;
    QelvaHandle witness = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 1024), QELVA_SUCCESS);
    opened.push_back(local);
    // The witness receives the frames of both other parties, outbound and inbound. It supplies the
    // bus's own timestamps to compare with those that come through the gateway.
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
    ASSERT_EQ(canReadT(witness, &seenHere, &count, nullptr), QELVA_SUCCESS); // outbound
    count = 1;
    // The second read overwrites the outbound frame, so seenHere now holds the inbound one, the
    // same frame that the remote handle reads below.
    ASSERT_EQ(canReadT(witness, &seenHere, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(seenHere.id, 0x7E8u);
    count = 1;
    ASSERT_EQ(canReadT(remote, &seenRemotely, &count, nullptr), QELVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(seenRemotely.id, 0x7E8u);
    // Signed, because the differences taken below may be negative before llabs.
    auto stamp = [](const FrameRecordT &record) {
        return static_cast<int64_t>(static_cast<uint64_t>(record.timestampHigh) << 32 |
                                    record.timestampLow);
    };
    // The gateway sends wall-clock time, as socketcand does: the bus's
    // timestamp plus one fixed offset.
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Timestamps are in microseconds, so this allows two seconds between the stamp and the local
    // clock.
    EXPECT_LT(std::llabs(stamp(seenRemotely) - now), 2000000);
    FrameRecord later = classicFrame(0x7E8, {0x07});
    count = 1;
    // Puts a known minimum distance between the two inbound frames: 50 ms, or 50000 in timestamp
    // units.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(canSend(local, &later, &count), QELVA_SUCCESS);
    FrameRecordT laterHere{};
    FrameRecordT laterRemotely{};
    count = 1;
    ASSERT_EQ(canReadT(witness, &laterHere, &count, nullptr), QELVA_SUCCESS);
    count = 1;
    ASSERT_EQ(canReadT(remote, &laterRemotely, &count, nullptr), QELVA_SUCCESS);
    // Subtracting two stamps of the same side removes the fixed offset: (later + D) - (earlier +
    // D) is the plain interval. The two steps can therefore be compared although the clocks
    // differ.
    int64_t stepHere = stamp(laterHere) - stamp(seenHere);
    int64_t stepRemotely = stamp(laterRemotely) - stamp(seenRemotely);
    EXPECT_GE(stepHere, 50000);
    EXPECT_LT(std::llabs(stepRemotely - stepHere), 2000); // the bus's own intervals
}

TEST_F(RemoteGateway, SeveralClientsSendAtOnceAndEachReceivesTheOthersFramesInOrder) {
    // Four handles of this process, four clients of the gateway, one bus.
    constexpr int CLIENTS = 4;
    constexpr int FRAMES = 400;
    // Replaces the fixture's registry with nets 8 to 11, all on the gateway's qelva1.
    std::vector<RemoteNet> nets;
    for (uint32_t i = 0; i < CLIENTS; ++i)
        nets.push_back({8 + i, "127.0.0.1", port, "qelva1"});
    ASSERT_TRUE(writeRemoteRegistry(nets));
    QelvaHandle handles[CLIENTS];
    for (int i = 0; i < CLIENTS; ++i) {
        // Each handle is owed 3 * 400 = 1200 frames, so a queue of 4096 holds them all even if its
        // reader thread starts late.
        ASSERT_EQ(openRemote(8 + static_cast<uint32_t>(i), handles[i], 4096), QELVA_SUCCESS);
        opened.push_back(handles[i]);
    }
    std::vector<std::vector<FrameRecord>> received(CLIENTS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; ++i) {
        threads.emplace_back([&, i] {
            // FRAMES must stay a multiple of 8, as full batches are sent: 400 frames are 50
            // batches.
            for (int n = 0; n < FRAMES; n += 8) {
                FrameRecord batch[8];
                // The identifier tells the sender and the data its running number. Handle 0 sends
                // 0x100 and handle 3 sends 0x400; number 300 travels as 01 2C.
                for (int k = 0; k < 8; ++k)
                    batch[k] = classicFrame(0x100 * (i + 1), {static_cast<uint8_t>((n + k) >> 8),
                                                              static_cast<uint8_t>(n + k)});
                int32_t count = 8;
                EXPECT_EQ(canSend(handles[i], batch, &count), QELVA_SUCCESS);
            }
        });
        // Each reader writes its own element of received, which was sized beforehand, so no lock
        // is needed; the joins below come before the results are looked at. The index is captured
        // by value because the loop changes it.
        threads.emplace_back(
            [&, i] { received[i] = readFrames(handles[i], (CLIENTS - 1) * FRAMES); });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < CLIENTS; ++i) {
        ASSERT_EQ(received[i].size(), size_t((CLIENTS - 1) * FRAMES)) << i;
        // Indexed by sender number, 1 to 4; entry 0 stays unused.
        int next[CLIENTS + 1] = {};
        for (const FrameRecord &frame : received[i]) {
            // 0x300 / 0x100 gives sender 3. The sender i + 1 is the receiving handle itself, whose
            // own frames must not appear.
            int sender = static_cast<int>(frame.id / 0x100);
            ASSERT_TRUE(sender >= 1 && sender <= CLIENTS && sender != i + 1) << frame.id;
            // Frames of different senders may interleave freely, so each sender has its own
            // counter and its order is checked apart from the others.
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
    // A frame that gets through first shows that both connections worked before the gateway goes
    // away.
    ASSERT_EQ(readFrames(b, 1).size(), 1u);

    gateway.stop(true);
    // Waits until both handles have noticed the loss, since the result codes checked next depend
    // on it.
    ASSERT_TRUE(eventually([&] { return !connected(a) && !connected(b); }));
    count = 1;
    // The loss is reported per handle by the call that meets it: here by a send on a, below by a
    // take on b.
    EXPECT_EQ(canSend(a, &frame, &count), QELVA_SOCK_HOST_NOT_FOUND);
    FrameRecord none{};
    count = 1;
    EXPECT_EQ(canTake(b, &none, &count), QELVA_SOCK_HOST_NOT_FOUND);
    count = 1;
    EXPECT_EQ(canTake(b, &none, &count), QELVA_SUCCESS); // once

    // The restart has to use the same port, because the registry names it. The handles are not
    // reopened; they must connect again by themselves.
    ASSERT_EQ(gateway.start({"1", "2", "16"}, port), port);
    ASSERT_TRUE(eventually([&] { return connected(a) && connected(b); }));
    frame = classicFrame(0x101, {2});
    count = 1;
    ASSERT_EQ(canSend(a, &frame, &count), QELVA_SUCCESS);
    std::vector<FrameRecord> after = readFrames(b, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, 0x101u);
}

// ---- nothing lost on close: 10,000 frames, then the sending side closes at once

constexpr int BURST = 10000;

// Two bytes are enough for numbers up to 65535. The last frame of a burst, 9999, is 0x270F and
// travels as 27 0F.
FrameRecord numberedFrame(int n) {
    return classicFrame(0x100, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// Every frame 0..count-1 once, in order.
void expectNumbered(const std::vector<FrameRecord> &frames, int count) {
    // Must end the check on a wrong size, since the loop below indexes up to count.
    ASSERT_EQ(frames.size(), size_t(count));
    for (int n = 0; n < count; ++n)
        ASSERT_EQ(frames[n].data[0] << 8 | frames[n].data[1], n) << "frame " << n;
}

// Reads numbered frames on a thread, saying how many arrived so far, so
// that a sender can stay within the receiver's queue (the virtual bus drops
// what a slow receiver has no room for, which is not what these tests test).
class NumberedReader {
  public:
    // The thread starts in the constructor and uses the other members through this. They are
    // declared before thread_ and so exist by then; keep thread_ last.
    explicit NumberedReader(QelvaHandle handle)
        : thread_([this, handle] {
              std::vector<FrameRecord> frames;
              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (frames.size() < size_t(BURST) && std::chrono::steady_clock::now() < deadline) {
                  FrameRecord buffer[64];
                  int32_t count = 64;
                  QelvaResult result = canRead(handle, buffer, &count, nullptr);
                  // A lost frame is noted and reading goes on, so finish() can tell an overrun of
                  // this receiver from a frame lost on the way.
                  if (result == QELVA_MESSAGE_LOST)
                      lost_ = true;
                  if (result != QELVA_SUCCESS)
                      continue;
                  frames.insert(frames.end(), buffer, buffer + count);
                  // Only the number is shared while the thread runs. The frames stay in a local
                  // vector until the loop is over.
                  arrived_ = static_cast<int>(frames.size());
              }
              frames_ = std::move(frames);
          }) {}
    // Waits (bounded) until the receiver is at most `ahead` frames behind `sent`.
    void keepUp(int sent, int ahead) {
        // With sent 4096 and ahead 2048 this waits until 2048 frames have arrived. Running out of
        // time is not reported here.
        eventually([&] { return arrived_ >= sent - ahead; }, 10000);
    }
    void finish() {
        // The join must come first: frames_ is not protected and is filled just before the thread
        // ends. It must also happen before the object is destroyed, as destroying a joinable
        // std::thread terminates the process.
        thread_.join();
        EXPECT_FALSE(lost_) << "the test's own receiver overran";
        expectNumbered(frames_, BURST);
    }

  private:
    std::atomic<int> arrived_{0};
    std::atomic<bool> lost_{false};
    std::vector<FrameRecord> frames_;
    std::thread thread_;
};

TEST_F(RemoteGateway, APluginHandleClosedRightAfterABurstDeliversEveryFrame) {
    QelvaHandle local = nullptr;
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 4096), QELVA_SUCCESS);
    opened.push_back(local);
    // Runs once with single frames and once with batches of 64. The last batch of the second run
    // is short: 156 * 64 = 9984, which leaves 16.
    for (int32_t batch : {1, 64}) {
        QelvaHandle remote = nullptr;
        ASSERT_EQ(openRemote(REMOTE_VIRTUAL, remote), QELVA_SUCCESS);
        NumberedReader reader(local);
        for (int n = 0; n < BURST; n += batch) {
            FrameRecord frames[64];
            int32_t count = std::min(batch, BURST - n);
            for (int k = 0; k < count; ++k)
                frames[k] = numberedFrame(n + k);
            ASSERT_EQ(canSend(remote, frames, &count), QELVA_SUCCESS);
            // Checks every 16th batch. With batches of 64 the receiver can fall behind by 2048,
            // the batch just sent and 16 more, 3136 frames in all, which stays within its queue of
            // 4096.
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
    // Reads alongside the senders, so that arrival and sending overlap.
    std::thread reader([&] { arrived = readFrames(local, THREADS * EACH); });
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < EACH; ++n) {
                // The identifier names the thread, 0x200 to 0x203, and the data holds that
                // thread's own running number.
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
    // The threads' frames may mix in any way; what has to hold is the order within each thread.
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
        // The client lives in this block alone, while the reader outside outlives it and collects
        // what is still under way. The greeting and the two answers are awaited in turn, so the
        // burst starts in raw mode.
        LineClient client(port);
        EXPECT_EQ(client.next(), "< hi >");
        client.send("< open qelva16 >");
        EXPECT_EQ(client.next(), "< ok >");
        client.send("< rawmode >");
        EXPECT_EQ(client.next(), "< ok >");
        std::string burst;
        char line[48];
        for (int n = 0; n < BURST; ++n) {
            std::snprintf(line, sizeof line, "< send 100 2 %02X %02X >", (n >> 8) & 0xFF, n & 0xFF);
            burst += line;
            // Lines go out 1024 at a time. With at most 2048 frames outstanding before the next
            // piece, the receiver's queue of 4096 is not overrun; the last 784 lines are sent
            // after the loop.
            if ((n + 1) % 1024 == 0) {
                client.send(burst);
                burst.clear();
                reader.keepUp(n + 1, 2048);
            }
        }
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
    ASSERT_EQ(openRemote(VIRTUAL_NET, local, 1024), QELVA_SUCCESS);
    opened.push_back(local);
    int next = 0;
    std::string stray;
    // Stops at the end of the connection, at an empty message or at the first unexpected line,
    // which is kept in stray for the check below.
    std::thread reader([&] {
        while (true) {
            std::string message = client.next(5000);
            if (message == "EOF" || message.empty())
                return;
            unsigned a = 0, b = 0;
            // The timestamp is matched but not stored, so two converted fields mean a full match.
            // "27 0F" and "270F" both give 9999, because %x skips leading blanks.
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
        // Pauses ten times over the burst, once per 1000 frames.
        if (n % 1000 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The reader is still running, so the gateway can hand over its queue while it shuts down.
    EXPECT_EQ(gateway.stop(), 0); // at once
    // next and stray are plain variables of the reader thread and may be read once it has ended.
    reader.join();
    EXPECT_EQ(stray, "");
    EXPECT_EQ(next, BURST);
}

} // namespace
