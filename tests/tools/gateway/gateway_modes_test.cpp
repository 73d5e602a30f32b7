// The gateway's broadcast manager mode, control mode and bus configuration,
// against the replies socketcand gives: a table of commands and what each
// is answered with (a command socketcand answers with nothing is followed by
// an echo, which must come back next), and the jobs' effects on a virtual
// net of this process.
#include "gateway_fixture.h"
#include "gateway_process.h"
#include "line_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qelva::test;

constexpr uint32_t VIRTUAL_NET = 17; // the gateway's qelva17

// The virtual-bus namespace of this process is set in gateway_session_test.cpp.

constexpr const char *NOTHING = ""; // socketcand answers nothing
constexpr const char *CLOSED = "EOF";

struct Exchange {
    const char *line;
    const char *reply;
};

class GatewayModes : public ::testing::Test {
  protected:
    GatewayProcess gateway;
    uint16_t port = 0;
    QelvaHandle local = nullptr;

    void SetUp() override {
        port = gateway.start({"0", "2", "17"});
        ASSERT_NE(port, 0);
        ASSERT_EQ(openNet(VIRTUAL_NET, local, 1024, 300), QELVA_SUCCESS);
    }
    void TearDown() override {
        canClose(local);
        if (gateway.running()) {
            EXPECT_EQ(gateway.stop(), 0);
        }
    }
    // Each line, and its reply (or none, checked by an echo after it).
    void play(LineClient &client, const std::vector<Exchange> &exchanges) {
        for (const Exchange &exchange : exchanges) {
            client.send(exchange.line);
            if (std::strcmp(exchange.reply, NOTHING) == 0) {
                client.send("< echo >");
                EXPECT_EQ(client.next(), "< echo >") << exchange.line << " is answered";
            } else {
                EXPECT_EQ(client.next(), exchange.reply) << exchange.line;
            }
        }
    }
    void send(uint32_t id, std::vector<uint8_t> data) {
        FrameRecord frame = classicFrame(id, data);
        int32_t count = 1;
        ASSERT_EQ(canSend(local, &frame, &count), QELVA_SUCCESS);
    }
    // Frames that reach the local handle within timeoutMs.
    std::vector<FrameRecord> arriving(int timeoutMs) {
        std::vector<FrameRecord> frames;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            FrameRecord buffer[16];
            int32_t count = 16;
            if (canRead(local, buffer, &count, nullptr) == QELVA_SUCCESS)
                frames.insert(frames.end(), buffer, buffer + count);
        }
        return frames;
    }
};

// The broadcast manager's frame as socketcand writes it, without the time.
std::string withoutTime(const std::string &message) {
    size_t first = message.find(' ', 8);          // after the identifier
    size_t second = message.find(' ', first + 1); // after the time
    if (first == std::string::npos || second == std::string::npos)
        return message;
    return message.substr(0, first) + message.substr(second);
}

TEST_F(GatewayModes, EveryCommandIsAnsweredAsSocketcandAnswersIt) {
    LineClient client(port);
    ASSERT_EQ(client.next(), "< hi >");
    play(client,
         {
             // no bus yet
             {"< frobnicate >", "< error unknown command >"},
             {"< qelva2 B 250000 875 -1 -1 -1 -1 1 -1 >", "< ok >"},
             {"< qelva2 C 0 0 0 >", "< ok >"},
             {"< echo >", "< echo >"},
             {"< open qelva17 >", "< ok >"},
             // the broadcast manager (socketcand's mode after open)
             {"< add 1 0 123 0 >", NOTHING},
             {"< update 123 1 AA >", NOTHING},
             {"< delete 123 >", NOTHING},
             {"< delete 456 >", NOTHING}, // no such job
             {"< send 123 2 11 22 >", NOTHING},
             {"< subscribe 0 0 321 >", NOTHING},
             {"< unsubscribe 321 >", NOTHING},
             {"< filter 0 0 321 1 FF >", NOTHING},
             {"< muxfilter 0 0 321 2 FF 00 00 00 00 00 00 00 01 FF 00 00 00 00 00 00 >", NOTHING},
             {"< statistics 100 >", "< error unknown command >"},
             {"< frobnicate >", "< error unknown command >"},
             {"< open qelva17 >", "< error a bus is already open >"},
             // control mode
             {"< controlmode >", "< ok >"},
             {"< statistics 0 >", NOTHING},
             {"< send 123 0 >", "< error unknown command >"},
             {"< add 1 0 123 0 >", "< error unknown command >"},
             // raw mode and back
             {"< rawmode >", "< ok >"},
             {"< subscribe 0 0 321 >", "< error unknown command >"},
             {"< bcmmode >", "< ok >"},
         });
    // Bus settings that cannot be carried out end the connection, as
    // socketcand's do; so does an unknown bus.
    std::vector<std::pair<const char *, const char *>> ending = {
        {"< qelva2 C 0 0 1 >", "< error configuring interface qelva2 >"}, // three samples
        {"< qelva2 B x >", "< error configuring interface qelva2 >"},
        {"< qelva9 B 500000 -1 -1 -1 -1 -1 -1 -1 >", "< error could not open bus >"},
        {"< open can0 >", "< error could not open bus >"},
    };
    for (const auto &line : ending) {
        LineClient other(port);
        ASSERT_EQ(other.next(), "< hi >");
        other.send(line.first);
        EXPECT_EQ(other.next(), line.second) << line.first;
        EXPECT_EQ(other.next(), CLOSED) << line.first;
    }
}

TEST_F(GatewayModes, ACyclicJobSendsAtOnceThenEveryIntervalWithUpdatedDataUntilDeleted) {
    LineClient client(port);
    ASSERT_EQ(client.next(), "< hi >");
    play(client, {{"< open qelva17 >", "< ok >"}, {"< add 0 20000 123 2 11 22 >", NOTHING}});
    std::vector<FrameRecord> first = arriving(250);
    ASSERT_GE(first.size(), 6u); // at once, then every 20 ms
    EXPECT_LE(first.size(), 16u);
    EXPECT_EQ(first[0].id, 0x123u);
    EXPECT_EQ(first[0].data[1], 0x22);
    play(client, {{"< update 123 2 33 44 >", NOTHING}});
    arriving(50); // the cycle under way
    std::vector<FrameRecord> updated = arriving(100);
    ASSERT_FALSE(updated.empty());
    EXPECT_EQ(updated.back().data[0], 0x33);
    play(client, {{"< delete 123 >", NOTHING}});
    arriving(50);
    EXPECT_TRUE(arriving(150).empty());
    // A job added with no interval sends once.
    play(client, {{"< add 0 0 0AB 0 >", NOTHING}});
    std::vector<FrameRecord> once = arriving(150);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].id, 0x0ABu);
}

TEST_F(GatewayModes, ReceiveJobsDeliverWhatSocketcandsBroadcastManagerDelivers) {
    LineClient client(port);
    ASSERT_EQ(client.next(), "< hi >");
    play(client, {
                     {"< open qelva17 >", "< ok >"},
                     {"< subscribe 0 0 321 >", NOTHING},
                     {"< filter 0 0 200 2 FF 00 >", NOTHING},
                     // the multiplex value in byte 0: value 1 watches byte 1, value 2 byte 2
                     {"< muxfilter 0 0 300 3 FF 00 00 00 00 00 00 00 01 FF 00 00 00 00 00 00 "
                      "02 00 FF 00 00 00 00 00 >",
                      NOTHING},
                 });
    send(0x321, {0x01});
    send(0x322, {0x01}); // no job
    send(0x200, {0x11, 0x00});
    send(0x200, {0x11, 0x99}); // unchanged under the mask
    send(0x200, {0x22, 0x99});
    send(0x300, {0x01, 0x10, 0x00});
    send(0x300, {0x01, 0x10, 0x55}); // byte 2 is not watched for value 1
    send(0x300, {0x02, 0x10, 0x00});
    send(0x300, {0x01, 0x11, 0x00});
    send(0x321, {}); // every frame of a subscription
    const char *expected[] = {
        "< frame 321 01  >",       "< frame 200 11 00  >",    "< frame 200 22 99  >",
        "< frame 300 01 10 00  >", "< frame 300 02 10 00  >", "< frame 300 01 11 00  >",
        "< frame 321  >",
    };
    for (const char *frame : expected)
        EXPECT_EQ(withoutTime(client.next()), frame);
    client.send("< echo >");
    EXPECT_EQ(client.next(), "< echo >"); // nothing else
}

TEST_F(GatewayModes, AThrottledJobDeliversTheLatestChangeWhenItsIntervalEnds) {
    LineClient client(port);
    ASSERT_EQ(client.next(), "< hi >");
    play(client, {{"< open qelva17 >", "< ok >"}, {"< subscribe 0 200000 400 >", NOTHING}});
    for (uint8_t n = 1; n <= 5; ++n)
        send(0x400, {n});
    EXPECT_EQ(withoutTime(client.next()), "< frame 400 01  >"); // at once
    EXPECT_EQ(client.next(100), "");                            // then quiet
    EXPECT_EQ(withoutTime(client.next(1000)), "< frame 400 05  >");
    client.send("< echo >");
    EXPECT_EQ(client.next(), "< echo >");
}

TEST_F(GatewayModes, ControlModeReportsStatisticsAtTheAskedInterval) {
    LineClient client(port);
    ASSERT_EQ(client.next(), "< hi >");
    play(client, {{"< open qelva17 >", "< ok >"},
                  {"< send 123 1 01 >", NOTHING},
                  {"< controlmode >", "< ok >"},
                  {"< statistics 50 >", NOTHING}});
    send(0x10, {1, 2});
    send(0x11, {3, 4});
    send(0x12, {5, 6});
    std::string stat;
    for (int i = 0; i < 40 && stat != "< stat 6 3 1 1 >"; ++i)
        stat = client.next(500);
    EXPECT_EQ(stat, "< stat 6 3 1 1 >"); // received bytes, frames; sent bytes, frames
    play(client, {{"< statistics 0 >", NOTHING}});
    client.next(100); // one may have been on its way
    EXPECT_EQ(client.next(200), "");
}

TEST_F(GatewayModes, BusSettingsBeforeOpenBecomeTheHandlesBitRate) {
    // Net 2 of the gateway is a loopback net: its handles keep the bit rate
    // they were given, and the gateway's handle is opened with it.
    LineClient client(port);
    ASSERT_EQ(client.next(), "< hi >");
    play(client, {{"< qelva2 B 125000 -1 -1 -1 -1 -1 -1 -1 >", "< ok >"},
                  {"< open qelva2 >", "< ok >"},
                  {"< rawmode >", "< ok >"}});
    LineClient plain(port);
    ASSERT_EQ(plain.next(), "< hi >");
    play(plain, {{"< open qelva2 >", "< ok >"}, {"< rawmode >", "< ok >"}});
    plain.send("< send 7FF 1 01 >");
    EXPECT_EQ(client.next().rfind("< frame 7FF ", 0), 0u); // the bus works
}

} // namespace
