// The frame image against an exact bit count of the same frames: ns per frame
// for every data length 0 to 8 of 11-bit and 29-bit frames and for a random
// mix of both, the library's renderer alone, through the exported function
// with its fault guard, and the bit-at-a-time reference of the tests. Built
// with a can-utils source tree, it also measures can-utils' exact length of the
// same frames (converted to its record before the loop).
#include "exact_bit_count.h"
#include "qelva/canerror/canerror.h"
#include "reference_frame_image.h"

#include <benchmark/benchmark.h>

#if QELVA_WITH_CAN_UTILS
extern "C" {
#include "canframelen.h"
}
#include <cstring>
#endif

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t FRAMES_PER_SET = 1024; // a power of two: the next frame is found by a mask
constexpr int MIX = -1;                 // data length of the random mix

// 1024 frames of one shape, or of random shapes for MIX.
std::vector<FrameRecord> frameSet(bool extended, int length) {
    std::mt19937 random(uint32_t(1234 + length * 2 + (extended ? 1 : 0)));
    std::vector<FrameRecord> frames(FRAMES_PER_SET);
    for (FrameRecord &frame : frames) {
        bool isExtended = length == MIX ? random() % 2 == 0 : extended;
        frame.id = isExtended ? EXTENDED_ID_FLAG | (uint32_t(random()) & EXTENDED_ID_MASK)
                              : uint32_t(random()) & STANDARD_ID_MASK;
        frame.len = uint8_t(length == MIX ? random() % 9 : uint32_t(length));
        for (uint8_t &byte : frame.data)
            byte = uint8_t(random());
    }
    return frames;
}

// Both ways of measuring the frames must agree on every length.
void checkAgreement(const std::vector<FrameRecord> &frames) {
    for (const FrameRecord &frame : frames) {
        FrameBitImage image;
        qelva::canerror::renderFrameImage(&frame, &image, 0);
        if (image.bitCount != qelva::bench::comparison::exactFrameBits(frame)) {
            std::fprintf(stderr, "bit counts differ for id %x len %u\n", frame.id, frame.len);
            std::abort();
        }
    }
}

template <typename Work>
void runOver(benchmark::State &state, const std::vector<FrameRecord> &frames, Work work) {
    size_t next = 0;
    for (auto _ : state) {
        work(frames[next]);
        next = (next + 1) & (FRAMES_PER_SET - 1); // no division inside the measured loop
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void library(benchmark::State &state, const std::vector<FrameRecord> *frames) {
    FrameBitImage image;
    runOver(state, *frames, [&](const FrameRecord &frame) {
        qelva::canerror::renderFrameImage(&frame, &image, 0);
        benchmark::DoNotOptimize(image);
    });
}

void exported(benchmark::State &state, const std::vector<FrameRecord> *frames) {
    FrameBitImage image;
    runOver(state, *frames, [&](const FrameRecord &frame) {
        canFormatFrame(&frame, &image, 0);
        benchmark::DoNotOptimize(image);
    });
}

void exactCount(benchmark::State &state, const std::vector<FrameRecord> *frames) {
    runOver(state, *frames, [&](const FrameRecord &frame) {
        benchmark::DoNotOptimize(qelva::bench::comparison::exactFrameBits(frame));
    });
}

void bitAtATime(benchmark::State &state, const std::vector<FrameRecord> *frames) {
    FrameBitImage image;
    runOver(state, *frames, [&](const FrameRecord &frame) {
        qelva::test::reference::renderFrame(frame, image, 0);
        benchmark::DoNotOptimize(image);
    });
}

#if QELVA_WITH_CAN_UTILS
constexpr uint32_t INTERMISSION_BITS =
    3; // can-utils counts the interframe space, the image does not

std::vector<canfd_frame> canUtilsFrames(const std::vector<FrameRecord> &frames) {
    std::vector<canfd_frame> converted(frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        canfd_frame &out = converted[k];
        std::memset(&out, 0, sizeof out);
        bool extended = (frames[k].id & EXTENDED_ID_FLAG) != 0;
        out.can_id = extended ? CAN_EFF_FLAG | (frames[k].id & EXTENDED_ID_MASK)
                              : frames[k].id & STANDARD_ID_MASK;
        if ((frames[k].len & REMOTE_FLAG) != 0)
            out.can_id |= CAN_RTR_FLAG;
        out.len = uint8_t(frames[k].len & DLC_MASK);
        std::memcpy(out.data, frames[k].data, 8);
    }
    return converted;
}

// Frames on which can-utils and the image disagree are reported, not fatal:
// the comparison is of speed, and its count is its own.
void reportCanUtilsAgreement(const std::vector<FrameRecord> &frames,
                             std::vector<canfd_frame> &converted) {
    size_t differ = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        FrameBitImage image;
        qelva::canerror::renderFrameImage(&frames[k], &image, 0);
        if (can_frame_length(&converted[k], CFL_EXACT, CAN_MTU) !=
            image.bitCount + INTERMISSION_BITS)
            ++differ;
    }
    if (differ != 0)
        std::fprintf(stderr, "can-utils counts %zu of %zu frames differently\n", differ,
                     frames.size());
}

void canUtils(benchmark::State &state, std::vector<canfd_frame> *frames) {
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(can_frame_length(&(*frames)[next], CFL_EXACT, CAN_MTU));
        next = (next + 1) & (FRAMES_PER_SET - 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

std::vector<std::vector<canfd_frame>> canUtilsSets;
#endif

std::vector<std::vector<FrameRecord>> sets; // kept alive for the benchmarks

void addShape(const std::string &name, bool extended, int length) {
    sets.push_back(frameSet(extended, length));
    const std::vector<FrameRecord> *frames = &sets.back();
    checkAgreement(*frames);
    benchmark::RegisterBenchmark(("image/" + name).c_str(), library, frames);
    benchmark::RegisterBenchmark(("exactCount/" + name).c_str(), exactCount, frames);
#if QELVA_WITH_CAN_UTILS
    canUtilsSets.push_back(canUtilsFrames(*frames));
    reportCanUtilsAgreement(*frames, canUtilsSets.back());
    benchmark::RegisterBenchmark(("canUtils/" + name).c_str(), canUtils, &canUtilsSets.back());
#endif
    if (length == MIX || length == 8) {
        benchmark::RegisterBenchmark(("exported/" + name).c_str(), exported, frames);
        benchmark::RegisterBenchmark(("bitAtATime/" + name).c_str(), bitAtATime, frames);
    }
}

} // namespace

int main(int argc, char **argv) {
    sets.reserve(2 * 9 + 1);
#if QELVA_WITH_CAN_UTILS
    canUtilsSets.reserve(2 * 9 + 1);
#endif
    for (int extended = 0; extended < 2; ++extended)
        for (int length = 0; length <= 8; ++length)
            addShape(std::string(extended ? "29bit" : "11bit") + "/len:" + std::to_string(length),
                     extended != 0, length);
    addShape("mix", false, MIX);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
