// The process's side of the plug-in: the nets it has mapped and its handles.
//
// A handle's record is what its block's pluginExtension points at. Records
// are never freed, only reused: the library may still call an operation of a
// handle after its close has returned, and such a call must find memory it
// can read. Every operation checks that the record still serves its block.
#pragma once

#include "bus.h"
#include "publish.h"
#include "qelva.h"
#include "record_pool.h"

#include <atomic>
#include <mutex>

namespace qelva::virtual_bus {

// One mapped net of this process, from the first open of a handle on it to
// the close of the last; the record itself is never freed (a stale handle
// record may still point at it).
struct NetSlot {
    NetSlot(uint32_t net, Segment &mapped, NetTransport &platform)
        : number(net), segment(mapped), transport(platform), bus(mapped, platform) {}
    uint32_t number;
    Segment &segment;
    NetTransport &transport;
    Bus bus;
    uint32_t handles = 0; // open handles of this process, under the nets' lock
};

struct Handle {
    qelva::kit::ExtensionRecord<Handle> extension{PLUGIN_MAGIC, this};
    std::atomic<const HandleBlock *> owner{nullptr}; // null while the record is free
    NetSlot *net = nullptr;
    PortRef port{};
    uint32_t txTimeout = 0;
    uint32_t rxTimeout = 0;
    std::mutex reading;             // one taker of the receive ring at a time
    std::atomic<uint32_t> calls{0}; // operations inside the net through this record
};

// An operation's pass into the net through a handle: counted, so that the
// close of the net's last handle unmaps it only once every call has left.
class HandleCall {
  public:
    HandleCall(Handle &handle, const HandleBlock *block) : handle_(handle) {
        handle_.calls.fetch_add(1);
        live_ = handle_.owner.load() == block;
    }
    ~HandleCall() { handle_.calls.fetch_sub(1, std::memory_order_release); }
    bool live() const { return live_; }

  private:
    Handle &handle_;
    bool live_;
};

// The net's slot, mapping its segment when no handle of this process has it
// open, counting one more handle on it.
QelvaResult takeNetSlot(uint32_t net, NetSlot *&slot);
// One handle fewer on the net: the last one's close releases its mapping.
// The handle's calls have all left.
void giveBackNetSlot(NetSlot &slot);

// The handles' records, never freed (see above).
extern qelva::kit::RecordPool<Handle> handles;

inline Handle &handleOf(const HandleBlock *block) {
    return qelva::kit::ownerOf<Handle>(block);
}

// Timeouts of canOpen in milliseconds; 0xFFFFFFFF waits for ever.
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
int64_t deadlineAfter(NetTransport &transport, uint32_t timeoutMs);

} // namespace qelva::virtual_bus
