#include "spsc_floor.h"

#include "qelva.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t CAPACITY = 4096; // as a handle's largest receive queue
constexpr int64_t SPIN_NS = 20000;  // as the bus's readers spin before they sleep

struct alignas(64) Ring {
    alignas(64) std::atomic<uint32_t> head; // the consumer's
    std::atomic<uint32_t> producerSleeps;
    alignas(64) std::atomic<uint32_t> tail; // the producer's
    std::atomic<uint32_t> consumerSleeps;
    FrameRecord slots[CAPACITY];
};

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void futexWait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT, expected, nullptr, nullptr,
            0);
}

void futexWake(std::atomic<uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
}

// Waits until load() differs from seen: a spin, then the futex with the
// sleeper flag up, so that the other side wakes it only then.
void awaitChange(std::atomic<uint32_t> &word, uint32_t seen, std::atomic<uint32_t> &sleeps) {
    int64_t until = nowNs() + SPIN_NS;
    for (uint32_t i = 1; word.load(std::memory_order_acquire) == seen; ++i) {
        if (i % 64 == 0 && nowNs() >= until) {
            sleeps.store(1, std::memory_order_seq_cst);
            if (word.load(std::memory_order_seq_cst) == seen)
                futexWait(word, seen);
            sleeps.store(0, std::memory_order_relaxed);
        }
    }
}

void produce(Ring &ring, uint32_t frames, uint32_t batch) {
    FrameRecord record{};
    record.id = 0x123;
    record.len = 8;
    uint32_t tail = 0;
    for (uint32_t sent = 0; sent < frames;) {
        uint32_t n = std::min(batch, frames - sent);
        uint32_t head = ring.head.load(std::memory_order_acquire);
        while (tail + n - head > CAPACITY) {
            awaitChange(ring.head, head, ring.producerSleeps);
            head = ring.head.load(std::memory_order_acquire);
        }
        for (uint32_t i = 0; i < n; ++i)
            ring.slots[(tail + i) % CAPACITY] = record;
        tail += n;
        ring.tail.store(tail, std::memory_order_seq_cst); // a batch published once
        if (ring.consumerSleeps.load(std::memory_order_seq_cst))
            futexWake(ring.tail);
        sent += n;
    }
}

} // namespace

double spscFloorFramesPerSecond(uint32_t frames, uint32_t batch) {
    void *memory =
        mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return -1;
    Ring &ring = *new (memory) Ring();
    pid_t producer = fork();
    if (producer == 0) {
        usleep(20000); // the consumer is waiting
        produce(ring, frames, batch);
        _exit(0);
    }
    FrameRecord taken[256];
    uint32_t head = 0, got = 0;
    int64_t first = 0;
    while (got < frames) {
        uint32_t tail = ring.tail.load(std::memory_order_acquire);
        if (tail == head) {
            awaitChange(ring.tail, tail, ring.consumerSleeps);
            continue;
        }
        if (got == 0)
            first = nowNs();
        uint32_t n = std::min<uint32_t>(tail - head, 256);
        for (uint32_t i = 0; i < n; ++i)
            taken[i] = ring.slots[(head + i) % CAPACITY];
        head += n;
        got += n;
        ring.head.store(head, std::memory_order_seq_cst);
        if (ring.producerSleeps.load(std::memory_order_seq_cst))
            futexWake(ring.head);
    }
    double seconds = static_cast<double>(nowNs() - first) / 1e9;
    waitpid(producer, nullptr, 0);
    munmap(memory, sizeof(Ring));
    asm volatile("" : : "r"(taken) : "memory");
    return frames / seconds;
}
