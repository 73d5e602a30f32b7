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
#include "publish.h"
#include "receive_filter.h"
#include "record_pool.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qelva::socketcan {

constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

struct Handle {
    qelva::kit::ExtensionRecord<Handle> extension{PLUGIN_MAGIC, this};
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
    qelva::kit::IdFilter filter;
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

inline Handle &handleOf(const HandleBlock *block) {
    return qelva::kit::ownerOf<Handle>(block);
}

// The handles' records, never freed (see above).
extern qelva::kit::RecordPool<Handle> &handles;

int64_t deadlineAfter(uint32_t timeoutMs);

// Adds or removes the filter keys first..last (of one identifier space), in
// the filter and the kernel's copy.
QelvaResult changeFilter(Handle &handle, bool remove, uint32_t first, uint32_t last);

// Moves what the socket holds into the ring, as far as it fits; under
// handle.reading. Gives false when the socket failed.
bool fillRing(Handle &handle);

} // namespace qelva::socketcan
