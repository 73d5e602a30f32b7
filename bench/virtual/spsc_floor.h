// The floor the virtual bus is measured against on Linux: a single-producer
// single-consumer ring of frame records in memory shared by two processes,
// the consumer woken through a futex only when it sleeps. Frames per second
// for a batch size, as the bus's own measurement counts them.
#pragma once

#include <cstdint>

double spscFloorFramesPerSecond(uint32_t frames, uint32_t batch);
