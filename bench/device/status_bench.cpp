// canStatus on a device that answers at once, beside the emulated request
// alone (the same DeviceIoControl on a thread context, done by hand) and the
// request with the reference count's two interlocked operations; and the
// heap and local-heap allocations per call after the thread's first.
#include "allocation_counter.h"
#include "emu/emu_control.h"
#include "immediate_driver.h"
#include "os.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

namespace {

void CanStatus(benchmark::State &state) {
    static QelvaHandle handle = qelva::bench::openImmediateDevice(1);
    StatusRecord status{};
    canStatus(handle, &status); // the thread's first request makes its context
    uint64_t heapBefore = qelva::bench::heapAllocations();
    long localBefore = qelva::emu::liveLocalAllocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(canStatus(handle, &status));
    state.counters["heap_allocs_per_call"] = benchmark::Counter(
        double(qelva::bench::heapAllocations() - heapBefore) / double(state.iterations()));
    state.counters["local_allocs_total"] = double(qelva::emu::liveLocalAllocations() - localBefore);
}

// The status request by hand; `pinned` adds the interlocked increment and
// decrement of a reference count that every call on a handle must make: the
// floor of any such call.
template <bool pinned> void requestAlone(benchmark::State &state, uint32_t net) {
    static void *device = qelva::bench::openRawDevice(net); // one per instance, kept
    qelva::os::OVERLAPPED context{};
    context.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    DriverStatusReply reply;
    qelva::os::DWORD bytes = 0;
    std::atomic<int32_t> references{1};
    for (auto _ : state) {
        if (pinned)
            references.fetch_add(1);
        std::memset(&reply, 0, sizeof reply);
        reply.request4 = 4;
        benchmark::DoNotOptimize(qelva::os::DeviceIoControl(
            device, 0x80002200, &reply, sizeof reply, &reply, sizeof reply, &bytes, &context));
        if (pinned)
            references.fetch_sub(1);
    }
    qelva::os::CloseHandle(context.hEvent);
}

void EmulatedRequestAlone(benchmark::State &state) {
    requestAlone<false>(state, 2);
}
void PinnedRequestAlone(benchmark::State &state) {
    requestAlone<true>(state, 7);
}

BENCHMARK(CanStatus);
BENCHMARK(EmulatedRequestAlone);
BENCHMARK(PinnedRequestAlone);

} // namespace
