// Frames per second through the remote plug-in and the gateway: one handle
// sends through the plug-in, the gateway hands the frames to its local net,
// and a second handle (another connection to the same bus) receives them.
// Run by remote_bench.py, which starts the gateway and writes the registry.
//
// Usage: bench_remote_plugin TX_NET RX_NET FRAMES BATCH
#include "qelva.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int DEADLINE_S = 60;
constexpr long WINDOW = 4096;

QelvaHandle openNet(uint32_t net) {
    QelvaHandle handle = nullptr;
    QelvaResult result = canOpen(net, 0, 256, 65536, 0, 100, &handle);
    if (result != QELVA_SUCCESS) {
        std::fprintf(stderr, "cannot open net %u: 0x%08X\n", static_cast<unsigned>(net),
                     static_cast<unsigned>(result));
        std::exit(1);
    }
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
    return handle;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_remote_plugin TX_NET RX_NET FRAMES BATCH\n");
        return 2;
    }
    uint32_t txNet = static_cast<uint32_t>(std::atoi(argv[1]));
    uint32_t rxNet = static_cast<uint32_t>(std::atoi(argv[2]));
    long frames = std::atol(argv[3]);
    int batch = std::atoi(argv[4]);
    if (frames <= 0 || batch <= 0 || batch > 1024)
        return 2;
    QelvaHandle tx = openNet(txNet);
    QelvaHandle rx = openNet(rxNet);

    std::atomic<long> received{0};
    std::atomic<long> losses{0};
    std::atomic<long> outOfOrder{0};
    auto deadline = Clock::now() + std::chrono::seconds(DEADLINE_S);
    std::thread reader([&] {
        FrameRecord buffer[256];
        long expected = 0;
        auto lastFrame = Clock::now();
        while (received < frames && Clock::now() < deadline &&
               Clock::now() - lastFrame < std::chrono::seconds(2)) {
            int32_t count = 256;
            QelvaResult result = canRead(rx, buffer, &count, nullptr);
            if (result == QELVA_MESSAGE_LOST)
                ++losses;
            if (result != QELVA_SUCCESS)
                continue;
            for (int32_t i = 0; i < count; ++i) {
                long sequence = static_cast<long>(buffer[i].data[0]) |
                                static_cast<long>(buffer[i].data[1]) << 8 |
                                static_cast<long>(buffer[i].data[2]) << 16 |
                                static_cast<long>(buffer[i].data[3]) << 24;
                if (sequence != expected)
                    ++outOfOrder;
                expected = sequence + 1;
            }
            received += count;
            lastFrame = Clock::now();
        }
    });

    std::vector<FrameRecord> records(static_cast<size_t>(batch));
    long sendErrors = 0;
    auto start = Clock::now();
    for (long sent = 0; sent < frames && Clock::now() < deadline;) {
        // At most WINDOW frames ahead of the receiver: the rate the whole
        // path sustains, not how fast queues on the way overflow.
        while (sent - received.load() > WINDOW && Clock::now() < deadline)
            std::this_thread::yield();
        int32_t count = static_cast<int32_t>(std::min<long>(batch, frames - sent));
        for (int32_t i = 0; i < count; ++i) {
            FrameRecord &record = records[static_cast<size_t>(i)];
            long sequence = sent + i;
            record = FrameRecord{};
            record.id = static_cast<uint32_t>(sequence & 0x7FF);
            record.len = 8;
            for (int byte = 0; byte < 4; ++byte)
                record.data[byte] = static_cast<uint8_t>(sequence >> (8 * byte));
        }
        if (canSend(tx, records.data(), &count) != QELVA_SUCCESS)
            ++sendErrors;
        sent += count;
    }
    double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    StatusRecord status{};
    canStatus(tx, &status);
    std::printf("plugin batch=%d frames=%ld received=%ld send_s=%.3f total_s=%.3f "
                "frames_per_s=%.0f losses=%ld out_of_order=%ld send_errors=%ld\n",
                batch, frames, received.load(), sendSeconds, seconds,
                static_cast<double>(received.load()) / seconds, losses.load(), outOfOrder.load(),
                sendErrors);
    canClose(tx);
    canClose(rx);
    return received == frames ? 0 : 1;
}
