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
    static QelvaHandle handle = qelvabench::openImmediateDevice(3);
    return handle;
}

void CanWrite(benchmark::State &state) {
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    int32_t count = 0;
    canWrite(sharedHandle(), frames.data(), &count, nullptr);
    uint64_t heapBefore = qelvabench::heapAllocations();
    for (auto _ : state) {
        count = int32_t(frames.size());
        benchmark::DoNotOptimize(canWrite(sharedHandle(), frames.data(), &count, nullptr));
    }
    state.counters["heap_allocs_per_call"] = benchmark::Counter(
        double(qelvabench::heapAllocations() - heapBefore) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CanRead(benchmark::State &state) {
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    int32_t count = 0;
    canRead(sharedHandle(), frames.data(), &count, nullptr);
    uint64_t heapBefore = qelvabench::heapAllocations();
    for (auto _ : state) {
        count = int32_t(frames.size());
        benchmark::DoNotOptimize(canRead(sharedHandle(), frames.data(), &count, nullptr));
    }
    state.counters["heap_allocs_per_call"] = benchmark::Counter(
        double(qelvabench::heapAllocations() - heapBefore) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same read request without the library: DeviceIoControl on a context.
void ReadRequestAlone(benchmark::State &state) {
    static void *device = qelvabench::openRawDevice(4);
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    qos::OVERLAPPED context{};
    context.hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
    qos::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qos::DeviceIoControl(device, 0x8000202C, nullptr, 0, frames.data(),
                                                      qos::DWORD(frames.size() * 16), &bytes,
                                                      &context));
    qos::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The platform calls a read makes, without the library: the thread-local
// look-up of its context and the request.
void ReadPlatformCallsAlone(benchmark::State &state) {
    static void *device = qelvabench::openRawDevice(6);
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    static qos::DWORD slot = qos::TlsAlloc();
    qos::OVERLAPPED context{};
    context.hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
    qos::TlsSetValue(slot, &context);
    qos::DWORD bytes = 0;
    for (auto _ : state) {
        auto *record = static_cast<qos::OVERLAPPED *>(qos::TlsGetValue(slot));
        benchmark::DoNotOptimize(qos::DeviceIoControl(device, 0x8000202C, nullptr, 0, frames.data(),
                                                      qos::DWORD(frames.size() * 16), &bytes,
                                                      record));
    }
    qos::TlsSetValue(slot, nullptr);
    qos::CloseHandle(context.hEvent);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void WriteRequestAlone(benchmark::State &state) {
    static void *device = qelvabench::openRawDevice(5);
    std::vector<FrameRecord> frames(size_t(state.range(0)));
    qos::OVERLAPPED context{};
    context.hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
    qos::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qos::DeviceIoControl(device, 0x8000201C, frames.data(),
                                                      qos::DWORD(frames.size() * 16), nullptr, 0,
                                                      &bytes, &context));
    qos::CloseHandle(context.hEvent);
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
