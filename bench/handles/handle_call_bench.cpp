// The cost of a handle function on a backend whose operation returns at
// once, beside the same work done by hand: handle check, interlocked
// increment, indirect call, interlocked decrement. Run with --benchmark_filter
// and compare the two per thread count.
#include "handles/handle_access.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

QelvaResult QELVA_CDECL returnAtOnce(HandleBlock *, FrameRecord *, int32_t *) {
    return 0;
}
QelvaResult QELVA_CDECL closeAtOnce(HandleBlock *) {
    return 0;
}

BackendOps makeTable() {
    BackendOps table;
    std::memset(&table, 0, sizeof table);
    table.close = closeAtOnce;
    table.take = returnAtOnce;
    return table;
}
const BackendOps table = makeTable();

HandleBlock *openBenchHandle() {
    HandleBlock *block = qelva::acquireHandleBlock();
    block->ops = &table;
    qelva::addOpeningReference(block);
    qelva::storeSignature(block, HANDLE_MAGIC);
    return block;
}

// One handle per thread slot, made before the threads start.
std::vector<HandleBlock *> &handles() {
    static std::vector<HandleBlock *> made = [] {
        std::vector<HandleBlock *> blocks;
        for (int i = 0; i < 64; ++i)
            blocks.push_back(openBenchHandle());
        return blocks;
    }();
    return made;
}

// The same work by hand, as a caller could do it with no library in between.
__attribute__((noinline)) QelvaResult byHand(HandleBlock *block, FrameRecord *frames,
                                             int32_t *count) {
    if (!block || __atomic_load_n(&block->signature, __ATOMIC_ACQUIRE) != HANDLE_MAGIC)
        return 6;
    qelva::os::InterlockedIncrement(qelva::refCountOf(block));
    QelvaResult result = block->ops->take(block, frames, count);
    qelva::os::InterlockedDecrement(qelva::refCountOf(block));
    return result;
}

void HandleFunction(benchmark::State &state) {
    HandleBlock *block = handles()[size_t(state.thread_index())];
    FrameRecord frame{};
    int32_t count = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(canTake(block, &frame, &count));
    state.SetItemsProcessed(state.iterations());
}

void ByHand(benchmark::State &state) {
    HandleBlock *block = handles()[size_t(state.thread_index())];
    FrameRecord frame{};
    int32_t count = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(byHand(block, &frame, &count));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(HandleFunction)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ByHand)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
