// Frames per second through the remote plug-in and the gateway into a
// virtual net: this process sends through the plug-in (net 0, the gateway's
// virtual bus qelva16), the gateway hands the frames to the virtual bus, and
// a handle of this process on that virtual bus (net 16) receives them.
// Run by remote_bench.py, which starts the gateway and writes the registry.
//
//   bench_remote_plugin plugin FRAMES BATCH   send through the plug-in, receive here
//   bench_remote_plugin send FRAMES BATCH     only send through the plug-in
//   bench_remote_plugin receive FRAMES        only receive (another client sends)
//   bench_remote_plugin direct FRAMES BATCH   the floor: send on the virtual bus itself
//   bench_remote_plugin echo FRAMES BATCH     the floor: the same lines through a raw
//                                             TCP echo on 127.0.0.1
//   bench_remote_plugin gateway PORT FRAMES BATCH  raw socketcand clients: one sends
//                                             through the gateway, one receives back
//   bench_remote_plugin latency ROUNDS        one frame at a time, through the plug-in
//                                             and directly on the virtual bus: medians
#include "qelva.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t REMOTE_NET = 0;
constexpr uint32_t VIRTUAL_NET = 16;
constexpr int DEADLINE_S = 60;
constexpr auto IDLE_LIMIT = std::chrono::seconds(2);
// Frames the sender may be ahead of the receiver: below the receive queue,
// so that the rate measured is what the path sustains without loss.
constexpr long WINDOW = 2048;

QelvaHandle openNet(uint32_t net, uint32_t rxQueueSize) {
    QelvaHandle handle = nullptr;
    QelvaResult result = canOpen(net, 0, 256, rxQueueSize, 0, 100, &handle);
    if (result != QELVA_SUCCESS) {
        std::fprintf(stderr, "cannot open net %u: 0x%08X\n", static_cast<unsigned>(net),
                     static_cast<unsigned>(result));
        std::exit(1);
    }
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
    return handle;
}

double monotonicSeconds(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

struct Receiver {
    QelvaHandle handle;
    long frames;
    std::atomic<long> received{0};
    std::atomic<long> losses{0};
    long outOfOrder = 0;
    Clock::time_point lastFrame;

    void run() {
        FrameRecord buffer[256];
        long expected = 0;
        auto deadline = Clock::now() + std::chrono::seconds(DEADLINE_S);
        lastFrame = Clock::now();
        while (received < frames && Clock::now() < deadline &&
               (received == 0 || Clock::now() - lastFrame < IDLE_LIMIT)) {
            int32_t count = 256;
            QelvaResult result = canRead(handle, buffer, &count, nullptr);
            if (result == QELVA_MESSAGE_LOST)
                ++losses;
            if (result != QELVA_SUCCESS || count == 0)
                continue;
            for (int32_t i = 0; i < count; ++i) {
                long sequence = 0;
                for (int byte = 3; byte >= 0; --byte)
                    sequence = sequence << 8 | buffer[i].data[byte];
                outOfOrder += sequence != expected ? 1 : 0;
                expected = sequence + 1;
            }
            received += count;
            lastFrame = Clock::now();
        }
    }
};

void fill(FrameRecord &record, long sequence) {
    record = FrameRecord{};
    record.id = static_cast<uint32_t>(sequence & 0x7FF);
    record.len = 8;
    for (int byte = 0; byte < 4; ++byte)
        record.data[byte] = static_cast<uint8_t>(sequence >> (8 * byte));
}

// Sends the next batch of the sequence (at most records.size() frames, none
// past `frames`); returns how many the plug-in took.
int32_t sendNext(QelvaHandle tx, std::vector<FrameRecord> &records, long sent, long frames,
                 long &sendErrors) {
    int32_t count = static_cast<int32_t>(std::min<long>(long(records.size()), frames - sent));
    for (int32_t i = 0; i < count; ++i)
        fill(records[static_cast<size_t>(i)], sent + i);
    if (canSend(tx, records.data(), &count) != QELVA_SUCCESS)
        ++sendErrors;
    return count;
}

int sendThroughPlugin(long frames, int batch) {
    QelvaHandle tx = openNet(REMOTE_NET, 0);
    Receiver receiver{openNet(VIRTUAL_NET, 4096), frames};
    std::thread reading(&Receiver::run, &receiver);
    std::vector<FrameRecord> records(static_cast<size_t>(batch));
    long sendErrors = 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(DEADLINE_S);
    for (long sent = 0; sent < frames && Clock::now() < deadline;) {
        while (sent - receiver.received.load() > WINDOW && Clock::now() < deadline)
            std::this_thread::yield();
        sent += sendNext(tx, records, sent, frames, sendErrors);
    }
    reading.join();
    double seconds = std::chrono::duration<double>(receiver.lastFrame - start).count();
    std::printf("qelva plug-in, batches of %-3d %8ld frames in %.3f s: %9.0f frames/s "
                "(received %ld, losses %ld, out of order %ld, send errors %ld)\n",
                batch, frames, seconds, static_cast<double>(receiver.received) / seconds,
                receiver.received.load(), receiver.losses.load(), receiver.outOfOrder, sendErrors);
    canClose(tx);
    canClose(receiver.handle);
    return receiver.received == frames ? 0 : 1;
}

// Only sends (another process receives); prints the monotonic time at which
// it began, for the receiver's last frame to be compared with.
int sendOnly(long frames, int batch) {
    QelvaHandle tx = openNet(REMOTE_NET, 0);
    std::vector<FrameRecord> records(static_cast<size_t>(batch));
    long sendErrors = 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(DEADLINE_S);
    for (long sent = 0; sent < frames && Clock::now() < deadline;)
        sent += sendNext(tx, records, sent, frames, sendErrors);
    std::printf("start=%.6f send_errors=%ld\n", monotonicSeconds(start), sendErrors);
    canClose(tx);
    return sendErrors == 0 ? 0 : 1;
}

// Receives for another sender; prints when it is ready and, at the end, the
// monotonic time of the last frame (the clock of Python's time.monotonic).
int receiveOnly(long frames) {
    Receiver receiver{openNet(VIRTUAL_NET, 4096), frames};
    std::printf("ready\n");
    std::fflush(stdout);
    receiver.run();
    std::printf("received=%ld losses=%ld out_of_order=%ld last_frame=%.6f\n",
                receiver.received.load(), receiver.losses.load(), receiver.outOfOrder,
                monotonicSeconds(receiver.lastFrame));
    canClose(receiver.handle);
    return receiver.received == frames ? 0 : 1;
}

// The floor of the plug-in at batch 1: the same sending on the virtual bus.
int sendDirect(long frames, int batch) {
    QelvaHandle tx = openNet(VIRTUAL_NET, 0);
    Receiver receiver{openNet(VIRTUAL_NET, 4096), frames};
    std::thread reading(&Receiver::run, &receiver);
    std::vector<FrameRecord> records(static_cast<size_t>(batch));
    long sendErrors = 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(DEADLINE_S);
    for (long sent = 0; sent < frames && Clock::now() < deadline;) {
        while (sent - receiver.received.load() > WINDOW && Clock::now() < deadline)
            std::this_thread::yield();
        sent += sendNext(tx, records, sent, frames, sendErrors);
    }
    reading.join();
    double seconds = std::chrono::duration<double>(receiver.lastFrame - start).count();
    std::printf(
        "virtual bus, batches of %-3d  %8ld frames in %.3f s: %9.0f frames/s (received %ld)\n",
        batch, frames, seconds, static_cast<double>(receiver.received) / seconds,
        receiver.received.load());
    canClose(tx);
    canClose(receiver.handle);
    return receiver.received == frames ? 0 : 1;
}

// One frame at a time from `tx` until `rx` has it; the median and the 99th
// percentile of the times, in microseconds.
void measureLatency(const char *what, QelvaHandle tx, QelvaHandle rx, int rounds) {
    std::vector<double> times;
    FrameRecord frame{};
    frame.id = 0x100;
    frame.len = 1;
    for (int round = 0; round < rounds; ++round) {
        auto sent = Clock::now();
        int32_t count = 1;
        if (canSend(tx, &frame, &count) != QELVA_SUCCESS)
            continue;
        FrameRecord got{};
        count = 1;
        if (canRead(rx, &got, &count, nullptr) != QELVA_SUCCESS || count != 1)
            continue;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // a quiet line between
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("%-28s no frame arrived\n", what);
        return;
    }
    std::printf("%-28s %6zu frames: median %7.1f us, 99th percentile %7.1f us\n", what,
                times.size(), times[times.size() / 2], times[times.size() * 99 / 100]);
}

int latency(int rounds) {
    QelvaHandle remote = openNet(REMOTE_NET, 0);
    QelvaHandle direct = openNet(VIRTUAL_NET, 0);
    QelvaHandle rx = openNet(VIRTUAL_NET, 4096);
    measureLatency("latency, plug-in:", remote, rx, rounds);
    measureLatency("latency, virtual bus:", direct, rx, rounds);
    canClose(remote);
    canClose(direct);
    canClose(rx);
    return 0;
}

// ---- raw TCP on 127.0.0.1 ------------------------------------------------------

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool writeAll(int fd, const char *bytes, size_t count) {
    while (count > 0) {
        ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads until `wanted` messages ('>' characters after `skip` of them) came,
// for at most DEADLINE_S; returns when the last one came.
Clock::time_point countMessages(int fd, long wanted, long skip, long &seen) {
    char chunk[65536];
    seen = -skip;
    Clock::time_point last = Clock::now();
    auto deadline = last + std::chrono::seconds(DEADLINE_S);
    while (seen < wanted && Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 2000) <= 0)
            break;
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
            seen += chunk[i] == '>' ? 1 : 0;
        last = Clock::now();
    }
    return last;
}

// The lines the plug-in writes for the frames of the sequence.
std::string sendLines(long first, int count) {
    std::string text;
    char line[64];
    for (int i = 0; i < count; ++i) {
        long n = first + i;
        std::snprintf(line, sizeof line, "< send %03lX 8 %02lX %02lX %02lX %02lX 00 00 00 00 >",
                      n & 0x7FF, n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, (n >> 24) & 0xFF);
        text += line;
    }
    return text;
}

// Sends the lines in writes of `batch` lines, at most WINDOW lines ahead of
// what came back.
void sendWindowed(int fd, long frames, int batch, const std::atomic<long> &back) {
    for (long sent = 0; sent < frames;) {
        while (sent - back.load() > WINDOW)
            std::this_thread::yield();
        int count = static_cast<int>(std::min<long>(batch, frames - sent));
        std::string text = sendLines(sent, count);
        if (!writeAll(fd, text.data(), text.size()))
            return;
        sent += count;
    }
}

int echoFloor(long frames, int batch) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 1;
    std::thread server([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char chunk[65536];
        ssize_t got = 0;
        while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            if (!writeAll(fd, chunk, static_cast<size_t>(got)))
                break;
        ::close(fd);
    });
    int fd = connectTo(ntohs(address.sin_port));
    std::atomic<long> back{0};
    long seen = 0;
    Clock::time_point last;
    std::thread reading([&] {
        char chunk[65536];
        auto deadline = Clock::now() + std::chrono::seconds(DEADLINE_S);
        long count = 0;
        while (count < frames && Clock::now() < deadline) {
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i)
                count += chunk[i] == '>' ? 1 : 0;
            back = count;
        }
        seen = count;
        last = Clock::now();
    });
    auto start = Clock::now();
    sendWindowed(fd, frames, batch, back);
    reading.join();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
    ::close(listener);
    double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("raw TCP echo, batches of %-3d %8ld frames in %.3f s: %9.0f frames/s (back %ld)\n",
                batch, frames, seconds, static_cast<double>(seen) / seconds, seen);
    return seen == frames ? 0 : 1;
}

// Reads the gateway's answer up to the n-th '>' (its "< hi >", "< ok >"...).
void expectAnswers(int fd, long count) {
    long seen = 0;
    countMessages(fd, count, 0, seen);
}

int throughGateway(uint16_t port, long frames, int batch) {
    int receiving = connectTo(port);
    int sending = connectTo(port);
    for (int fd : {receiving, sending}) {
        const char open[] = "< open qelva16 >< rawmode >";
        writeAll(fd, open, sizeof open - 1);
        expectAnswers(fd, 3); // hi, ok, ok
    }
    std::atomic<long> back{0};
    long seen = 0;
    Clock::time_point last;
    std::thread reading([&] {
        char chunk[65536];
        auto deadline = Clock::now() + std::chrono::seconds(DEADLINE_S);
        long count = 0;
        while (count < frames && Clock::now() < deadline) {
            pollfd entry{receiving, POLLIN, 0};
            if (poll(&entry, 1, 2000) <= 0)
                break;
            ssize_t got = ::recv(receiving, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i)
                count += chunk[i] == '>' ? 1 : 0;
            back = count;
        }
        seen = count;
        last = Clock::now();
    });
    auto start = Clock::now();
    sendWindowed(sending, frames, batch, back);
    reading.join();
    ::close(sending);
    ::close(receiving);
    double seconds = std::chrono::duration<double>(last - start).count();
    std::printf(
        "gateway and back, batches of %-3d %8ld frames in %.3f s: %9.0f frames/s (back %ld)\n",
        batch, frames, seconds, static_cast<double>(seen) / seconds, seen);
    return seen == frames ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && (std::strcmp(argv[1], "direct") == 0 || std::strcmp(argv[1], "echo") == 0)) {
        long frames = std::atol(argv[2]);
        int batch = std::atoi(argv[3]);
        if (frames > 0 && batch > 0 && batch <= 1024)
            return argv[1][0] == 'd' ? sendDirect(frames, batch) : echoFloor(frames, batch);
    }
    if (argc == 3 && std::strcmp(argv[1], "latency") == 0 && std::atoi(argv[2]) > 0)
        return latency(std::atoi(argv[2]));
    if (argc == 5 && std::strcmp(argv[1], "gateway") == 0) {
        long frames = std::atol(argv[3]);
        int batch = std::atoi(argv[4]);
        if (frames > 0 && batch > 0 && batch <= 1024)
            return throughGateway(static_cast<uint16_t>(std::atoi(argv[2])), frames, batch);
    }
    if (argc == 4 && std::strcmp(argv[1], "plugin") == 0) {
        long frames = std::atol(argv[2]);
        int batch = std::atoi(argv[3]);
        if (frames > 0 && batch > 0 && batch <= 1024)
            return sendThroughPlugin(frames, batch);
    }
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
        long frames = std::atol(argv[2]);
        int batch = std::atoi(argv[3]);
        if (frames > 0 && batch > 0 && batch <= 1024)
            return sendOnly(frames, batch);
    }
    if (argc == 3 && std::strcmp(argv[1], "receive") == 0 && std::atol(argv[2]) > 0)
        return receiveOnly(std::atol(argv[2]));
    std::fprintf(stderr, "usage: bench_remote_plugin plugin|send FRAMES BATCH | receive FRAMES\n");
    return 2;
}
