// The helper process of the virtual bus tests: one role per run, chosen by
// its first argument, on the net of its second. It prints "ready" once its
// handle is open (and its filter set), then what it found, one line each.
//
//   send NET FIRST_ID COUNT BATCH       COUNT frames, ids FIRST_ID.., counters 0..
//   receive NET COUNT                   takes COUNT frames, checks each sender's
//                                       counters run 0, 1, 2...; prints "got N"
//   burst NET ID                        sends until killed; "sending" after the first batch
//   listen NET                          opens listen-only, tries to send; prints the result
//   filtered NET                        own reception, admits only 0x555: sends one
//                                       0x555 frame, prints "own" when it comes back,
//                                       then "others 2" after two 0x555 frames of others
//   hold NET [RATE]                     keeps a handle open for up to a minute (with
//                                       its own bit rate RATE)
//   rateclose NET RATE COUNT            sets its own bit rate, sends COUNT frames in one
//                                       call, prints "sent", closes at once
//   fill NET HANDLES                    opens HANDLES receivers and fills every receive
//                                       queue; prints "filled"
#include "counted_frame.h"
#include "qelva.h"
#include "qelva_virtual.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using qelva::test::counterOf;
using qelva::test::frame;

constexpr uint32_t FOREVER = 0xFFFFFFFFu;

uint32_t number(const char *text) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

void say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

QelvaHandle openOrDie(uint32_t net, uint32_t mode, uint32_t rxQueueSize) {
    QelvaHandle handle = nullptr;
    QelvaResult result = canOpen(net, mode, 256, rxQueueSize, 5000, 5000, &handle);
    if (result != QELVA_SUCCESS) {
        std::printf("open failed 0x%08x\n", result);
        std::exit(2);
    }
    return handle;
}

void admitAll(QelvaHandle handle) {
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
    count = 0x20000000;
    canIdRegionAdd(handle, EXTENDED_ID_FLAG, &count);
}

int sendRole(uint32_t net, uint32_t firstId, uint32_t count, uint32_t batch) {
    QelvaHandle handle = openOrDie(net, 0, 16);
    say("ready");
    std::vector<FrameRecord> records(batch ? batch : 1);
    for (uint32_t sent = 0; sent < count;) {
        int32_t n = static_cast<int32_t>(std::min<uint32_t>(batch, count - sent));
        for (int32_t i = 0; i < n; ++i)
            records[static_cast<size_t>(i)] = frame(firstId + (sent + static_cast<uint32_t>(i)) % 8,
                                                    sent + static_cast<uint32_t>(i));
        QelvaResult result = canSend(handle, records.data(), &n);
        if (result != QELVA_SUCCESS) {
            std::printf("send failed 0x%08x\n", result);
            return 1;
        }
        sent += static_cast<uint32_t>(n);
    }
    say("sent");
    canClose(handle);
    return 0;
}

int receiveRole(uint32_t net, uint32_t count) {
    QelvaHandle handle = openOrDie(net, 0, 4096);
    admitAll(handle);
    say("ready");
    std::map<uint32_t, uint32_t> nextBySender; // sender: ids / 8
    uint32_t got = 0;
    FrameRecord records[64];
    while (got < count) {
        int32_t n = 64;
        QelvaResult result = canRead(handle, records, &n, nullptr);
        if (result != QELVA_SUCCESS) {
            std::printf("read failed 0x%08x after %u\n", result, got);
            return 1;
        }
        for (int32_t i = 0; i < n; ++i) {
            uint32_t sender = records[i].id / 8;
            uint32_t counter = counterOf(records[i]);
            if (counter != nextBySender[sender]) {
                std::printf("sender %u: counter %u, expected %u\n", sender, counter,
                            nextBySender[sender]);
                return 1;
            }
            nextBySender[sender] = counter + 1;
        }
        got += static_cast<uint32_t>(n);
    }
    std::printf("got %u\n", got);
    std::fflush(stdout);
    canClose(handle);
    return 0;
}

int burstRole(uint32_t net, uint32_t id) {
    QelvaHandle handle = openOrDie(net, 0, 16);
    say("ready");
    FrameRecord records[16];
    for (uint32_t counter = 0; counter < 100000000u;) {
        for (uint32_t i = 0; i < 16; ++i)
            records[i] = frame(id, counter + i);
        int32_t n = 16;
        if (canSend(handle, records, &n) != QELVA_SUCCESS)
            return 1;
        if (counter == 0)
            say("sending");
        counter += static_cast<uint32_t>(n);
    }
    return 0;
}

int listenRole(uint32_t net) {
    QelvaHandle handle = openOrDie(net, QELVA_VIRTUAL_MODE_LISTEN_ONLY, 16);
    FrameRecord record = frame(1, 0);
    int32_t n = 1;
    QelvaResult result = canSend(handle, &record, &n);
    std::printf("send 0x%08x count %d\n", result, n);
    std::fflush(stdout);
    canClose(handle);
    return 0;
}

int filteredRole(uint32_t net) {
    QelvaHandle handle = openOrDie(net, QELVA_VIRTUAL_MODE_OWN_RECEPTION, 16);
    canIdAdd(handle, 0x555);
    say("ready");
    FrameRecord record = frame(0x555, 99);
    int32_t n = 1;
    if (canSend(handle, &record, &n) != QELVA_SUCCESS)
        return 1;
    int others = 0;
    bool own = false;
    while (others < 2) {
        n = 1;
        QelvaResult result = canRead(handle, &record, &n, nullptr);
        if (result != QELVA_SUCCESS) {
            std::printf("read failed 0x%08x\n", result);
            return 1;
        }
        uint32_t counter = counterOf(record);
        if (record.id != 0x555) {
            std::printf("unexpected id 0x%x\n", record.id);
            return 1;
        }
        if (counter == 99 && !own) {
            own = true;
            say("own");
            continue;
        }
        ++others;
    }
    std::printf("others %d\n", others);
    std::fflush(stdout);
    canClose(handle);
    return 0;
}

int holdRole(uint32_t net, uint32_t rate) {
    QelvaHandle handle = openOrDie(net, 0, 16);
    if (rate != 0 && canSetBaudrate(handle, rate) != QELVA_SUCCESS)
        return 1;
    say("ready");
    timespec minute{60, 0};
    nanosleep(&minute, nullptr);
    canClose(handle);
    return 0;
}

int rateCloseRole(uint32_t net, uint32_t rate, uint32_t count) {
    QelvaHandle handle = openOrDie(net, 0, 16);
    if (canSetBaudrate(handle, rate) != QELVA_SUCCESS)
        return 1;
    std::vector<FrameRecord> records(count);
    for (uint32_t i = 0; i < count; ++i)
        records[i] = frame(0x123, i);
    int32_t n = static_cast<int32_t>(count);
    if (canSend(handle, records.data(), &n) != QELVA_SUCCESS || n != static_cast<int32_t>(count))
        return 1;
    say("sent");
    return canClose(handle) == QELVA_SUCCESS ? 0 : 1;
}

int fillRole(uint32_t net, uint32_t handles) {
    std::vector<QelvaHandle> opened;
    for (uint32_t i = 0; i < handles; ++i) {
        opened.push_back(openOrDie(net, 0, 4096));
        admitAll(opened.back());
    }
    std::vector<FrameRecord> records(64);
    for (uint32_t sent = 0; sent < 4096; sent += 64) {
        for (uint32_t i = 0; i < 64; ++i)
            records[i] = frame(0x100, sent + i);
        int32_t n = 64;
        if (canSend(opened[0], records.data(), &n) != QELVA_SUCCESS)
            return 1;
    }
    say("filled");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return 64;
    std::string role = argv[1];
    uint32_t net = number(argv[2]);
    if (role == "send" && argc == 6)
        return sendRole(net, number(argv[3]), number(argv[4]), number(argv[5]));
    if (role == "receive" && argc == 4)
        return receiveRole(net, number(argv[3]));
    if (role == "burst" && argc == 4)
        return burstRole(net, number(argv[3]));
    if (role == "listen" && argc == 3)
        return listenRole(net);
    if (role == "filtered" && argc == 3)
        return filteredRole(net);
    if (role == "hold" && (argc == 3 || argc == 4))
        return holdRole(net, argc == 4 ? number(argv[3]) : 0);
    if (role == "rateclose" && argc == 5)
        return rateCloseRole(net, number(argv[3]), number(argv[4]));
    if (role == "fill" && argc == 4)
        return fillRole(net, number(argv[3]));
    return 64;
}
