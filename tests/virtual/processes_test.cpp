// Several processes on one net: frames between them, filters, listen-only,
// and a sender killed in the middle of a burst while the others go on.
#include "virtual_fixture.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace virtual_test {
namespace {

class Processes : public VirtualBus {};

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
    while (total < 1000) {
        int32_t n = 1000 - total;
        ASSERT_EQ(canRead(mine, got.data() + total, &n, nullptr), QELVA_SUCCESS);
        total += n;
    }
    for (int32_t i = 0; i < total; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)].id, 0x100u + static_cast<uint32_t>(i) % 8);
        EXPECT_EQ(counterOf(got[static_cast<size_t>(i)]), static_cast<uint32_t>(i));
    }
    StatusRecord status{};
    ASSERT_EQ(canStatus(mine, &status), QELVA_SUCCESS);
    EXPECT_EQ(status.replyWordA, 0);
    EXPECT_EQ(status.replyComposite, 0u);
}

TEST_F(Processes, EightProcessesEachSeeEveryOtherSender) {
    constexpr uint32_t NET = 11;
    constexpr int SENDERS = 4, RECEIVERS = 4;
    constexpr uint32_t EACH = 500;
    nets.push_back(NET);
    std::vector<std::unique_ptr<Peer>> receivers, senders;
    for (int r = 0; r < RECEIVERS; ++r) {
        receivers.push_back(std::make_unique<Peer>(std::vector<std::string>{
            "receive", std::to_string(NET), std::to_string(SENDERS * EACH)}));
        ASSERT_EQ(receivers.back()->readLine(), "ready");
    }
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
    ASSERT_EQ(canRead(mine, &theirs, &n, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(theirs.id, 0x555u); // the others see its frame too
    FrameRecord sent[] = {frame(0x100, 1), frame(0x555, 2), frame(0x556, 3),
                          frame(0x555 | EXTENDED_ID_FLAG, 4), frame(0x555, 5)};
    n = 5;
    QelvaHandle sender = open(NET);
    ASSERT_EQ(canSend(sender, sent, &n), QELVA_SUCCESS);
    EXPECT_EQ(filtered.readLine(), "others 2"); // it saw no other identifier
    EXPECT_EQ(filtered.wait(), 0);
}

TEST_F(Processes, SenderKilledMidBurstBlocksNobodyAndLosesNothingAccepted) {
    constexpr uint32_t NET = 13;
    QelvaHandle mine = openReceiver(NET, 0, 4096, 2000);
    Peer burst({"burst", std::to_string(NET), "0x321"});
    ASSERT_EQ(burst.readLine(), "ready");
    ASSERT_EQ(burst.readLine(), "sending");
    // Take while it sends, then kill it at whatever point it has reached.
    std::vector<FrameRecord> got;
    FrameRecord records[256];
    auto drain = [&](bool waitForMore, size_t limit) {
        for (;;) {
            int32_t n = 256;
            QelvaResult result =
                waitForMore ? canRead(mine, records, &n, nullptr) : canTake(mine, records, &n);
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
    EXPECT_EQ(burst.wait(), -9);
    drain(false, SIZE_MAX);
    StatusRecord status{};
    ASSERT_EQ(canStatus(mine, &status), QELVA_SUCCESS);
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
    ASSERT_GT(got.size(), 100u);
    uint32_t next = 0, gaps = 0, others = 0;
    for (const FrameRecord &record : got) {
        if (record.id != 0x321u) {
            EXPECT_EQ(record.id & ~7u, 0x10u);
            EXPECT_EQ(counterOf(record), others++);
            continue;
        }
        ASSERT_EQ(others, 0u) << "a burst frame after the other sender's";
        uint32_t counter = counterOf(record);
        ASSERT_GE(counter, next);
        gaps += counter - next;
        next = counter + 1;
    }
    EXPECT_EQ(others, 100u);
    EXPECT_LE(gaps, droppedOfBurst); // the rest were dropped after the last one received
}

} // namespace
} // namespace virtual_test
