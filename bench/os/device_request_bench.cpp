// The emulated request path alone: DeviceIoControl on one shared device
// handle from 1 to 8 threads, each with its own overlapped record. Handle
// lookups take no lock, so the total rate should not fall as threads are added.
#include "os.h"
#include "os/emu/device_driver.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Measures the cost of a DeviceIoControl call against a device that completes each request inside
// control(), so no wait for a device enters the figure. Both benchmarks fetch one handle from
// sharedDevice(), which registers the device and opens it on first use. They differ only in
// passing an overlapped record or null.
class AnswersAtOnce : public qelva::emu::DeviceDriver {
  public:
    qelva::os::DWORD open(const qelva::emu::DeviceOpening &) override { return 0; }
    void control(qelva::emu::DeviceRequest &request) override {
        // Reports the whole output length, 16 bytes here, without filling the buffer.
        request.complete(0, request.outputLength());
    }
    void cleanup(uint64_t) override {}
};

qelva::os::HANDLE sharedDevice() {
    // Static initialisation runs once even when eight threads arrive together; the others wait for
    // the handle.
    static qelva::os::HANDLE device = [] {
        const char *path = "\\\\.\\BENCH0";
        qelva::emu::registerDevice(path, std::make_shared<AnswersAtOnce>());
        return qelva::os::CreateFileA(path, qelva::os::GENERIC_READ | qelva::os::GENERIC_WRITE, 3,
                                      nullptr, qelva::os::OPEN_EXISTING,
                                      qelva::os::FILE_FLAG_OVERLAPPED, nullptr);
    }();
    return device;
}

void RequestsOnOneHandle(benchmark::State &state) {
    qelva::os::HANDLE device = sharedDevice();
    // Lives on each thread's stack, as requests in flight together must not share a record.
    qelva::os::OVERLAPPED record{};
    record.hEvent = qelva::os::CreateEventA(nullptr, qelva::os::TRUE, qelva::os::TRUE, nullptr);
    uint8_t reply[16];
    qelva::os::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qelva::os::DeviceIoControl(device, 0x8000202C, nullptr, 0, reply,
                                                            sizeof reply, &bytes, &record));
    qelva::os::CloseHandle(record.hEvent);
    state.SetItemsProcessed(state.iterations());
}

void RequestsWithoutRecord(benchmark::State &state) {
    qelva::os::HANDLE device = sharedDevice();
    uint8_t reply[16];
    qelva::os::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qelva::os::DeviceIoControl(device, 0x8000202C, nullptr, 0, reply,
                                                            sizeof reply, &bytes, nullptr));
    state.SetItemsProcessed(state.iterations());
}

// Runs 1, 2, 4 and 8 threads; wall time makes the rate show the threads' combined throughput.
BENCHMARK(RequestsOnOneHandle)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(RequestsWithoutRecord)->ThreadRange(1, 8)->UseRealTime();

} // namespace
