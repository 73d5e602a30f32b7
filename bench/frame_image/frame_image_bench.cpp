// Rendering 8-byte frames with 29-bit identifiers: the library's word-wise
// renderer, the same through the exported function and its fault guard, and
// the bit-at-a-time reference.
#include "qelva/canerror/canerror.h"
#include "reference_frame_image.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<FrameRecord> extendedFrames() {
    std::mt19937 random(1234);
    std::vector<FrameRecord> frames(1024);
    for (FrameRecord &frame : frames) {
        frame.id = EXTENDED_ID_FLAG | (uint32_t(random()) & EXTENDED_ID_MASK);
        frame.len = 8;
        for (uint8_t &byte : frame.data)
            byte = uint8_t(random());
    }
    return frames;
}

const std::vector<FrameRecord> FRAMES = extendedFrames();

template <typename Render> void renderFrames(benchmark::State &state, Render render) {
    FrameBitImage image;
    size_t next = 0;
    for (auto _ : state) {
        render(FRAMES[next], image);
        benchmark::DoNotOptimize(image);
        next = (next + 1) % FRAMES.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void library(benchmark::State &state) {
    renderFrames(state, [](const FrameRecord &frame, FrameBitImage &image) {
        qelva::canerror::renderFrameImage(&frame, &image, 0);
    });
}

void exported(benchmark::State &state) {
    renderFrames(state, [](const FrameRecord &frame, FrameBitImage &image) {
        canFormatFrame(&frame, &image, 0);
    });
}

void bitAtATime(benchmark::State &state) {
    renderFrames(state, [](const FrameRecord &frame, FrameBitImage &image) {
        reference::renderFrame(frame, image, 0);
    });
}

} // namespace

BENCHMARK(library);
BENCHMARK(exported);
BENCHMARK(bitAtATime);
BENCHMARK_MAIN();
