// Frames through canWrite and canRead on a device that completes at once, in
// batches of 1, 16 and 256 records, beside the emulated request alone; and
// 1 to 8 threads reading on one handle.
#include "allocation_counter.h"
#include "immediate_driver.h"
#include "os.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

namespace {

// The device on net 3 is opened by the first call and kept for the process; the static's
// initialization is guarded by the language, so the threads of ReadersOnOneHandle may reach it at
// the same moment.
QelvaHandle sharedHandle() {
    static QelvaHandle handle = qelva::bench::openImmediateDevice(3);
    return handle;
}

void CanWrite(benchmark::State &state) {
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    int32_t count = 0;
    // Runs with zero records before heapBefore is read, so that opening the handle and whatever
    // this first call allocates stay out of the per-call figure.
    canWrite(sharedHandle(), frames.data(), &count, nullptr);
    uint64_t heapBefore = qelva::bench::heapAllocations();
    for (auto _ : state) {
        count = int32_t(frames.size());
        benchmark::DoNotOptimize(canWrite(sharedHandle(), frames.data(), &count, nullptr));
    }
    // The counter covers the whole process, so allocations of other threads in this span count
    // too; 50 allocations over 100 iterations report 0.5.
    state.counters["heap_allocs_per_call"] = benchmark::Counter(
        double(qelva::bench::heapAllocations() - heapBefore) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CanRead(benchmark::State &state) {
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    int32_t count = 0;
    canRead(sharedHandle(), frames.data(), &count, nullptr);
    uint64_t heapBefore = qelva::bench::heapAllocations();
    for (auto _ : state) {
        // On input the count is the room in frames, on output the records read; without the reset
        // a short read would shrink the next batch.
        count = int32_t(frames.size());
        benchmark::DoNotOptimize(canRead(sharedHandle(), frames.data(), &count, nullptr));
    }
    state.counters["heap_allocs_per_call"] = benchmark::Counter(
        double(qelva::bench::heapAllocations() - heapBefore) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same read or write request without the library: DeviceIoControl on a
// context. `pinned` adds the reference count's interlocked increment and
// decrement around it, which every call on a handle must make: the floor of
// canRead and canWrite.
template <bool pinned>
void transferRequestAlone(benchmark::State &state, uint32_t net, qelva::os::DWORD controlCode,
                          bool toDriver) {
    static void *device = qelva::bench::openRawDevice(net); // one per instance, kept
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    const qelva::os::DWORD length = qelva::os::DWORD(frames.size() * sizeof(FrameRecord));
    // ImmediateDriver::control takes a request with a non-zero output length as a read and
    // otherwise as a send, so just one of the two buffers is passed.
    void *input = toDriver ? frames.data() : nullptr;
    void *output = toDriver ? nullptr : frames.data();
    qelva::os::OVERLAPPED context{};
    // Manual-reset and created signalled. The loop does not wait on it, since the driver completes
    // each request inside control, and one context can serve all iterations.
    context.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    qelva::os::DWORD bytes = 0;
    std::atomic<int32_t> references{1};
    for (auto _ : state) {
        if (pinned)
            references.fetch_add(1);
        benchmark::DoNotOptimize(
            qelva::os::DeviceIoControl(device, controlCode, input, toDriver ? length : 0, output,
                                       toDriver ? 0 : length, &bytes, &context));
        if (pinned)
            references.fetch_sub(1);
    }
    qelva::os::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr qelva::os::DWORD readCode = 0x8000202C;
constexpr qelva::os::DWORD writeCode = 0x8000201C;

void ReadRequestAlone(benchmark::State &state) {
    transferRequestAlone<false>(state, 4, readCode, false);
}
void PinnedReadRequestAlone(benchmark::State &state) {
    transferRequestAlone<true>(state, 8, readCode, false);
}
void WriteRequestAlone(benchmark::State &state) {
    transferRequestAlone<false>(state, 5, writeCode, true);
}
void PinnedWriteRequestAlone(benchmark::State &state) {
    transferRequestAlone<true>(state, 9, writeCode, true);
}

// The platform calls a read makes, without the library: the thread-local
// look-up of its context and the request.
void ReadPlatformCallsAlone(benchmark::State &state) {
    static void *device = qelva::bench::openRawDevice(6);
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    static qelva::os::DWORD slot = qelva::os::TlsAlloc();
    qelva::os::OVERLAPPED context{};
    context.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    qelva::os::TlsSetValue(slot, &context);
    qelva::os::DWORD bytes = 0;
    for (auto _ : state) {
        auto *record = static_cast<qelva::os::OVERLAPPED *>(qelva::os::TlsGetValue(slot));
        benchmark::DoNotOptimize(
            qelva::os::DeviceIoControl(device, readCode, nullptr, 0, frames.data(),
                                       qelva::os::DWORD(frames.size() * 16), &bytes, record));
    }
    // The slot is static and outlives this call while context is on the stack, so it is cleared
    // here before its pointer would dangle.
    qelva::os::TlsSetValue(slot, nullptr);
    qelva::os::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Several threads reading 16-record batches on one handle.
void ReadersOnOneHandle(benchmark::State &state) {
    // Buffer and count are each thread's own; only the handle is shared. Concurrent reads just
    // copy from the driver's receive ring, whereas concurrent sends would write to one transmit
    // ring.
    FrameRecord frames[16];
    int32_t count = 16;
    for (auto _ : state) {
        count = 16;
        benchmark::DoNotOptimize(canRead(sharedHandle(), frames, &count, nullptr));
    }
    // Counts calls, not records: one iteration is one item here but 16 in CanRead/16.
    state.SetItemsProcessed(state.iterations());
}

// The --floor_ratios mode runs CanWrite/1, CanRead/1 and their Pinned counterparts by exact name;
// renaming one or dropping its Arg(1) ends that mode with "did not run".
BENCHMARK(CanWrite)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(WriteRequestAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(PinnedWriteRequestAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(CanRead)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(ReadRequestAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(PinnedReadRequestAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(ReadPlatformCallsAlone)->Arg(1)->Arg(16)->Arg(256);
// Wall-clock time, so that time the threads spend waiting on each other shows in the result.
BENCHMARK(ReadersOnOneHandle)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
