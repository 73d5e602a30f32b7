// The process's local heap: fixed blocks behind a small header that marks a
// live block, so that a stray or repeated LocalFree is refused, not obeyed.
#include "fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace emu {
namespace {

constexpr uint32_t kLiveBlock = 0x4C4D454D;  // "MEML"
constexpr uint32_t kFreedBlock = 0x44455246; // "FRED"
constexpr qos::UINT kSupportedFlags = qos::LMEM_FIXED | qos::LMEM_ZEROINIT;

struct alignas(16) BlockHeader {
    uint32_t marker;
    uint32_t reserved;
    size_t bytes;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "blocks keep the allocator's alignment");

std::atomic<long> liveBlocks{0};

BlockHeader *headerOf(void *memory) {
    return static_cast<BlockHeader *>(memory) - 1;
}

} // namespace

long liveLocalAllocations() {
    return liveBlocks.load();
}

} // namespace emu

namespace qos {

void *LocalAlloc(UINT flags, size_t bytes) {
    if (emu::injectedFailure(emu::Call::LocalAlloc))
        return nullptr;
    if ((flags & ~emu::kSupportedFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (bytes > SIZE_MAX - sizeof(emu::BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *header = static_cast<emu::BlockHeader *>(std::malloc(sizeof(emu::BlockHeader) + bytes));
    if (header == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *header = {emu::kLiveBlock, 0, bytes};
    if ((flags & LMEM_ZEROINIT) != 0)
        std::memset(header + 1, 0, bytes);
    emu::liveBlocks.fetch_add(1);
    return header + 1;
}

void *LocalFree(void *memory) {
    if (emu::injectedFailure(emu::Call::LocalFree))
        return memory;
    if (memory == nullptr)
        return nullptr;
    emu::BlockHeader *header = emu::headerOf(memory);
    if (header->marker != emu::kLiveBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    header->marker = emu::kFreedBlock;
    std::free(header);
    emu::liveBlocks.fetch_sub(1);
    return nullptr;
}

} // namespace qos
