// Frames moved by the loopback plug-in: each pair is a sender thread writing
// batches of frames on one handle and a receiver thread reading them on
// another. One pair; eight pairs on one net, where every receiver hears
// every sender; eight pairs each on a net of its own. The counters give the
// frames sent and received per second over all pairs.
#include "plugin_registry.h"

#include "qelva.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace qelva::test;

constexpr uint32_t FIRST_NET = 10;
constexpr uint32_t NETS = 8;
constexpr int32_t BATCH = 16;
constexpr int32_t FRAMES_PER_SENDER = 64 * 1024;
constexpr uint32_t QUEUE_SIZE = 8192;
constexpr uint32_t READ_TIMEOUT_MS = 50; // a receiver stops once the bus stays quiet this long

QelvaHandle openOn(uint32_t net) {
    QelvaHandle handle = nullptr;
    if (canOpen(net, 0, QUEUE_SIZE, QUEUE_SIZE, 0, READ_TIMEOUT_MS, &handle) != QELVA_SUCCESS) {
        std::fprintf(stderr, "canOpen on net %u failed\n", net);
        std::exit(1);
    }
    return handle;
}

struct Run {
    uint64_t sent = 0;
    uint64_t received = 0;
    double seconds = 0;
};

Run runPairs(int pairs, bool ownNets) {
    std::vector<QelvaHandle> senders;
    std::vector<QelvaHandle> receivers;
    for (int pair = 0; pair < pairs; ++pair) {
        uint32_t net = FIRST_NET + (ownNets ? uint32_t(pair) : 0);
        senders.push_back(openOn(net)); // its filter admits nothing: it hears no one
        receivers.push_back(openOn(net));
        uint32_t all = 0x800;
        canIdRegionAdd(receivers.back(), 0, &all);
    }
    std::atomic<uint64_t> received{0};
    std::atomic<int> sendersLeft{pairs};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int pair = 0; pair < pairs; ++pair) {
        threads.emplace_back([&, pair] {
            FrameRecord batch[BATCH] = {};
            for (int32_t index = 0; index < BATCH; ++index) {
                batch[index].id = uint32_t(pair);
                batch[index].len = 8;
            }
            for (int32_t sent = 0; sent < FRAMES_PER_SENDER; sent += BATCH) {
                int32_t count = BATCH;
                canWrite(senders[size_t(pair)], batch, &count, nullptr);
            }
            sendersLeft.fetch_sub(1);
        });
        threads.emplace_back([&, pair] {
            FrameRecord batch[BATCH];
            uint64_t got = 0;
            for (;;) {
                int32_t count = BATCH;
                QelvaResult result = canRead(receivers[size_t(pair)], batch, &count, nullptr);
                if (result == QELVA_SUCCESS)
                    got += uint64_t(count);
                else if (result == QELVA_RX_TIMEOUT && sendersLeft.load() == 0)
                    break;
            }
            received.fetch_add(got);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    Run run;
    // The last read waited out its timeout on a quiet bus: not part of the traffic.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                  READ_TIMEOUT_MS / 1000.0;
    run.sent = uint64_t(pairs) * FRAMES_PER_SENDER;
    run.received = received.load();
    for (QelvaHandle handle : senders)
        canClose(handle);
    for (QelvaHandle handle : receivers)
        canClose(handle);
    return run;
}

void pairsOnNets(benchmark::State &state) {
    int pairs = int(state.range(0));
    bool ownNets = state.range(1) != 0;
    Run total;
    for (auto _ : state) {
        Run run = runPairs(pairs, ownNets);
        total.sent += run.sent;
        total.received += run.received;
        total.seconds += run.seconds;
        state.SetIterationTime(run.seconds);
    }
    state.counters["sent/s"] = double(total.sent) / total.seconds;
    state.counters["received/s"] = double(total.received) / total.seconds;
}

} // namespace

BENCHMARK(pairsOnNets)
    ->ArgNames({"pairs", "ownNets"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    std::vector<uint8_t> nets(32, 0);
    for (uint32_t net = FIRST_NET; net < FIRST_NET + NETS; ++net)
        nets[net / 8] |= uint8_t(1u << (net % 8));
    scanPlugins({plugin(LOOPBACK_FILE, "loopbackEntry", nets)});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
