// Benchmarks of the virtual bus in its Windows build (run under Wine), side
// by side with the floors of the same machine: a ring in a shared mapping
// woken through one named event, the same ring spinning 20 us before it
// waits (woken only when it sleeps), and a bare named-event ping-pong.
// Frames per second for batches of 1, 16 and 256 between two processes, and
// the one-way latency of frames sent back to back; each figure as a ratio to
// its floor. A small program, not a test:
//   wine bench_virtual_wine.exe [frames]
// with the plug-in's registry imported (demo/virtual.reg); it runs itself
// again as the second process and uses a namespace of its own. The win32
// preset builds benchmarks only with QELVA_BENCHMARKS on (which needs Google
// Benchmark for MinGW); without it, against a win32 build:
//   i686-w64-mingw32-g++ -O2 -std=c++17 -static -I lib/qelva/include
//     -I plugins/virtual/include bench/virtual/bench_virtual_wine.cpp
//     build/win32/lib/libqelva.dll.a -o bench_virtual_wine.exe
#include "qelva.h"
#include "qelva_virtual.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

namespace {

constexpr uint32_t FOREVER = 0xFFFFFFFFu;
constexpr uint32_t NET_DATA = 4, NET_PING = 5, NET_PONG = 6;
constexpr uint32_t CAPACITY = 4096;
constexpr uint32_t CREDIT = 1024, WINDOW = 3072;
constexpr int ROUNDS = 2000;

int64_t nowNs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / frequency * 1000000000 + c.QuadPart % frequency * 1000000000 / frequency;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string tag() {
    static const std::string made = std::to_string(GetCurrentProcessId());
    return made;
}

HANDLE startSelf(const std::string &arguments) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = "\"" + std::string(self) + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
}

// ---- the floors ------------------------------------------------------------

struct Ring {
    alignas(64) std::atomic<uint32_t> head;
    alignas(64) std::atomic<uint32_t> tail;
    std::atomic<uint32_t> consumerSleeps;
    FrameRecord slots[CAPACITY];
};

struct Shared {
    HANDLE mapping = nullptr;
    Ring *ring = nullptr;
    HANDLE wake = nullptr; // the consumer's
    bool open(const std::string &name) {
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Ring),
                                     ("Local\\qelva-bench-ring-" + name).c_str());
        ring = mapping ? static_cast<Ring *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                       : nullptr;
        wake = CreateEventA(nullptr, FALSE, FALSE, ("Local\\qelva-bench-wake-" + name).c_str());
        return ring && wake;
    }
};

// spin: the consumer spins 20 us before it sleeps and is woken only then.
int produceRing(const std::string &name, uint32_t frames, uint32_t batch, bool spin) {
    Shared shared;
    if (!shared.open(name))
        return 1;
    Ring &ring = *shared.ring;
    FrameRecord record{};
    record.id = 0x123;
    record.len = 8;
    uint32_t tail = 0;
    for (uint32_t sent = 0; sent < frames;) {
        uint32_t n = std::min(batch, frames - sent);
        while (tail + n - ring.head.load(std::memory_order_acquire) > CAPACITY)
            SwitchToThread(); // one event only: the producer polls for room
        for (uint32_t i = 0; i < n; ++i)
            ring.slots[(tail + i) % CAPACITY] = record;
        tail += n;
        ring.tail.store(tail, std::memory_order_seq_cst);
        if (!spin || ring.consumerSleeps.load(std::memory_order_seq_cst))
            SetEvent(shared.wake);
        sent += n;
    }
    return 0;
}

double ringFramesPerSecond(uint32_t frames, uint32_t batch, bool spin) {
    std::string name = tag() + "-" + std::to_string(batch) + (spin ? "s" : "e");
    Shared shared;
    if (!shared.open(name))
        return -1;
    Ring &ring = *shared.ring;
    ring.head = ring.tail = 0;
    HANDLE producer = startSelf("--ring " + name + " " + std::to_string(frames) + " " +
                                std::to_string(batch) + (spin ? " spin" : " event"));
    FrameRecord taken[256];
    uint32_t head = 0, got = 0;
    int64_t first = 0;
    while (got < frames) {
        uint32_t tail = ring.tail.load(std::memory_order_acquire);
        if (tail == head) {
            if (spin) {
                int64_t until = nowNs() + 20000;
                while (ring.tail.load(std::memory_order_acquire) == head && nowNs() < until)
                    YieldProcessor();
                if (ring.tail.load(std::memory_order_acquire) != head)
                    continue;
                ring.consumerSleeps.store(1, std::memory_order_seq_cst);
                if (ring.tail.load(std::memory_order_seq_cst) == head)
                    WaitForSingleObject(shared.wake, 100);
                ring.consumerSleeps.store(0);
            } else {
                WaitForSingleObject(shared.wake, 100);
            }
            continue;
        }
        if (got == 0)
            first = nowNs();
        uint32_t n = std::min<uint32_t>(tail - head, 256);
        for (uint32_t i = 0; i < n; ++i)
            taken[i] = ring.slots[(head + i) % CAPACITY];
        head += n;
        got += n;
        ring.head.store(head, std::memory_order_seq_cst);
    }
    double seconds = static_cast<double>(nowNs() - first) / 1e9;
    WaitForSingleObject(producer, INFINITE);
    CloseHandle(producer);
    return frames / seconds;
}

int eventEcho(const std::string &name) {
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, ("Local\\qelva-bench-ping-" + name).c_str());
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, ("Local\\qelva-bench-pong-" + name).c_str());
    for (int i = 0; i < ROUNDS; ++i) {
        WaitForSingleObject(ping, INFINITE);
        SetEvent(pong);
    }
    return 0;
}

double eventPingPongUs() {
    std::string name = tag() + "-pp";
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, ("Local\\qelva-bench-ping-" + name).c_str());
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, ("Local\\qelva-bench-pong-" + name).c_str());
    HANDLE peer = startSelf("--event-echo " + name);
    Sleep(100);
    std::vector<double> trips;
    for (int i = 0; i < ROUNDS; ++i) {
        int64_t start = nowNs();
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
        trips.push_back(static_cast<double>(nowNs() - start) / 2000.0);
    }
    WaitForSingleObject(peer, INFINITE);
    CloseHandle(peer);
    return median(trips);
}

// ---- the bus -------------------------------------------------------------

QelvaHandle openNet(uint32_t net) {
    QelvaHandle handle = nullptr;
    if (canOpen(net, 0, 256, 4096, FOREVER, FOREVER, &handle) != QELVA_SUCCESS) {
        std::fprintf(stderr, "open of net %u failed\n", net);
        std::exit(2);
    }
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
    return handle;
}

int sendFrames(uint32_t frames, uint32_t batch) {
    QelvaHandle handle = openNet(NET_DATA), credits = openNet(NET_PONG);
    FrameRecord record{};
    record.id = 0x123;
    record.len = 8;
    std::vector<FrameRecord> records(batch, record);
    Sleep(50);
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

double oursFramesPerSecond(uint32_t frames, uint32_t batch) {
    QelvaHandle receiver = openNet(NET_DATA), credits = openNet(NET_PONG);
    HANDLE sender = startSelf("--send " + std::to_string(frames) + " " + std::to_string(batch));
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
    WaitForSingleObject(sender, INFINITE);
    CloseHandle(sender);
    canClose(receiver);
    canClose(credits);
    return frames / seconds;
}

int busEcho() {
    QelvaHandle ping = openNet(NET_PING), pong = openNet(NET_PONG);
    for (int i = 0; i < ROUNDS; ++i) {
        FrameRecord record{};
        int32_t n = 1;
        if (canRead(ping, &record, &n, nullptr) != QELVA_SUCCESS)
            return 1;
        n = 1;
        canSend(pong, &record, &n);
    }
    Sleep(100);
    canClose(ping);
    canClose(pong);
    return 0;
}

double oursLatencyUs() {
    QelvaHandle ping = openNet(NET_PING), pong = openNet(NET_PONG);
    HANDLE peer = startSelf("--bus-echo");
    Sleep(300);
    std::vector<double> trips;
    for (int i = 0; i < ROUNDS; ++i) {
        FrameRecord record{};
        record.id = 0x1;
        record.len = 8;
        int64_t start = nowNs();
        int32_t n = 1;
        canSend(ping, &record, &n);
        n = 1;
        canRead(pong, &record, &n, nullptr);
        trips.push_back(static_cast<double>(nowNs() - start) / 2000.0);
    }
    WaitForSingleObject(peer, INFINITE);
    CloseHandle(peer);
    canClose(ping);
    canClose(pong);
    return median(trips);
}

} // namespace

int main(int argc, char **argv) {
    std::string role = argc >= 2 ? argv[1] : "";
    if (role == "--ring" && argc == 6)
        return produceRing(argv[2], static_cast<uint32_t>(std::atoi(argv[3])),
                           static_cast<uint32_t>(std::atoi(argv[4])),
                           std::string(argv[5]) == "spin");
    if (role == "--event-echo" && argc == 3)
        return eventEcho(argv[2]);
    if (role == "--send" && argc == 4)
        return sendFrames(static_cast<uint32_t>(std::atoi(argv[2])),
                          static_cast<uint32_t>(std::atoi(argv[3])));
    if (role == "--bus-echo")
        return busEcho();
    if (role == "--solo") {
        // The cost of one call with nobody else on the net.
        SetEnvironmentVariableA(QELVA_VIRTUAL_NAMESPACE_ENV, ("solo-" + tag()).c_str());
        QelvaHandle handle = openNet(NET_DATA);
        FrameRecord record{};
        record.len = 8;
        int64_t start = nowNs();
        for (int i = 0; i < 20000; ++i) {
            int32_t n = 1;
            canSend(handle, &record, &n);
        }
        int64_t sent = nowNs();
        for (int i = 0; i < 20000; ++i) {
            int32_t n = 1;
            canTake(handle, &record, &n);
        }
        int64_t taken = nowNs();
        std::printf("canSend %.2f us, canTake %.2f us\n", (sent - start) / 20000e3,
                    (taken - sent) / 20000e3);
        return 0;
    }
    uint32_t frames = argc >= 2 ? static_cast<uint32_t>(std::atoi(argv[1])) : 200000;
    // A namespace of its own, which the second processes inherit.
    SetEnvironmentVariableA(QELVA_VIRTUAL_NAMESPACE_ENV, ("bench-" + tag()).c_str());
    std::printf("Frames per second between two processes, median of 3 (higher is better):\n");
    for (uint32_t batch : {1u, 16u, 256u}) {
        std::vector<double> events, spins, ours;
        for (int run = 0; run < 3; ++run) {
            events.push_back(ringFramesPerSecond(frames, batch, false));
            spins.push_back(ringFramesPerSecond(frames, batch, true));
            ours.push_back(oursFramesPerSecond(frames, batch));
        }
        double event = median(events), spin = median(spins), bus = median(ours);
        std::printf("  batch %3u: ring + named event %10.0f   ring + spin %11.0f   virtual bus "
                    "%10.0f   ratio %.2f of ring + event, %.3f of ring + spin\n",
                    batch, event, spin, bus, bus / event, bus / spin);
    }
    double pingPong = eventPingPongUs(), bus = oursLatencyUs();
    std::printf("One-way latency back to back, median (lower is better):\n"
                "  named-event ping-pong %.1f us   virtual bus %.1f us   ratio %.2fx\n",
                pingPong, bus, bus / pingPong);
    return 0;
}
