// The process's local heap: fixed blocks behind a small header that marks a
// live block, so that a stray or repeated LocalFree is refused, not obeyed.
#include "fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qelva::emu {
namespace {

constexpr uint32_t kLiveBlock = 0x4C4D454D;  // "MEML"
constexpr uint32_t kFreedBlock = 0x44455246; // "FRED"
constexpr qelva::os::UINT kSupportedFlags = qelva::os::LMEM_FIXED | qelva::os::LMEM_ZEROINIT;

// The alignment pads the header to a multiple of 16 bytes also where size_t has 4 bytes, so the
// caller's memory right behind it is as aligned as what malloc returned.
struct alignas(16) BlockHeader {
    uint32_t marker;
    uint32_t reserved;
    size_t bytes;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "blocks keep the allocator's alignment");

std::atomic<long> liveBlocks{0};

// Holds only for pointers that LocalAlloc returned, as it steps back over one header.
BlockHeader *headerOf(void *memory) {
    return static_cast<BlockHeader *>(memory) - 1;
}

} // namespace

long liveLocalAllocations() {
    return liveBlocks.load();
}

} // namespace qelva::emu

namespace qelva::os {

void *LocalAlloc(UINT flags, size_t bytes) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::LocalAlloc))
        return nullptr;
    if ((flags & ~qelva::emu::kSupportedFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Keeps the sum below from wrapping: with a 16-byte header, a request of SIZE_MAX - 15 bytes
    // would come out as a malloc of 0.
    if (bytes > SIZE_MAX - sizeof(qelva::emu::BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *header = static_cast<qelva::emu::BlockHeader *>(
        std::malloc(sizeof(qelva::emu::BlockHeader) + bytes));
    if (header == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *header = {qelva::emu::kLiveBlock, 0, bytes};
    // malloc leaves old contents in the block, so zeroing has to be done here. A request for 0
    // bytes still yields a non-null pointer, just past its header.
    if ((flags & LMEM_ZEROINIT) != 0)
        std::memset(header + 1, 0, bytes);
    qelva::emu::liveBlocks.fetch_add(1);
    return header + 1;
}

// Null means success and the pointer itself means failure, as with the Windows call. After an
// injected failure the block is still live and counted, so the caller can free it later.
void *LocalFree(void *memory) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::LocalFree))
        return memory;
    if (memory == nullptr)
        return nullptr;
    qelva::emu::BlockHeader *header = qelva::emu::headerOf(memory);
    if (header->marker != qelva::emu::kLiveBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    header->marker = qelva::emu::kFreedBlock;
    std::free(header);
    qelva::emu::liveBlocks.fetch_sub(1);
    return nullptr;
}

} // namespace qelva::os
