#include "handles/handle_pool.h"

#include <cstddef>
#include <cstdlib>
#include <type_traits>

namespace qelva {
namespace {

// Each block lives in a cell of its own 128 bytes, so that the counts of two
// handles never share a cache line, with the words the pool keeps for it.
// The backend's word has the cell's second line to itself: every call writes
// the block's count, every request reads the word, and neither should take
// the other's line away from a thread.
struct alignas(pool::cellSize) Cell {
    HandleBlock block;
    std::atomic<uint64_t> next; // free-queue link: index of the next free cell, and a tag
    alignas(pool::backendWordOffset) std::atomic<uint32_t> backendWord;
};
constexpr size_t cellSize = pool::cellSize;
static_assert(sizeof(Cell) == cellSize, "cells are 128 bytes apart");
static_assert(offsetof(Cell, backendWord) == pool::backendWordOffset,
              "the backend's word starts the cell's second cache line");
static_assert(std::is_standard_layout<Cell>::value && offsetof(Cell, block) == 0,
              "a block's address is its cell's");

// Chunk k holds firstChunkCells << k cells; 24 chunks are more than any
// address space holds.
constexpr uint32_t firstChunkCells = 64;
static_assert(firstChunkCells * cellSize == pool::firstChunkBytes, "the first chunk's size");
constexpr uint32_t maxChunks = 24;
constexpr uint32_t noCell = 0xFFFFFFFFu;
// The queue's first node, which is no block: it is dropped when it leaves
// the queue.
constexpr uint32_t startCell = 0xFFFFFFFEu;

std::atomic<Cell *> chunks[maxChunks];
std::atomic<bool> chunkClaimed[maxChunks];
std::atomic<uint32_t> cellsInUse{0};
std::atomic<uint32_t> cellsPublished{0};

// A link: low 32 bits a cell index (noCell: none), high 32 bits a tag that
// changes on every change of the word, so that no compare-exchange succeeds
// on a word that changed and changed back.
constexpr uint64_t makeLink(uint32_t index, uint32_t tag) {
    return (uint64_t(tag) << 32) | index;
}
constexpr uint32_t linkIndex(uint64_t link) {
    return uint32_t(link);
}
constexpr uint32_t linkTag(uint64_t link) {
    return uint32_t(link >> 32);
}

Cell startNode{HandleBlock{}, {makeLink(noCell, 0)}, {0}};

constexpr uint32_t chunkCapacity(uint32_t chunk) {
    return firstChunkCells << chunk;
}
constexpr uint32_t chunkFirstIndex(uint32_t chunk) {
    return firstChunkCells * ((1u << chunk) - 1);
}

Cell &cellAt(uint32_t index) {
    if (index == startCell)
        return startNode;
    uint32_t chunk = 0;
    while (index >= chunkFirstIndex(chunk + 1))
        ++chunk;
    return chunks[chunk].load(std::memory_order_acquire)[index - chunkFirstIndex(chunk)];
}

// The free cells form a queue in the order of their release, so that the
// block released longest ago is handed out first: a handle value that a
// caller still holds after its close names a free block for as long as
// possible. A lock-free linked queue over the cells' link words, whose first
// node is a placeholder: taking a cell moves the queue's head to the next
// node and hands out the cell that was at the head. Cells are never given
// back to the heap, so a link word can always be read.
std::atomic<uint64_t> queueHead{makeLink(startCell, 0)};
std::atomic<uint64_t> queueTail{makeLink(startCell, 0)};

void enqueueFree(uint32_t index) {
    Cell &cell = cellAt(index);
    uint64_t own = cell.next.load(std::memory_order_relaxed);
    cell.next.store(makeLink(noCell, linkTag(own) + 1), std::memory_order_relaxed);
    for (;;) {
        uint64_t tail = queueTail.load(std::memory_order_seq_cst);
        Cell &last = cellAt(linkIndex(tail));
        uint64_t next = last.next.load(std::memory_order_seq_cst);
        if (tail != queueTail.load(std::memory_order_seq_cst))
            continue;
        if (linkIndex(next) != noCell) {
            // The tail lags behind: help it on.
            queueTail.compare_exchange_strong(tail, makeLink(linkIndex(next), linkTag(tail) + 1),
                                              std::memory_order_seq_cst);
            continue;
        }
        if (last.next.compare_exchange_strong(next, makeLink(index, linkTag(next) + 1),
                                              std::memory_order_seq_cst)) {
            queueTail.compare_exchange_strong(tail, makeLink(index, linkTag(tail) + 1),
                                              std::memory_order_seq_cst);
            return;
        }
    }
}

// The cell released longest ago, or noCell when none can be handed out (the
// queue's last node stays in it until a cell is queued behind it).
uint32_t dequeueFree() {
    for (;;) {
        uint64_t head = queueHead.load(std::memory_order_seq_cst);
        uint64_t tail = queueTail.load(std::memory_order_seq_cst);
        uint32_t first = linkIndex(head);
        uint64_t next = cellAt(first).next.load(std::memory_order_seq_cst);
        if (head != queueHead.load(std::memory_order_seq_cst))
            continue;
        if (linkIndex(next) == noCell) {
            if (first == linkIndex(tail))
                return noCell;
            continue; // a stale read; look again
        }
        if (first == linkIndex(tail)) {
            queueTail.compare_exchange_strong(tail, makeLink(linkIndex(next), linkTag(tail) + 1),
                                              std::memory_order_seq_cst);
            continue;
        }
        if (queueHead.compare_exchange_strong(head, makeLink(linkIndex(next), linkTag(head) + 1),
                                              std::memory_order_seq_cst)) {
            if (first == startCell)
                continue;
            return first;
        }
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
        void *memory = std::calloc(capacity + 1, sizeof(Cell));
        if (!memory) {
            chunkClaimed[chunk].store(false, std::memory_order_release);
            return false;
        }
        auto start =
            (reinterpret_cast<uintptr_t>(memory) + cellSize - 1) & ~uintptr_t(cellSize - 1);
        auto *cells = reinterpret_cast<Cell *>(start);
        chunks[chunk].store(cells, std::memory_order_release);
        if (chunk == 0)
            pool::firstChunkStart.store(start, std::memory_order_release);
        cellsPublished.fetch_add(capacity, std::memory_order_relaxed);
        for (uint32_t i = 0; i < capacity; ++i)
            enqueueFree(chunkFirstIndex(chunk) + i);
        return true;
    }
    return false;
}

// The index of the cell whose block starts at value, or noCell.
uint32_t indexOf(const void *value) {
    auto address = reinterpret_cast<uintptr_t>(value);
    for (uint32_t chunk = 0; chunk < maxChunks; ++chunk) {
        Cell *cells = chunks[chunk].load(std::memory_order_acquire);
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
        uint32_t index = dequeueFree();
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
    enqueueFree(index);
}

bool isPoolBlock(const void *value) {
    return indexOf(value) != noCell;
}

uint32_t handleBlocksInUse() {
    return cellsInUse.load(std::memory_order_relaxed);
}

uint32_t handleBlocksFree() {
    return cellsPublished.load(std::memory_order_relaxed) -
           cellsInUse.load(std::memory_order_relaxed);
}

} // namespace qelva
