// A handle of the plug-in: its socket, filter, received frames not yet
// taken, and what it knows of the controller. Records are never freed, only
// reused: the library may still call an operation of a handle after its
// close has returned, and such a call must find memory it can read. Every
// operation checks that the record still serves its block.
#pragma once

#include "bus_frame.h"
#include "can_socket.h"
#include "error_events.h"
#include "net_config.h"
#include "receive_filter.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qelva::socketcan {

struct Handle;

// The record behind pluginExtension: PLUGIN_MAGIC first, as the library checks.
struct ExtensionRecord {
    uint32_t magic;
    Handle *handle;
};

constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

struct Handle {
    ExtensionRecord extension{PLUGIN_MAGIC, this};
    std::atomic<const HandleBlock *> owner{nullptr}; // null while the record is free
    uint32_t net = 0;
    NetConfig config;
    int ifindex = 0;
    bool fd = false;
    bool ownReception = false;
    bool listenOnly = false;
    uint32_t txTimeout = 0;
    uint32_t rxTimeout = 0;
    CanSocket socket;

    std::mutex filterLock; // the filter and the kernel's copy of it
    ReceiveFilter filter;
    std::atomic<bool> filterEmpty{true};
    std::atomic<bool> filterExact{true};

    std::mutex reading; // the received frames below: one taker at a time
    std::vector<BusFrame> ring;
    size_t ringHead = 0;
    size_t ringCount = 0;
    bool lossPending = false;
    uint32_t kernelDrops = 0;
    ControllerView view;
    std::vector<ReceivedFrame> batch;

    std::mutex writing; // one sender at a time keeps each caller's frames in order
};

inline Handle &handleOf(HandleBlock *block) {
    return *static_cast<ExtensionRecord *>(block->pluginExtension)->handle;
}

// A free record (or a new one); throws std::bad_alloc when memory runs out.
Handle &takeFreeHandle();
void returnFreeHandle(Handle &handle);

int64_t deadlineAfter(uint32_t timeoutMs);

// Changes the filter and the kernel's copy (the library's pair record).
QelvaResult changeIdPair(Handle &handle, uint32_t *pair);
QelvaResult changeIdRegion(Handle &handle, uint32_t *pair);

// Moves what the socket holds into the ring, as far as it fits; under
// handle.reading. Gives false when the socket failed.
bool fillRing(Handle &handle);

} // namespace qelva::socketcan
