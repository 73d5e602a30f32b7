// The emulated request path alone: DeviceIoControl on one shared device
// handle from 1 to 8 threads, each with its own overlapped record. Handle
// lookups take no lock, so the total rate should not fall as threads are added.
#include "os.h"
#include "os/emu/device_driver.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

class AnswersAtOnce : public emu::DeviceDriver {
  public:
    qos::DWORD open(const emu::DeviceOpening &) override { return 0; }
    void control(emu::DeviceRequest &request) override {
        request.complete(0, request.outputLength());
    }
    void cleanup(uint64_t) override {}
};

qos::HANDLE sharedDevice() {
    static qos::HANDLE device = [] {
        const char *path = "\\\\.\\BENCH0";
        emu::registerDevice(path, std::make_shared<AnswersAtOnce>());
        return qos::CreateFileA(path, qos::GENERIC_READ | qos::GENERIC_WRITE, 3, nullptr,
                                qos::OPEN_EXISTING, qos::FILE_FLAG_OVERLAPPED, nullptr);
    }();
    return device;
}

void RequestsOnOneHandle(benchmark::State &state) {
    qos::HANDLE device = sharedDevice();
    qos::OVERLAPPED record{};
    record.hEvent = qos::CreateEventA(nullptr, qos::TRUE, qos::TRUE, nullptr);
    uint8_t reply[16];
    qos::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qos::DeviceIoControl(device, 0x8000202C, nullptr, 0, reply,
                                                      sizeof reply, &bytes, &record));
    qos::CloseHandle(record.hEvent);
    state.SetItemsProcessed(state.iterations());
}

void RequestsWithoutRecord(benchmark::State &state) {
    qos::HANDLE device = sharedDevice();
    uint8_t reply[16];
    qos::DWORD bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qos::DeviceIoControl(device, 0x8000202C, nullptr, 0, reply,
                                                      sizeof reply, &bytes, nullptr));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RequestsOnOneHandle)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(RequestsWithoutRecord)->ThreadRange(1, 8)->UseRealTime();

} // namespace
