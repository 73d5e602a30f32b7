// Frames through canWrite and canRead on a device that completes at once, in
// batches of 1, 16 and 256 records, beside the emulated request alone; and
// 1 to 8 threads reading on one handle.
#include "allocation_counter.h"
#include "immediate_driver.h"
#include "os.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

QelvaHandle sharedHandle() {
    static QelvaHandle handle = qelva::bench::openImmediateDevice(3);
    return handle;
}

void CanWrite(benchmark::State &state) {
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    int32_t count = 0;
    canWrite(sharedHandle(), frames.data(), &count, nullptr);
    uint64_t heapBefore = qelva::bench::heapAllocations();
    for (auto _ : state) {
        count = int32_t(frames.size());
        benchmark::DoNotOptimize(canWrite(sharedHandle(), frames.data(), &count, nullptr));
    }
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
        count = int32_t(frames.size());
        benchmark::DoNotOptimize(canRead(sharedHandle(), frames.data(), &count, nullptr));
    }
    state.counters["heap_allocs_per_call"] = benchmark::Counter(
        double(qelva::bench::heapAllocations() - heapBefore) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same read request without the library: DeviceIoControl on a context.
void ReadRequestAlone(benchmark::State &state) {
    static void *device = qelva::bench::openRawDevice(4);
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    qelva::os::OVERLAPPED context{};
    context.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    qelva::os::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qelva::os::DeviceIoControl(device, 0x8000202C, nullptr, 0, frames.data(),
                                       qelva::os::DWORD(frames.size() * 16), &bytes, &context));
    qelva::os::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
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
            qelva::os::DeviceIoControl(device, 0x8000202C, nullptr, 0, frames.data(),
                                       qelva::os::DWORD(frames.size() * 16), &bytes, record));
    }
    qelva::os::TlsSetValue(slot, nullptr);
    qelva::os::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void WriteRequestAlone(benchmark::State &state) {
    static void *device = qelva::bench::openRawDevice(5);
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    qelva::os::OVERLAPPED context{};
    context.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    qelva::os::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qelva::os::DeviceIoControl(device, 0x8000201C, frames.data(),
                                                            qelva::os::DWORD(frames.size() * 16),
                                                            nullptr, 0, &bytes, &context));
    qelva::os::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Several threads reading 16-record batches on one handle.
void ReadersOnOneHandle(benchmark::State &state) {
    FrameRecord frames[16];
    int32_t count = 16;
    for (auto _ : state) {
        count = 16;
        benchmark::DoNotOptimize(canRead(sharedHandle(), frames, &count, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CanWrite)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(WriteRequestAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(CanRead)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(ReadRequestAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(ReadPlatformCallsAlone)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(ReadersOnOneHandle)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
