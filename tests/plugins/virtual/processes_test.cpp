// Several processes on one net: frames between them, filters, listen-only,
// and a sender killed in the middle of a burst while the others go on.
#include "virtual_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <utility>

namespace qelva::test {
namespace {

// Shares the fixture with the other suites; the tests here add helper processes, driven through
// Peer by the lines they print.
class Processes : public VirtualBus {};

// Two handles in different processes receive the same burst from a third process. Both are open
// before the sender starts, since a late one would miss the first frames.
TEST_F(Processes, TwoProcessesExchangeFramesBothWays) {
    constexpr uint32_t NET = 10;
    QelvaHandle mine = openReceiver(NET, 0, 4096);
    Peer receiver({"receive", std::to_string(NET), "1000"});
    ASSERT_EQ(receiver.readLine(), "ready");
    Peer sender({"send", std::to_string(NET), "0x100", "1000", "16"});
    ASSERT_EQ(sender.readLine(), "ready");
    EXPECT_EQ(sender.readLine(), "sent");
    EXPECT_EQ(receiver.readLine(), "got 1000");
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(receiver.wait(), 0);

    // This process saw the same 1000 frames, in order, with nothing lost.
    std::vector<FrameRecord> got(1000);
    int32_t total = 0;
    // A read may return fewer frames than asked for, so the loop asks for the rest. The queue of
    // 4096 has held all 1000 since the sender ended.
    while (total < 1000) {
        int32_t n = 1000 - total;
        ASSERT_EQ(canRead(mine, got.data() + total, &n, nullptr), QELVA_SUCCESS);
        total += n;
    }
    for (int32_t i = 0; i < total; ++i) {
        // The sender goes round eight identifiers: frame 9 has 0x101. The counter, not the
        // identifier, proves the order.
        EXPECT_EQ(got[static_cast<size_t>(i)].id, 0x100u + static_cast<uint32_t>(i) % 8);
        EXPECT_EQ(counterOf(got[static_cast<size_t>(i)]), static_cast<uint32_t>(i));
    }
    StatusRecord status{};
    ASSERT_EQ(canStatus(mine, &status), QELVA_SUCCESS);
    // Nothing is left in the queue and nothing was dropped.
    EXPECT_EQ(status.replyWordA, 0);
    EXPECT_EQ(status.replyComposite, 0u);
}

TEST_F(Processes, EightProcessesEachSeeEveryOtherSender) {
    constexpr uint32_t NET = 11;
    constexpr int SENDERS = 4, RECEIVERS = 4;
    constexpr uint32_t EACH = 500;
    // This process opens no handle on the net, so the test enters it in the fixture's list itself.
    nets.push_back(NET);
    std::vector<std::unique_ptr<Peer>> receivers, senders;
    // All receivers report ready before the first sender starts, so each can count the full 4 *
    // 500 = 2000 frames.
    for (int r = 0; r < RECEIVERS; ++r) {
        receivers.push_back(std::make_unique<Peer>(std::vector<std::string>{
            "receive", std::to_string(NET), std::to_string(SENDERS * EACH)}));
        ASSERT_EQ(receivers.back()->readLine(), "ready");
    }
    // The first identifiers lie 8 apart (0x200, 0x208, 0x210, 0x218), so the senders' ranges of
    // eight do not overlap.
    for (int s = 0; s < SENDERS; ++s) {
        senders.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"send", std::to_string(NET), std::to_string(0x200 + 8 * s),
                                     std::to_string(EACH), s % 2 ? "1" : "16"}));
        ASSERT_EQ(senders.back()->readLine(), "ready");
    }
    for (auto &sender : senders) {
        EXPECT_EQ(sender->readLine(), "sent");
        EXPECT_EQ(sender->wait(), 0);
    }
    for (auto &receiver : receivers) {
        EXPECT_EQ(receiver->readLine(), "got " + std::to_string(SENDERS * EACH));
        EXPECT_EQ(receiver->wait(), 0);
    }
}

TEST_F(Processes, ListenOnlyProcessCannotSend) {
    constexpr uint32_t NET = 12;
    // Open before the peer tries to send, so a frame that got out would be in this queue; the take
    // at the end finds none.
    QelvaHandle mine = openReceiver(NET, 0, 16, 0);
    Peer listener({"listen", std::to_string(NET)});
    EXPECT_EQ(listener.readLine(), "send 0xe0000018 count 0");
    EXPECT_EQ(listener.wait(), 0);
    FrameRecord record{};
    int32_t n = 1;
    EXPECT_EQ(canTake(mine, &record, &n), QELVA_SUCCESS);
    EXPECT_EQ(n, 0);
}

TEST_F(Processes, FilterAndOwnReceptionOfAnotherProcess) {
    constexpr uint32_t NET = 14;
    QelvaHandle mine = openReceiver(NET, 0, 64, 2000);
    Peer filtered({"filtered", std::to_string(NET)});
    ASSERT_EQ(filtered.readLine(), "ready");
    EXPECT_EQ(filtered.readLine(), "own");
    FrameRecord theirs{};
    int32_t n = 1;
    // Takes the peer's own frame off the queue and proves that own reception does not keep it from
    // other handles.
    ASSERT_EQ(canRead(mine, &theirs, &n, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(theirs.id, 0x555u); // the others see its frame too
    // Only frames 2 and 5 are the standard 0x555. The neighbours 0x100 and 0x556 and the extended
    // 0x555 must be kept out, which makes the peer's count 2.
    FrameRecord sent[] = {frame(0x100, 1), frame(0x555, 2), frame(0x556, 3),
                          frame(0x555 | EXTENDED_ID_FLAG, 4), frame(0x555, 5)};
    n = 5;
    QelvaHandle sender = open(NET);
    ASSERT_EQ(canSend(sender, sent, &n), QELVA_SUCCESS);
    EXPECT_EQ(filtered.readLine(), "others 2"); // it saw no other identifier
    EXPECT_EQ(filtered.wait(), 0);
}

// Collects a burst in three stages: while it is being sent, right after the kill, and after
// another sender has used the net. The counters then show whether frames were lost, repeated or
// reordered.
TEST_F(Processes, SenderKilledMidBurstBlocksNobodyAndLosesNothingAccepted) {
    constexpr uint32_t NET = 13;
    QelvaHandle mine = openReceiver(NET, 0, 4096, 2000);
    Peer burst({"burst", std::to_string(NET), "0x321"});
    ASSERT_EQ(burst.readLine(), "ready");
    ASSERT_EQ(burst.readLine(), "sending");
    // Take while it sends, then kill it at whatever point it has reached.
    std::vector<FrameRecord> got;
    FrameRecord records[256];
    // Appends batches to got until a call fails, brings nothing, or got exceeds the limit. The
    // limit is tested after a batch is added, so got can pass it by up to 256 records.
    auto drain = [&](bool waitForMore, size_t limit) {
        for (;;) {
            int32_t n = 256;
            QelvaResult result =
                waitForMore ? canRead(mine, records, &n, nullptr) : canTake(mine, records, &n);
            // A loss report does not end the collecting, because the frames still queued come with
            // the next call.
            if (result == QELVA_MESSAGE_LOST)
                continue; // counted below
            if (result != QELVA_SUCCESS || n == 0)
                return result;
            got.insert(got.end(), records, records + n);
            if (got.size() > limit)
                return result;
        }
    };
    drain(true, 20000);
    burst.kill();
    // Minus 9 stands for an end by signal 9, SIGKILL, so the peer had no chance to close its
    // handle.
    EXPECT_EQ(burst.wait(), -9);
    // SIZE_MAX is out of reach, so this runs until the queue is empty.
    drain(false, SIZE_MAX);
    StatusRecord status{};
    ASSERT_EQ(canStatus(mine, &status), QELVA_SUCCESS);
    // Noted before the second sender starts; the same count at the end means that nothing was
    // dropped since.
    uint32_t droppedOfBurst = status.replyComposite;

    // The bus goes on: another process sends, and this one receives the
    // rest of the burst (frames the killed sender had queued go out first),
    // then the other sender's frames.
    Peer sender({"send", std::to_string(NET), "0x10", "100", "16"});
    ASSERT_EQ(sender.readLine(), "ready");
    EXPECT_EQ(sender.readLine(), "sent");
    EXPECT_EQ(sender.wait(), 0);
    drain(false, SIZE_MAX);

    // Every frame that reached this handle is there, in order, none twice;
    // what did not fit was counted as dropped, and the other sender's frames
    // all arrived.
    ASSERT_EQ(canStatus(mine, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.replyComposite, droppedOfBurst);
    // The second sender adds exactly 100 frames, so more than 100 proves that some of the burst is
    // there too.
    ASSERT_GT(got.size(), 100u);
    uint32_t next = 0, gaps = 0, others = 0;
    for (const FrameRecord &record : got) {
        if (record.id != 0x321u) {
            // Clearing the low three bits maps the sender's eight identifiers, 0x10 to 0x17, to
            // 0x10.
            EXPECT_EQ(record.id & ~7u, 0x10u);
            EXPECT_EQ(counterOf(record), others++);
            continue;
        }
        ASSERT_EQ(others, 0u) << "a burst frame after the other sender's";
        uint32_t counter = counterOf(record);
        // next is one past the last counter seen, so a repeated or late frame fails here, while a
        // jump forward counts as a gap: 0, 1, 5 gives a gap of 3.
        ASSERT_GE(counter, next);
        gaps += counter - next;
        next = counter + 1;
    }
    EXPECT_EQ(others, 100u);
    EXPECT_LE(gaps, droppedOfBurst); // the rest were dropped after the last one received
}

} // namespace
} // namespace qelva::test

namespace qelva::test {
namespace {

// The frames of a peer, without the events; the bit rate now.
std::vector<FrameRecord> framesOf(QelvaHandle handle, size_t wanted, uint32_t &bitrate) {
    std::vector<FrameRecord> got;
    FrameRecord records[64];
    // The bound on reads ends the loop even if only events keep coming. Whole batches are kept, so
    // got can hold more than wanted, which the caller's exact size check would show.
    for (int reads = 0; got.size() < wanted && reads < 200; ++reads) {
        int32_t n = 64;
        if (canRead(handle, records, &n, nullptr) != QELVA_SUCCESS)
            break;
        for (int32_t i = 0; i < n; ++i)
            if (!QELVA_IS_EVENT_ID(records[i].id))
                got.push_back(records[i]);
    }
    // Read after the frames have been collected.
    QelvaVirtualStats stats{};
    EXPECT_EQ(canIoctl(handle, QELVA_VIRTUAL_CMD_STATS, &stats), QELVA_SUCCESS);
    bitrate = stats.bitrate;
    return got;
}

// The peer sets 125000, fills its transmit queue and leaves at once. Its frames must still arrive,
// and the net must go back to the standing bit rate, or to 0 without one.
TEST_F(Processes, FramesSentJustBeforeCloseReachTheBusAndAProgramsOwnBitRateLeavesWithIt) {
    constexpr uint32_t NET = 15;
    constexpr uint32_t COUNT = 16; // the peer's whole transmit queue
    QelvaHandle mine = openReceiver(NET, 0, 256, 2000);
    struct Case {
        const char *what;
        uint32_t standing; // 0: none
        uint32_t after;    // the bit rate once the peer has left
    } cases[] = {{"no standing bit rate", 0, 0}, {"a standing bit rate", 250000, 250000}};
    // The order of the cases matters: the standing bit rate is never cleared here, so the case
    // without one has to run first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.standing) {
            QelvaBaudrateX standing{0, c.standing, 0, {}};
            ASSERT_EQ(canIoctl(mine, QELVA_VIRTUAL_CMD_STANDING_BAUDRATE_X, &standing),
                      QELVA_SUCCESS);
        }
        Peer peer({"rateclose", std::to_string(NET), "125000", std::to_string(COUNT)});
        EXPECT_EQ(peer.readLine(), "sent");
        EXPECT_EQ(peer.wait(), 0);
        uint32_t bitrate = 0;
        std::vector<FrameRecord> got = framesOf(mine, COUNT, bitrate);
        // Stops the test on a short result, before the loop below indexes past the end of got.
        ASSERT_EQ(got.size(), COUNT) << "frames accepted before close were lost";
        for (uint32_t i = 0; i < COUNT; ++i)
            EXPECT_EQ(counterOf(got[i]), i);
        EXPECT_EQ(bitrate, c.after);
    }
}

TEST_F(Processes, AKilledProgramsOwnBitRateLeavesWithIt) {
    constexpr uint32_t NET = 0;
    Peer holder({"hold", std::to_string(NET), "500000"});
    ASSERT_EQ(holder.readLine(), "ready");
    // This handle sets no bit rate itself, so the 500000 it sees is the peer's, and it keeps the
    // net in use after the peer's death.
    QelvaHandle mine = open(NET);
    QelvaVirtualStats stats{};
    ASSERT_EQ(canIoctl(mine, QELVA_VIRTUAL_CMD_STATS, &stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.bitrate, 500000u);
    holder.kill();
    EXPECT_EQ(holder.wait(), -9);
    open(NET); // an open notices the dead program
    ASSERT_EQ(canIoctl(mine, QELVA_VIRTUAL_CMD_STATS, &stats), QELVA_SUCCESS);
    EXPECT_EQ(stats.bitrate, 0u);
}

TEST_F(Processes, LinkCommandSetsAStandingBitRateThatOutlivesIt) {
    constexpr uint32_t NET = 29;
    QelvaHandle mine = openReceiver(NET, 0, 256, 0);
    // Runs the link command in a shell and returns its exit status, or -1 if it did not exit
    // normally, which matches neither the 0 nor the 2 expected below.
    auto link = [](const std::string &words) {
        std::string command = std::string(QELVA_PROGRAM) + " link " + words + " >/dev/null";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Asks twice, through the handle's bit-rate call and through the net's statistics. The result
    // is a snapshot, so it is called again after each change.
    auto current = [&] {
        QelvaBaudrateX value{};
        EXPECT_EQ(canGetBaudrateX(mine, &value), QELVA_SUCCESS);
        QelvaVirtualStats stats{};
        EXPECT_EQ(canIoctl(mine, QELVA_VIRTUAL_CMD_STATS, &stats), QELVA_SUCCESS);
        return std::make_pair(value, stats.bitrate);
    };
    std::string net = "qelva" + std::to_string(NET);
    // The command's process has ended by the time its status is back, so the values read next have
    // outlived it.
    ASSERT_EQ(link("set " + net + " bitrate 500000 dbitrate 2000000 fd on"), 0);
    auto [value, bitrate] = current();
    EXPECT_EQ(bitrate, 500000u);
    EXPECT_EQ(value.mode, 1u);
    EXPECT_EQ(value.dataRate, 2000000u);
    ASSERT_EQ(link("set " + net + " type can bitrate 125000 fd off"), 0);
    EXPECT_EQ(current().second, 125000u);
    EXPECT_EQ(current().first.mode, 0u);
    EXPECT_EQ(link("show " + net), 0);
    ASSERT_EQ(link("set " + net + " bitrate none"), 0);
    EXPECT_EQ(current().second, 0u);
    // Wrong words are usage errors that leave the net as it was.
    for (const char *bad : {"bitrate 12", "bitrate", "fd maybe", "speed 1", "fd on"})
        EXPECT_EQ(link("set " + net + " " + bad + " 2>/dev/null"), 2) << bad;
    EXPECT_EQ(current().second, 0u);
}

} // namespace
} // namespace qelva::test
