// The process's side of the plug-in: the nets it has mapped and its handles.
//
// A handle's record is what its block's pluginExtension points at. Records
// are never freed, only reused: the library may still call an operation of a
// handle after its close has returned, and such a call must find memory it
// can read. Every operation checks that the record still serves its block.
#pragma once

#include "bus.h"
#include "qelva.h"

#include <atomic>
#include <mutex>

namespace qvirtual {

// One mapped net of this process; kept for the life of the process.
struct NetSlot {
    NetSlot(Segment &segment, NetTransport &transport) : bus(segment, transport) {}
    Bus bus;
    std::once_flag serviceStarted; // the overlapped service of this net
};

struct Handle;

// The record behind pluginExtension: PLUGIN_MAGIC first, as the library checks.
struct ExtensionRecord {
    uint32_t magic;
    Handle *handle;
};

struct Handle {
    ExtensionRecord extension{PLUGIN_MAGIC, this};
    std::atomic<const HandleBlock *> owner{nullptr}; // null while the record is free
    NetSlot *net = nullptr;
    PortRef port{};
    uint32_t txTimeout = 0;
    uint32_t rxTimeout = 0;
    std::mutex reading; // one taker of the receive ring at a time
};

// The net's slot, mapping its segment on first use.
QelvaResult netSlotOf(uint32_t net, NetSlot *&slot);

// A free record (or a new one); throws std::bad_alloc when memory runs out.
Handle &takeFreeHandle();
void returnFreeHandle(Handle &handle);

inline Handle &handleOf(HandleBlock *block) {
    return *static_cast<ExtensionRecord *>(block->pluginExtension)->handle;
}

// Timeouts of canOpen in milliseconds; 0xFFFFFFFF waits for ever.
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
int64_t deadlineAfter(NetTransport &transport, uint32_t timeoutMs);

} // namespace qvirtual
