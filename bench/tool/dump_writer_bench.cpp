// bench_dump_writer FILE [FRAMES]: writes FRAMES log lines (4M) of 8-byte
// 11-bit frames, as qelva dump -l writes them, straight from records in
// batches of a whole receive queue, and prints the frames per second.
#include "dump_output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace qelva::tool;

constexpr size_t BATCH = 4096;
constexpr uint64_t FRAME_GAP_US = 1; // 1M frames/s on the records' clock

std::vector<FrameRecordX> batchOf(std::mt19937_64 &random, uint64_t &timeUs) {
    std::vector<FrameRecordX> records(BATCH);
    for (FrameRecordX &record : records) {
        record.id = 0x123;
        record.len = 8;
        uint64_t data = random();
        for (int at = 0; at < 8; ++at)
            record.data[at] = uint8_t(data >> (8 * at));
        timeUs += FRAME_GAP_US;
        record.timestampLow = uint32_t(timeUs);
        record.timestampHigh = uint32_t(timeUs >> 32);
    }
    return records;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_dump_writer FILE [FRAMES]\n");
        return 2;
    }
    uint64_t frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4000000;
    std::FILE *log = std::fopen(argv[1], "wb");
    if (log == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::setvbuf(log, nullptr, _IONBF, 0); // as dump opens its log
    // Batches made beforehand, so that only the writer is timed.
    std::mt19937_64 random(27);
    uint64_t timeUs = 1000000;
    std::vector<std::vector<FrameRecordX>> batches;
    for (uint64_t made = 0; made < frames; made += BATCH)
        batches.push_back(batchOf(random, timeUs));
    DumpFormat format;
    format.silence = Silence::SILENT;
    format.limit = frames;
    DumpOutput output(nullptr, log, format);
    auto start = std::chrono::steady_clock::now();
    for (const auto &batch : batches)
        output.writeRecords("qelva0", batch.data(), batch.size());
    output.flush();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    bool failed = std::ferror(log) != 0;
    failed = std::fclose(log) != 0 || failed;
    if (failed) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%.0f\n", double(output.written()) / took.count());
    return 0;
}
