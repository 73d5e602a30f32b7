// Benchmarks of the virtual bus, side by side in one run (a small program,
// not a test): its floor, an SPSC ring of frame records in shared memory with
// a futex wake (spsc_floor.h), interleaved with our bus between two processes
// at batches of 1, 16 and 256 (as ratios to the floor); python-can's virtual
// bus (one process, send then receive), a raw ping-pong between two processes
// over pipes, and our bus: frames per second for single frames and batches of 16, the
// wake-up latency of a blocked reader, and with a bit rate the load the
// bus-load events report against the exact load of the frames that crossed.
//
// Run, from the repository's folder:
//   QELVA_REGISTRY=demo/virtual.reg LD_LIBRARY_PATH=build/linux/plugins/virtual
//     build/linux/bench/virtual/bench_virtual [frames]
// It uses a namespace of its own and runs itself again as the second process.
// With --throughput FRAMES BATCH it measures only the bus, at one batch size;
// with --ratios [frames] only the first table (the bus against its floor).
#include "qelva.h"
#include "qelva_virtual.h"
#include "spsc_floor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t FOREVER = 0xFFFFFFFFu;
constexpr uint32_t NET_DATA = 0, NET_PING = 1, NET_PONG = 2, NET_TIMED = 3;
constexpr int LATENCY_ROUNDS = 1000;

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

QelvaHandle openNet(uint32_t net, uint32_t rxQueue = 4096) {
    QelvaHandle handle = nullptr;
    QelvaResult result = canOpen(net, 0, 256, rxQueue, FOREVER, FOREVER, &handle);
    if (result != QELVA_SUCCESS) {
        std::fprintf(stderr, "open of net %u failed: 0x%08x\n", net, result);
        std::exit(2);
    }
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
    count = 0x100;
    canIdRegionAdd(handle, EVENT_ID_FIRST, &count);
    return handle;
}

FrameRecord frameOf(uint32_t id, int64_t stamp) {
    FrameRecord record{};
    record.id = id;
    record.len = 8;
    std::memcpy(record.data, &stamp, sizeof stamp);
    return record;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- the second process's roles ---------------------------------------------

// The receiver acknowledges every CREDIT frames; the sender stays at most
// WINDOW frames ahead, so that the receive queue never overruns.
constexpr uint32_t CREDIT = 1024, WINDOW = 3072;

int sendFrames(uint32_t frames, uint32_t batch) {
    QelvaHandle handle = openNet(NET_DATA), credits = openNet(NET_PONG);
    std::vector<FrameRecord> records(batch, frameOf(0x123, 0));
    usleep(20000); // the receiver is waiting
    uint32_t acknowledged = 0;
    for (uint32_t sent = 0; sent < frames;) {
        while (sent - acknowledged >= WINDOW) {
            FrameRecord credit{};
            int32_t n = 1;
            if (canRead(credits, &credit, &n, nullptr) != QELVA_SUCCESS)
                return 1;
            std::memcpy(&acknowledged, credit.data, sizeof acknowledged);
        }
        int32_t n = static_cast<int32_t>(std::min(batch, frames - sent));
        if (canSend(handle, records.data(), &n) != QELVA_SUCCESS)
            return 1;
        sent += static_cast<uint32_t>(n);
    }
    canClose(handle);
    canClose(credits);
    return 0;
}

int echo() {
    QelvaHandle ping = openNet(NET_PING), pong = openNet(NET_PONG);
    for (int i = 0; i < LATENCY_ROUNDS; ++i) {
        FrameRecord record{};
        int32_t n = 1;
        if (canRead(ping, &record, &n, nullptr) != QELVA_SUCCESS)
            return 1;
        int64_t sent = 0;
        std::memcpy(&sent, record.data, sizeof sent);
        record = frameOf(0x2, sent); // one-way latency goes back in the data
        int64_t latency = nowNs() - sent;
        std::memcpy(record.data, &latency, sizeof latency);
        n = 1;
        canSend(pong, &record, &n);
    }
    return 0;
}

// ---- the measurements --------------------------------------------------------

pid_t startSelf(const char *self, std::vector<std::string> arguments) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(self)};
        for (std::string &argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    return pid;
}

double oursFramesPerSecond(const char *self, uint32_t frames, uint32_t batch) {
    QelvaHandle receiver = openNet(NET_DATA), credits = openNet(NET_PONG);
    pid_t sender = startSelf(self, {"--send", std::to_string(frames), std::to_string(batch)});
    std::vector<FrameRecord> records(256);
    uint32_t got = 0;
    int64_t first = 0;
    while (got < frames) {
        int32_t n = 256;
        QelvaResult result = canRead(receiver, records.data(), &n, nullptr);
        if (result == QELVA_MESSAGE_LOST) {
            std::fprintf(stderr, "receiver overrun\n");
            continue;
        }
        if (got == 0)
            first = nowNs();
        uint32_t before = got;
        got += static_cast<uint32_t>(n);
        if (got / CREDIT != before / CREDIT) {
            FrameRecord credit{};
            credit.id = 0x7;
            credit.len = 4;
            std::memcpy(credit.data, &got, sizeof got);
            int32_t one = 1;
            canSend(credits, &credit, &one);
        }
    }
    double seconds = static_cast<double>(nowNs() - first) / 1e9;
    waitpid(sender, nullptr, 0);
    canClose(receiver);
    canClose(credits);
    return frames / seconds;
}

double oursWakeLatencyUs(const char *self, int gapUs) {
    QelvaHandle ping = openNet(NET_PING), pong = openNet(NET_PONG);
    pid_t peer = startSelf(self, {"--echo"});
    usleep(50000);
    std::vector<double> latencies;
    for (int i = 0; i < LATENCY_ROUNDS; ++i) {
        if (gapUs)
            usleep(static_cast<useconds_t>(gapUs)); // the reader is asleep by now
        FrameRecord record = frameOf(0x1, nowNs());
        int32_t n = 1;
        canSend(ping, &record, &n);
        n = 1;
        canRead(pong, &record, &n, nullptr);
        int64_t latency = 0;
        std::memcpy(&latency, record.data, sizeof latency);
        latencies.push_back(static_cast<double>(latency) / 1000.0);
    }
    waitpid(peer, nullptr, 0);
    canClose(ping);
    canClose(pong);
    return median(latencies);
}

// One-way latency of a reader blocked in read() on a pipe, woken by a write.
double pipeWakeLatencyUs(int gapUs) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0)
        return -1;
    pid_t peer = fork();
    if (peer == 0) {
        for (int i = 0; i < LATENCY_ROUNDS; ++i) {
            int64_t sent = 0;
            if (read(there[0], &sent, sizeof sent) != sizeof sent)
                _exit(1);
            int64_t latency = nowNs() - sent;
            if (write(back[1], &latency, sizeof latency) != sizeof latency)
                _exit(1);
        }
        _exit(0);
    }
    std::vector<double> latencies;
    for (int i = 0; i < LATENCY_ROUNDS; ++i) {
        if (gapUs)
            usleep(static_cast<useconds_t>(gapUs));
        int64_t sent = nowNs(), latency = 0;
        if (write(there[1], &sent, sizeof sent) != sizeof sent ||
            read(back[0], &latency, sizeof latency) != sizeof latency)
            break;
        latencies.push_back(static_cast<double>(latency) / 1000.0);
    }
    waitpid(peer, nullptr, 0);
    return median(latencies);
}

double pythonCanFramesPerSecond(const char *script, uint32_t frames, uint32_t batch) {
    std::string command = "/usr/bin/python3 " + std::string(script) + " " + std::to_string(frames) +
                          " " + std::to_string(batch);
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr)
        return -1;
    double rate = -1;
    if (std::fscanf(out, "frames_per_second %lf", &rate) != 1)
        rate = -1;
    pclose(out);
    return rate;
}

// The bus with a bit rate, kept busy by a sender: the load of the bus-load
// events (as canFormatEvent computes it) against the exact load of the
// frames whose transmission ended in each period.
void timedLoad(uint32_t bitrate, int gapUs) {
    QelvaHandle sender = openNet(NET_TIMED), receiver = openNet(NET_TIMED, 4096);
    canSetBaudrate(sender, bitrate);
    uint32_t period = 100;
    canIoctl(sender, QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD, &period);
    int64_t end = nowNs() + 1100000000;
    EventFormatState state{};
    state.ts_freq = 1000000;
    state.baudrate = bitrate;
    double worst = 0, sumMeasured = 0, sumExact = 0;
    int events = 0;
    uint64_t lastBits = 0, lastTs = 0;
    while (nowNs() < end) {
        FrameRecord record = frameOf(0x100, nowNs());
        int32_t n = 1;
        canSend(sender, &record, &n); // waits for room when the queue is full
        if (gapUs)
            usleep(static_cast<useconds_t>(gapUs));
        FrameRecordT got[256];
        n = 256;
        canTakeT(receiver, got, &n);
        for (int32_t i = 0; i < n; ++i) {
            if (got[i].id != EVENT_BUSLOAD)
                continue;
            uint64_t bits = 0, ts = (uint64_t)got[i].timestampHigh << 32 | got[i].timestampLow;
            std::memcpy(&bits, got[i].data, 8);
            state.ts = ts;
            char text[64];
            canFormatEvent(reinterpret_cast<FrameRecord *>(&got[i]), &state, text, sizeof text);
            if (lastTs != 0) {
                double exact = 100.0 * static_cast<double>(bits - lastBits) /
                               (static_cast<double>(ts - lastTs) * bitrate / 1e6);
                unsigned shown = 0;
                std::sscanf(text, "Busload %u", &shown);
                worst = std::max(worst, std::abs(shown - exact));
                sumMeasured += shown;
                sumExact += exact;
                ++events;
            }
            lastBits = bits;
            lastTs = ts;
        }
    }
    period = 0;
    canIoctl(sender, QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD, &period);
    canSetBaudrate(sender, NO_BAUDRATE);
    std::printf("  %u bit/s, %s: %d events, mean reported %.2f%%, mean exact %.2f%%, "
                "largest difference %.2f points\n",
                bitrate, gapUs ? "paced sender" : "saturating sender", events,
                events ? sumMeasured / events : 0.0, events ? sumExact / events : 0.0, worst);
    canClose(sender);
    canClose(receiver);
}

// Where the plug-in keeps this user's segments (docs/virtual-bus.md).
std::string runtimeDirectory() {
    const char *env = std::getenv("XDG_RUNTIME_DIR");
    std::string user = "/run/user/" + std::to_string(getuid());
    if (env && env[0] == '/')
        return env;
    if (access(user.c_str(), W_OK) == 0)
        return user;
    return "/dev/shm/qelva-virtual.u" + std::to_string(getuid());
}

void cleanUp(const std::string &nameSpace) {
    std::string directory = runtimeDirectory();
    for (uint32_t net : {NET_DATA, NET_PING, NET_PONG, NET_TIMED})
        unlink((directory + "/qelva-virtual." + nameSpace + "." + std::to_string(net)).c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "--send" && argc == 4)
        return sendFrames(static_cast<uint32_t>(std::atoi(argv[2])),
                          static_cast<uint32_t>(std::atoi(argv[3])));
    if (argc >= 2 && std::string(argv[1]) == "--echo")
        return echo();
    std::string nameSpace = "bench-" + std::to_string(getpid());
    setenv(QELVA_VIRTUAL_NAMESPACE_ENV, nameSpace.c_str(), 1); // the second process inherits it
    if (argc == 4 && std::string(argv[1]) == "--throughput") {
        // One figure, for profiling: frames per second of the bus at one batch size.
        double ours = oursFramesPerSecond(argv[0], static_cast<uint32_t>(std::atoi(argv[2])),
                                          static_cast<uint32_t>(std::atoi(argv[3])));
        std::printf("virtual bus %.0f frames/s\n", ours);
        std::string directory = runtimeDirectory();
        for (uint32_t net : {NET_DATA, NET_PONG})
            unlink((directory + "/qelva-virtual." + nameSpace + "." + std::to_string(net)).c_str());
        return 0;
    }
    const char *self = argv[0];
    bool ratiosOnly = argc >= 2 && std::string(argv[1]) == "--ratios";
    int first = ratiosOnly ? 2 : 1;
    uint32_t frames = argc > first ? static_cast<uint32_t>(std::atoi(argv[first])) : 400000;
    std::string script = std::string(BENCH_SOURCE_DIR) + "/python_can_virtual.py";

    std::printf("Frames per second, median of 3 runs, interleaved (higher is better):\n");
    for (uint32_t batch : {1u, 16u, 256u}) {
        std::vector<double> floors, ourRuns;
        for (int run = 0; run < 3; ++run) {
            floors.push_back(spscFloorFramesPerSecond(frames, batch));
            ourRuns.push_back(oursFramesPerSecond(self, frames, batch));
        }
        double floor = median(floors), ours = median(ourRuns);
        std::printf("  batch %3u: SPSC shared ring + futex (floor) %11.0f   virtual bus %11.0f   "
                    "ratio %.3f of floor\n",
                    batch, floor, ours, ours / floor);
    }
    if (ratiosOnly) {
        cleanUp(nameSpace);
        return 0;
    }
    for (uint32_t batch : {1u, 16u}) {
        double python = pythonCanFramesPerSecond(script.c_str(), 100000, batch);
        double ours = oursFramesPerSecond(self, frames, batch);
        std::printf(
            "  batch %2u: python-can virtual (1 process) %10.0f   virtual bus (2 processes) "
            "%10.0f   ratio %.1fx\n",
            batch, python, ours, python > 0 ? ours / python : 0.0);
    }
    std::printf("Wake-up latency of a blocked reader, median one way (lower is better):\n");
    for (int gap : {0, 1000}) {
        double pipe = pipeWakeLatencyUs(gap);
        double ours = oursWakeLatencyUs(self, gap);
        std::printf("  %s: raw pipe ping-pong %.1f us   virtual bus %.1f us   ratio %.2fx\n",
                    gap ? "reader asleep (1 ms between frames)" : "back to back", pipe, ours,
                    ours / pipe);
    }
    std::printf(
        "Bus load with a bit rate, reported by the bus-load events against the exact load:\n");
    timedLoad(500000, 0);
    timedLoad(125000, 2000);
    cleanUp(nameSpace);
    return 0;
}
