#include "handles/handle_pool.h"

#include <cstdlib>
#include <type_traits>

namespace qelva {
namespace {

// Each block lives in a cell of its own 64 bytes, so that the counts of two
// handles never share a cache line, with the words the pool keeps for it.
struct Cell {
    HandleBlock block;
    std::atomic<uint32_t> backendWord;
    std::atomic<uint32_t> next; // free-stack link: index of the next free cell
};
constexpr size_t cellSize = pool::cellSize;
static_assert(sizeof(Cell) <= cellSize, "a cell fits its 64 bytes");
static_assert(offsetof(Cell, backendWord) == pool::backendWordOffset,
              "the backend's word follows the block");
static_assert(std::is_standard_layout<Cell>::value && offsetof(Cell, block) == 0,
              "a block's address is its cell's");
struct alignas(8) PaddedCell {
    Cell cell;
    unsigned char pad[cellSize - sizeof(Cell)];
};
static_assert(sizeof(PaddedCell) == cellSize, "cells are 64 bytes apart");

// Chunk k holds firstChunkCells << k cells; 24 chunks are more than any
// address space holds.
constexpr uint32_t firstChunkCells = 64;
static_assert(firstChunkCells * cellSize == pool::firstChunkBytes, "the first chunk's size");
constexpr uint32_t maxChunks = 24;
constexpr uint32_t noCell = 0xFFFFFFFFu;

std::atomic<PaddedCell *> chunks[maxChunks];
std::atomic<bool> chunkClaimed[maxChunks];
std::atomic<uint32_t> cellsInUse{0};

// Top of the free stack: low 32 bits the index of the top cell (noCell when
// empty), high 32 bits a tag that changes on every push and pop.
std::atomic<uint64_t> freeTop{noCell};

constexpr uint32_t chunkCapacity(uint32_t chunk) {
    return firstChunkCells << chunk;
}
constexpr uint32_t chunkFirstIndex(uint32_t chunk) {
    return firstChunkCells * ((1u << chunk) - 1);
}

Cell &cellAt(uint32_t index) {
    uint32_t chunk = 0;
    while (index >= chunkFirstIndex(chunk + 1))
        ++chunk;
    return chunks[chunk].load(std::memory_order_acquire)[index - chunkFirstIndex(chunk)].cell;
}

uint64_t makeTop(uint32_t index, uint32_t tag) {
    return (uint64_t(tag) << 32) | index;
}

void pushFree(uint32_t index) {
    uint64_t top = freeTop.load(std::memory_order_acquire);
    for (;;) {
        cellAt(index).next.store(uint32_t(top), std::memory_order_relaxed);
        if (freeTop.compare_exchange_weak(top, makeTop(index, uint32_t(top >> 32) + 1),
                                          std::memory_order_acq_rel))
            return;
    }
}

uint32_t popFree() {
    uint64_t top = freeTop.load(std::memory_order_acquire);
    for (;;) {
        uint32_t index = uint32_t(top);
        if (index == noCell)
            return noCell;
        uint32_t next = cellAt(index).next.load(std::memory_order_relaxed);
        if (freeTop.compare_exchange_weak(top, makeTop(next, uint32_t(top >> 32) + 1),
                                          std::memory_order_acq_rel))
            return index;
    }
}

// Publishes the next chunk; false when out of memory or out of chunks. Of
// several threads growing at once one allocates; the others wait for it.
bool growPool() {
    for (uint32_t chunk = 0; chunk < maxChunks; ++chunk) {
        if (chunks[chunk].load(std::memory_order_acquire))
            continue;
        if (chunkClaimed[chunk].exchange(true, std::memory_order_acq_rel))
            return true; // another thread is publishing it; try its cells shortly
        uint32_t capacity = chunkCapacity(chunk);
        // One cell more than needed, so that the cells can start on a cache line.
        void *memory = std::calloc(capacity + 1, sizeof(PaddedCell));
        if (!memory) {
            chunkClaimed[chunk].store(false, std::memory_order_release);
            return false;
        }
        auto start =
            (reinterpret_cast<uintptr_t>(memory) + cellSize - 1) & ~uintptr_t(cellSize - 1);
        auto *cells = reinterpret_cast<PaddedCell *>(start);
        chunks[chunk].store(cells, std::memory_order_release);
        if (chunk == 0)
            pool::firstChunkStart.store(start, std::memory_order_release);
        for (uint32_t i = capacity; i-- > 0;)
            pushFree(chunkFirstIndex(chunk) + i);
        return true;
    }
    return false;
}

// The index of the cell whose block starts at value, or noCell.
uint32_t indexOf(const void *value) {
    auto address = reinterpret_cast<uintptr_t>(value);
    for (uint32_t chunk = 0; chunk < maxChunks; ++chunk) {
        PaddedCell *cells = chunks[chunk].load(std::memory_order_acquire);
        if (!cells)
            return noCell;
        auto first = reinterpret_cast<uintptr_t>(cells);
        uintptr_t offset = address - first;
        if (address >= first && offset < uintptr_t(chunkCapacity(chunk)) * cellSize)
            return offset % cellSize == 0 ? chunkFirstIndex(chunk) + uint32_t(offset / cellSize)
                                          : noCell;
    }
    return noCell;
}

void clearBlock(HandleBlock *block) {
    block->ops = nullptr;
    block->deviceHandle = nullptr;
    block->hostTag = 0;
    block->reserved = 0;
    block->pluginExtension = nullptr;
}

} // namespace

std::atomic<uintptr_t> pool::firstChunkStart{0};

HandleBlock *acquireHandleBlock() {
    for (;;) {
        uint32_t index = popFree();
        if (index != noCell) {
            cellsInUse.fetch_add(1, std::memory_order_relaxed);
            Cell &cell = cellAt(index);
            clearBlock(&cell.block);
            cell.backendWord.store(0, std::memory_order_relaxed);
            return &cell.block;
        }
        if (!growPool())
            return nullptr;
    }
}

void releaseHandleBlock(HandleBlock *block) {
    uint32_t index = indexOf(block);
    if (index == noCell)
        return;
    cellsInUse.fetch_sub(1, std::memory_order_relaxed);
    pushFree(index);
}

bool isPoolBlock(const void *value) {
    return indexOf(value) != noCell;
}

uint32_t handleBlocksInUse() {
    return cellsInUse.load(std::memory_order_relaxed);
}

} // namespace qelva
